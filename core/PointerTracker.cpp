#include "core/PointerTracker.h"

#include "core/Logger.h"

#include <cstdlib>
#include <set>

namespace {

// Heap objects that are never destroyed: callbacks that run on library
// threads while the process exits must never see them torn down.
struct Registry {
    SharedMutex globalMutex;
    std::set<PointerTracker*> activeObjects GUARDED_BY(globalMutex);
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

PointerTracker::PointerTracker()
{
    Registry& registry = TheRegistry();
    LockGuard<SharedMutex> lock(registry.globalMutex);
    registry.activeObjects.insert(this);
}

PointerTracker::~PointerTracker()
{
    bool stillRegistered = false;
    {
        LockGuard<SharedMutex> lock(GlobalMutex());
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
        Registry& registry = TheRegistry();
        LockGuard<SharedMutex> lock(registry.globalMutex);
        if (registry.activeObjects.erase(object) == 0) {
            return;
        }
    }
    // A callback that found the object registered took its lock before the
    // shared registry lock was released, so waiting here for the object lock
    // waits exactly for the callbacks in flight, without holding the registry
    // lock that callbacks on every other object need.
    LockGuard<Mutex> wait(object->m_mutex);
}

bool PointerTracker::IsValid(PointerTracker* object)
{
    // Shared or exclusive: only reads follow.
    Registry& registry = TheRegistry();
    registry.globalMutex.assertHeld();
    return object != nullptr && registry.activeObjects.count(object) != 0;
}

PointerTracker::ScopedLock::ScopedLock(PointerTracker* object)
    : m_object(object)
{
    if (object == nullptr) {
        return;
    }
    SharedLock lock(GlobalMutex());
    if (IsValid(object)) {
        m_guard = std::unique_lock<Mutex>(object->m_mutex);
        m_valid = true;
    }
}
