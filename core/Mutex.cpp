#include "core/Mutex.h"

#ifndef NDEBUG

#include <cstdio>
#include <cstdlib>

namespace {

// Deep enough for any nesting of the engine's locks. A fixed array, so that it
// needs no allocation and nothing to destroy when the thread ends; locks taken
// beyond it go unrecorded, and a check then gives the benefit of the doubt.
constexpr int kMaxHeld = 64;

struct HeldLocks {
    const void* locks[kMaxHeld];
    int count;
    int unrecorded;
};

thread_local HeldLocks t_held {};

} // namespace

namespace lock_tracking {

void NoteLocked(const void* lock)
{
    if (t_held.count == kMaxHeld) {
        ++t_held.unrecorded;
        return;
    }
    t_held.locks[t_held.count++] = lock;
}

void NoteUnlocked(const void* lock)
{
    // Locks are mostly let go innermost first: search from the newest.
    for (int i = t_held.count - 1; i >= 0; --i) {
        if (t_held.locks[i] == lock) {
            for (int j = i + 1; j < t_held.count; ++j)
                t_held.locks[j - 1] = t_held.locks[j];
            --t_held.count;
            return;
        }
    }
    if (t_held.unrecorded > 0)
        --t_held.unrecorded;
}

bool Holds(const void* lock)
{
    for (int i = 0; i < t_held.count; ++i) {
        if (t_held.locks[i] == lock)
            return true;
    }
    return t_held.unrecorded > 0;
}

void ReportNotHeld(const CallSite& where)
{
    std::fprintf(
        stderr, "%s:%u: %s runs without the lock it needs held\n", where.file, where.line, where.function);
    std::fflush(stderr);
    std::abort();
}

} // namespace lock_tracking

#endif
