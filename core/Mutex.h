#pragma once

#include "core/CallSite.h"
#include "core/ThreadSafety.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

// Mutexes that can tell, in debug builds, whether the calling thread holds
// them, so that a function that must run with a lock held says so in code:
//
//     void Thing::flushLocked() REQUIRES(m_mutex)
//     {
//         m_mutex.assertHeld();
//         ...
//
// assertHeld() aborts with the caller's function, file and line when the
// calling thread does not hold the lock. Release builds (NDEBUG) keep nothing
// but the standard mutex; the assertion compiles to nothing.
//
// They are capabilities for clang's -Wthread-safety (core/ThreadSafety.h):
// fields name the lock that guards them with GUARDED_BY, and clang checks
// that code reaches them only with it held. The checks see locks taken
// through the guards below (LockGuard, UniqueLock, SharedLock) and through
// lock() and unlock() called directly; the standard library's guards still
// work but are invisible to them. assertHeld() also tells the analysis that
// the lock is held from there on, for code it cannot follow.
//
// To wait on a Mutex, use ConditionVariable below with a UniqueLock (or
// std::condition_variable_any, which unlocks and relocks through the
// wrapper): either way the record stays true while a thread waits.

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

class ConditionVariable;

// A standard mutex type with a held-lock check.
template <class StandardMutex> class CAPABILITY("mutex") CheckedMutex {
public:
    CheckedMutex() = default;
    CheckedMutex(const CheckedMutex&) = delete;
    CheckedMutex& operator=(const CheckedMutex&) = delete;

    void lock() ACQUIRE()
    {
        m_mutex.lock();
        lock_tracking::NoteLocked(key());
    }
    bool try_lock() TRY_ACQUIRE(true)
    {
        if (!m_mutex.try_lock())
            return false;
        lock_tracking::NoteLocked(key());
        return true;
    }
    void unlock() RELEASE()
    {
        lock_tracking::NoteUnlocked(key());
        m_mutex.unlock();
    }

    // Aborts, in debug builds, unless the calling thread holds the lock.
    void assertHeld(CallSite where = {__builtin_FILE(), __builtin_LINE(), __builtin_FUNCTION()}) const
        ASSERT_CAPABILITY(this)
    {
#ifndef NDEBUG
        if (!lock_tracking::Holds(key()))
            lock_tracking::ReportNotHeld(where);
#else
        (void)where;
#endif
    }

protected:
    friend class ConditionVariable;

    const void* key() const
    {
        return this;
    }

    StandardMutex m_mutex;
};

// std::mutex with a held-lock check.
using Mutex = CheckedMutex<std::mutex>;

// std::recursive_mutex with a held-lock check: held while any of the calling
// thread's locks of it is. The analysis knows nothing of recursion: a
// function that takes the lock again while it holds it is reported, so code
// that re-enters does so through calls (which the analysis does not follow
// into), never by locking twice in one function.
using RecursiveMutex = CheckedMutex<std::recursive_mutex>;

// std::shared_mutex with a held-lock check: held when the calling thread has
// it exclusively or shared.
class CAPABILITY("mutex") SharedMutex : public CheckedMutex<std::shared_mutex> {
public:
    void lock_shared() ACQUIRE_SHARED()
    {
        m_mutex.lock_shared();
        lock_tracking::NoteLocked(key());
    }
    bool try_lock_shared() TRY_ACQUIRE_SHARED(true)
    {
        if (!m_mutex.try_lock_shared())
            return false;
        lock_tracking::NoteLocked(key());
        return true;
    }
    void unlock_shared() RELEASE_SHARED()
    {
        lock_tracking::NoteUnlocked(key());
        m_mutex.unlock_shared();
    }
};

// Holds a lock for its scope, as std::lock_guard does, where the analysis
// sees it.
template <class Lock> class SCOPED_CAPABILITY LockGuard {
public:
    explicit LockGuard(Lock& mutex) ACQUIRE(mutex)
        : m_mutex(mutex)
    {
        m_mutex.lock();
    }
    ~LockGuard() RELEASE() { m_mutex.unlock(); }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;

private:
    Lock& m_mutex;
};

// Holds a lock for its scope and may let it go and take it again inside it,
// as std::unique_lock does, where the analysis sees it. It is not movable:
// the analysis cannot follow a lock from one object to another.
template <class Lock> class SCOPED_CAPABILITY UniqueLock {
public:
    explicit UniqueLock(Lock& mutex) ACQUIRE(mutex)
        : m_mutex(mutex)
    {
        m_mutex.lock();
        m_owns = true;
    }
    ~UniqueLock() RELEASE()
    {
        if (m_owns)
            m_mutex.unlock();
    }
    UniqueLock(const UniqueLock&) = delete;
    UniqueLock& operator=(const UniqueLock&) = delete;

    void lock() ACQUIRE()
    {
        m_mutex.lock();
        m_owns = true;
    }
    void unlock() RELEASE()
    {
        m_owns = false;
        m_mutex.unlock();
    }
    bool owns_lock() const { return m_owns; }
    Lock* mutex() const { return &m_mutex; }

private:
    Lock& m_mutex;
    bool m_owns = false;
};

// Holds a SharedMutex shared for its scope, as std::shared_lock does, where
// the analysis sees it.
class SCOPED_CAPABILITY SharedLock {
public:
    explicit SharedLock(SharedMutex& mutex) ACQUIRE_SHARED(mutex)
        : m_mutex(mutex)
    {
        m_mutex.lock_shared();
    }
    ~SharedLock() RELEASE() { m_mutex.unlock_shared(); }
    SharedLock(const SharedLock&) = delete;
    SharedLock& operator=(const SharedLock&) = delete;

private:
    SharedMutex& m_mutex;
};

// std::condition_variable for a Mutex held by a UniqueLock: waits on the
// standard mutex beneath it, and keeps the held-lock record true while the
// thread waits. The lock is held on entry and again on return.
//
// It takes no predicate: a lambda would read the guarded fields where the
// analysis cannot see the lock held, so callers wait in a loop instead:
//
//     while (!m_ready)
//         m_changed.wait(lock);
class ConditionVariable {
public:
    void notify_one() noexcept { m_condition.notify_one(); }
    void notify_all() noexcept { m_condition.notify_all(); }

    void wait(UniqueLock<Mutex>& lock)
    {
        Waiting waiting(*lock.mutex());
        m_condition.wait(waiting.native);
    }
    template <class Clock, class Duration>
    std::cv_status wait_until(
        UniqueLock<Mutex>& lock, const std::chrono::time_point<Clock, Duration>& deadline)
    {
        Waiting waiting(*lock.mutex());
        return m_condition.wait_until(waiting.native, deadline);
    }
    template <class Rep, class Period>
    std::cv_status wait_for(UniqueLock<Mutex>& lock, const std::chrono::duration<Rep, Period>& timeout)
    {
        Waiting waiting(*lock.mutex());
        return m_condition.wait_for(waiting.native, timeout);
    }

private:
    // The held standard mutex for the length of one wait, recorded as let go.
    struct Waiting {
        explicit Waiting(Mutex& mutex)
            : mutex(mutex)
            , native(mutex.m_mutex, std::adopt_lock)
        {
            lock_tracking::NoteUnlocked(mutex.key());
        }
        ~Waiting()
        {
            // Held again, whether the wait returned or threw: the caller's
            // UniqueLock still owns it.
            native.release();
            lock_tracking::NoteLocked(mutex.key());
        }
        Waiting(const Waiting&) = delete;
        Waiting& operator=(const Waiting&) = delete;

        Mutex& mutex;
        std::unique_lock<std::mutex> native;
    };

    std::condition_variable m_condition;
};
