#pragma once

#include "core/CallSite.h"

#include <exception>

// The one place where threads get their names and their priority, so every
// thread of the engine shows up the same way in tools and tests.
class ThreadUtils {
public:
    // Names the calling thread. Linux keeps 15 bytes of a thread name, so a
    // longer name is cut to its first 15 bytes ("Player State Th").
    static void SetCurrentThreadName(const char* name);

    // The name of the calling thread as the system keeps it (cut to 15 bytes).
    static const char* CurrentThreadName(char (&buffer)[16]);

    // Aborts, in debug builds, unless the calling thread was named `name`
    // (compared as cut to 15 bytes). For the entry points of long-lived
    // threads, where code running on another thread would break what the
    // thread alone may touch. Release builds (NDEBUG) check nothing.
#ifndef NDEBUG
    static void AssertCurrentThreadIs(
        const char* name, CallSite where = {__builtin_FILE(), __builtin_LINE(), __builtin_FUNCTION()});
#else
    // Nothing at all in release builds: some callers sit on transfer and
    // audio paths.
    static void AssertCurrentThreadIs(const char*) { }
#endif

    // Whether the calling thread was named `name` (cut to 15 bytes).
    static bool CurrentThreadIs(const char* name);

    // Lowers the calling thread to the utility priority (nice 10), for
    // background work that must never compete with playback.
    static void LowerCurrentThreadToUtilityPriority();

    // Inside a catch (...): whether what is caught is no C++ exception but the
    // thread's own unwinding, as pthread_exit and cancellation do it (or
    // another runtime's). It must be rethrown: swallowing a thread's exit
    // aborts the process.
    static bool CaughtThreadUnwinding()
    {
        return !std::current_exception();
    }
};
