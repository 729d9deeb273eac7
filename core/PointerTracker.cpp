#include "core/PointerTracker.h"

#include "core/Logger.h"

#include <cstdlib>

namespace {

// Heap objects that are never destroyed: callbacks that run on library
// threads while the process exits must never see them torn down.
struct Registry {
    SharedMutex globalMutex;
    std::set<PointerTracker*> activeObjects; // guarded by globalMutex
};

Registry& TheRegistry()
{
    static Registry* registry = new Registry();
    return *registry;
}

} // namespace

SharedMutex& PointerTracker::GlobalMutex()
{
    return TheRegistry().globalMutex;
}

std::set<PointerTracker*>& PointerTracker::ActiveObjects()
{
    return TheRegistry().activeObjects;
}

PointerTracker::PointerTracker()
{
    std::unique_lock<SharedMutex> lock(GlobalMutex());
    ActiveObjects().insert(this);
}

PointerTracker::~PointerTracker()
{
    bool stillRegistered = false;
    {
        std::unique_lock<SharedMutex> lock(GlobalMutex());
        stillRegistered = IsValid(this);
    }
    if (stillRegistered) {
        // A callback could reach this object after its members are gone:
        // the owner broke the protocol, and going on would corrupt memory.
        Logger::output(
            LogLevel::Error, "", "PointerTracker: Object destroyed without calling Destroy() first!");
        std::abort();
    }
}

void PointerTracker::Destroy(PointerTracker* object)
{
    if (object == nullptr) {
        return;
    }
    {
        std::unique_lock<SharedMutex> lock(GlobalMutex());
        if (ActiveObjects().erase(object) == 0) {
            return;
        }
    }
    // A callback that found the object registered took its lock before the
    // shared registry lock was released, so waiting here for the object lock
    // waits exactly for the callbacks in flight, without holding the registry
    // lock that callbacks on every other object need.
    std::lock_guard<std::mutex> wait(object->m_mutex);
}

bool PointerTracker::IsValid(PointerTracker* object)
{
    GlobalMutex().assertHeld();
    return object != nullptr && ActiveObjects().count(object) != 0;
}

PointerTracker::ScopedLock::ScopedLock(PointerTracker* object)
    : m_object(object)
{
    if (object == nullptr) {
        return;
    }
    std::shared_lock<SharedMutex> lock(GlobalMutex());
    if (IsValid(object)) {
        m_guard = std::unique_lock<std::mutex>(object->m_mutex);
        m_valid = true;
    }
}
