/*
 * Releases with std::free what strdup_json allocated with std::malloc.
 */
#include "api/tavrin.h"

#include <cstdlib>

extern "C" TAVRIN_EXPORT void tavrin_free(void* pointer)
{
    std::free(pointer);
}
