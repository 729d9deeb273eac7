#pragma once

#include "core/Mutex.h"

// Lets go of a lock the caller holds for a scope and takes it again at its
// end, where the lock checks see it: for a call that may block or join a
// thread that needs the lock, made from a function that must return with the
// lock held. The caller's own guard of the lock stays valid across it.
template <class Lock> class SCOPED_CAPABILITY ScopeUnlock {
public:
    explicit ScopeUnlock(Lock& mutex) RELEASE(mutex)
        : m_mutex(mutex)
    {
        m_mutex.unlock();
    }
    // Marked as a release, as the end of every scoped capability is: the
    // analysis then counts the lock as held again, as it was before the scope.
    ~ScopeUnlock() RELEASE() { m_mutex.lock(); }
    ScopeUnlock(const ScopeUnlock&) = delete;
    ScopeUnlock& operator=(const ScopeUnlock&) = delete;

private:
    Lock& m_mutex;
};
