/*
 * Maps handles to shared objects through a vector of slots and a queue of free ones, all under one
 * mutex. add fills a slot and returns a number that encodes it; find and remove accept that number
 * only while the slot's generation and the object's kind still match. Slots are emptied but not
 * erased, so an index stays valid for the life of the table.
 */
#include "platform/audio/HandleTable.h"

HandleTable& HandleTable::Get()
{
    // Never destroyed: handles may be used by threads that outlive static
    // destruction (detached pool jobs at exit).
    static HandleTable* table = new HandleTable();
    return *table;
}

DWORD HandleTable::add(const std::shared_ptr<HandleObject>& object)
{
    if (!object) {
        return 0;
    }
    LockGuard<Mutex> lock(m_mutex);
    uint32_t index;
    if (!m_freeSlots.empty()) {
        index = m_freeSlots.front();
        m_freeSlots.pop_front();
    } else if (m_slots.size() < kMaxSlots) {
        index = static_cast<uint32_t>(m_slots.size());
        m_slots.emplace_back();
    } else {
        return 0;
    }
    Slot& slot = m_slots[index];
    slot.object = object;
    ++m_live;
    // Slot 4 at generation 3 gives (3 << 20) | 5 = 0x300005.
    const DWORD handle = ((slot.generation & kGenerationMask) << kIndexBits) | (index + 1);
    object->m_handle.store(handle, std::memory_order_release);
    return handle;
}

std::shared_ptr<HandleObject> HandleTable::find(DWORD handle, HandleKind kind) const
{
    const uint32_t index = (handle & kIndexMask);
    if (index == 0) {
        return nullptr;
    }
    LockGuard<Mutex> lock(m_mutex);
    // The index is still one-based here, so a value equal to the size names the last slot.
    if (index > m_slots.size()) {
        return nullptr;
    }
    const Slot& slot = m_slots[index - 1];
    if (!slot.object || (slot.generation & kGenerationMask) != (handle >> kIndexBits)
        || slot.object->kind() != kind) {
        return nullptr;
    }
    return slot.object;
}

std::shared_ptr<HandleObject> HandleTable::remove(DWORD handle, HandleKind kind)
{
    const uint32_t index = (handle & kIndexMask);
    if (index == 0) {
        return nullptr;
    }
    LockGuard<Mutex> lock(m_mutex);
    if (index > m_slots.size()) {
        return nullptr;
    }
    Slot& slot = m_slots[index - 1];
    if (!slot.object || (slot.generation & kGenerationMask) != (handle >> kIndexBits)
        || slot.object->kind() != kind) {
        return nullptr;
    }
    std::shared_ptr<HandleObject> object = std::move(slot.object);
    slot.object.reset();
    // Bumped before the slot can be reused, so the handle just removed no longer matches; 4095
    // wraps to 0.
    slot.generation = (slot.generation + 1) & kGenerationMask;
    m_freeSlots.push_back(index - 1);
    --m_live;
    return object;
}

size_t HandleTable::liveCount() const
{
    LockGuard<Mutex> lock(m_mutex);
    return m_live;
}
