#pragma once

#include "core/Mutex.h"

#include <mutex>

// Base class of objects whose raw address is handed to audio-library
// callbacks. A callback checks and locks the object through ScopedLock; the
// owner calls Destroy(this) as the first statement of the derived destructor,
// after which no callback can reach the object and none is inside it.
//
// Lock order: the global registry lock before any object's own lock. Code
// running under a ScopedLock must not create or destroy tracked objects, and
// must not call Destroy on its own object.
class PointerTracker {
public:
    PointerTracker();
    virtual ~PointerTracker();
    PointerTracker(const PointerTracker&) = delete;
    PointerTracker& operator=(const PointerTracker&) = delete;

    // Unregisters the object and waits for a callback in progress on it.
    // An address that is not registered is left alone.
    static void Destroy(PointerTracker* object);

    // Whether the address is registered. The caller holds GlobalMutex().
    static bool IsValid(PointerTracker* object);

    // The registry's lock. The registry is never destroyed, so threads still
    // running at process exit never see it torn down.
    static SharedMutex& GlobalMutex();

    // Held for the whole of one callback: valid when the object was registered,
    // and then its callback lock is held until the end of the scope.
    class ScopedLock {
    public:
        explicit ScopedLock(PointerTracker* object);
        ~ScopedLock() = default;
        ScopedLock(const ScopedLock&) = delete;
        ScopedLock& operator=(const ScopedLock&) = delete;

        bool isValid() const { return m_valid; }

    private:
        PointerTracker* m_object;
        bool m_valid = false;
        // Held only when valid, which the analysis cannot express: it sees
        // callbacks run under the object's lock as if unlocked.
        std::unique_lock<Mutex> m_guard;
    };

private:
    Mutex m_mutex; // the object's callback lock
};
