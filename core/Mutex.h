#pragma once

#include <mutex>
#include <shared_mutex>

// Mutexes that can tell, in debug builds, whether the calling thread holds
// them, so that a function that must run with a lock held says so in code:
//
//     void Thing::flushLocked()
//     {
//         m_mutex.assertHeld();
//         ...
//
// assertHeld() aborts with the caller's function, file and line when the
// calling thread does not hold the lock. Release builds (NDEBUG) keep nothing
// but the standard mutex; the assertion compiles to nothing.
//
// They work with std::lock_guard, std::unique_lock, std::scoped_lock and
// std::shared_lock. To wait on one, use std::condition_variable_any: it
// unlocks and relocks through the wrapper, so the record stays true while a
// thread waits.

// Where a check was made: the caller's file, line and function, taken by
// default arguments as std::source_location::current() would (clang 14 has
// no std::source_location with libstdc++ 12, and the fuzz build uses it).
struct CallSite {
    const char* file;
    unsigned line;
    const char* function;
};
namespace lock_tracking {
#ifndef NDEBUG
// The calling thread's record of the locks it holds, innermost last.
void NoteLocked(const void* lock);
void NoteUnlocked(const void* lock);
bool Holds(const void* lock);
[[noreturn]] void ReportNotHeld(const CallSite& where);
#else
inline void NoteLocked(const void*) { }
inline void NoteUnlocked(const void*) { }
#endif
} // namespace lock_tracking

// A standard mutex type with a held-lock check.
template <class StandardMutex> class CheckedMutex {
public:
    CheckedMutex() = default;
    CheckedMutex(const CheckedMutex&) = delete;
    CheckedMutex& operator=(const CheckedMutex&) = delete;

    void lock()
    {
        m_mutex.lock();
        lock_tracking::NoteLocked(key());
    }
    bool try_lock()
    {
        if (!m_mutex.try_lock())
            return false;
        lock_tracking::NoteLocked(key());
        return true;
    }
    void unlock()
    {
        lock_tracking::NoteUnlocked(key());
        m_mutex.unlock();
    }

    // Aborts, in debug builds, unless the calling thread holds the lock.
    void assertHeld(CallSite where = {__builtin_FILE(), __builtin_LINE(), __builtin_FUNCTION()}) const
    {
#ifndef NDEBUG
        if (!lock_tracking::Holds(key()))
            lock_tracking::ReportNotHeld(where);
#else
        (void)where;
#endif
    }

protected:
    const void* key() const
    {
        return this;
    }

    StandardMutex m_mutex;
};

// std::mutex with a held-lock check.
using Mutex = CheckedMutex<std::mutex>;

// std::recursive_mutex with a held-lock check: held while any of the calling
// thread's locks of it is.
using RecursiveMutex = CheckedMutex<std::recursive_mutex>;

// std::shared_mutex with a held-lock check: held when the calling thread has
// it exclusively or shared.
class SharedMutex : public CheckedMutex<std::shared_mutex> {
public:
    void lock_shared()
    {
        m_mutex.lock_shared();
        lock_tracking::NoteLocked(key());
    }
    bool try_lock_shared()
    {
        if (!m_mutex.try_lock_shared())
            return false;
        lock_tracking::NoteLocked(key());
        return true;
    }
    void unlock_shared()
    {
        lock_tracking::NoteUnlocked(key());
        m_mutex.unlock_shared();
    }
};
