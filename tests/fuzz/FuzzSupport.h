/*
 * Gives the harnesses a check that, unlike assert, does not depend on NDEBUG, and a way to take
 * the input bytes as text.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

// A harness's own check failed: libFuzzer records the input as a crash.
#define FUZZ_CHECK(condition)                                                                                \
    do {                                                                                                     \
        if (!(condition)) {                                                                                  \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition);               \
            std::abort();                                                                                    \
        }                                                                                                    \
    } while (false)

// The explicit length keeps NUL bytes inside the string; a harness that passes on c_str() shows
// its callee only the text before the first one.
inline std::string AsText(const uint8_t* data, size_t size)
{
    return std::string(reinterpret_cast<const char*>(data), size);
}
