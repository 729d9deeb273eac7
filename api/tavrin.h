/*
 * tavrin: the playback engine of a desktop music player.
 *
 * The host loads libtavrin.so and drives the engine through the functions
 * below. Structured arguments and results are JSON texts (UTF-8, NUL
 * terminated). Every function may be called from any host thread unless its
 * documentation says otherwise; no function lets an exception or a crash out
 * to the host.
 *
 * Conventions:
 *  - An int is a signed 32-bit integer. A boolean argument is an int (zero is
 *    false, anything else true); a boolean result is an int 0 or 1.
 *  - A string returned by a function is allocated with malloc and belongs to
 *    the host, which releases it with tavrin_free.
 *  - A string passed to a host callback lives only for the duration of that
 *    call; the host copies what it wants to keep.
 *  - A host callback is a function pointer with a user pointer, passed back
 *    as the callback's last argument.
 */
#ifndef TAVRIN_H
#define TAVRIN_H

#ifdef __cplusplus
extern "C" {
#endif

#if defined(TAVRIN_BUILDING_LIBRARY)
#define TAVRIN_EXPORT __attribute__((visibility("default")))
#else
#define TAVRIN_EXPORT
#endif

/*
 * Releases a string that a tavrin function returned. Null is accepted and
 * ignored. Strings not returned by tavrin must not be passed.
 */
TAVRIN_EXPORT void tavrin_free(void* pointer);

#ifdef __cplusplus
}
#endif

#endif /* TAVRIN_H */
