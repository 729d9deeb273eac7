#pragma once

#include "core/Mutex.h"
#include "platform/audio/bass.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

// What a handle names. A handle of one kind is never accepted where another
// kind is expected.
enum class HandleKind : uint8_t {
    Channel,
    Sync,
    Effect,
    Plugin,
};

// Base of every object the layer hands out a handle for. Objects are shared:
// a call in flight holds a reference, so freeing a handle never pulls an
// object from under a thread that is using it.
class HandleObject : public std::enable_shared_from_this<HandleObject> {
public:
    virtual ~HandleObject() = default;
    HandleObject(const HandleObject&) = delete;
    HandleObject& operator=(const HandleObject&) = delete;

    HandleKind kind() const { return m_kind; }
    // The handle while registered; 0 before registration (it stays readable
    // after the handle was removed, for log lines and sync arguments).
    DWORD handle() const { return m_handle.load(std::memory_order_acquire); }

protected:
    explicit HandleObject(HandleKind kind)
        : m_kind(kind)
    {
    }

private:
    friend class HandleTable;
    const HandleKind m_kind;
    std::atomic<DWORD> m_handle {0};
};

// The process-wide table of live handles. A handle is the slot index + 1 in
// its low 20 bits and the slot's generation in its high 12 bits, so it is
// never 0; freed slots are reused oldest first, so a stale handle only comes
// back to life after 4096 reuses of its own slot, each of which waits behind
// every other free slot.
//
// Lock: m_mutex is a leaf. Nothing is called and no object is destroyed while
// it is held (removed objects are handed back to the caller).
class HandleTable {
public:
    static HandleTable& Get();

    // Registers the object and returns its new handle, or 0 when the table is
    // full (1048575 live handles).
    DWORD add(const std::shared_ptr<HandleObject>& object);

    // The live object of that handle and kind, or null.
    std::shared_ptr<HandleObject> find(DWORD handle, HandleKind kind) const;

    template <typename T> std::shared_ptr<T> get(DWORD handle, HandleKind kind) const
    {
        return std::static_pointer_cast<T>(find(handle, kind));
    }

    // Unregisters the handle and hands the object back (null when the handle
    // was not live). Only one caller ever gets the object for a handle.
    std::shared_ptr<HandleObject> remove(DWORD handle, HandleKind kind);

    // Live handles of every kind (BASS_CONFIG_HANDLES).
    size_t liveCount() const;

private:
    HandleTable() = default;

    static constexpr uint32_t kIndexBits = 20;
    static constexpr uint32_t kIndexMask = (1u << kIndexBits) - 1;
    static constexpr uint32_t kMaxSlots = kIndexMask; // index + 1 must fit
    static constexpr uint32_t kGenerationMask = 0xFFFu;

    struct Slot {
        uint32_t generation = 0;
        std::shared_ptr<HandleObject> object;
    };

    mutable Mutex m_mutex;
    std::vector<Slot> m_slots GUARDED_BY(m_mutex);
    std::deque<uint32_t> m_freeSlots GUARDED_BY(m_mutex); // oldest first
    size_t m_live GUARDED_BY(m_mutex) = 0;
};
