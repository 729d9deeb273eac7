#pragma once

#include "platform/audio/bass.h"

#include <utility>

// Owns one thing set on a channel (a sync, an effect) and takes it off when it
// goes out of scope: a sync's procedure is then never called for an owner that
// has gone, an effect never outlives the one who set it. `Remove` is the
// layer's call that takes it off.
template <BOOL (*Remove)(DWORD, DWORD)> class BassAttachmentGuard {
public:
    BassAttachmentGuard() = default;
    BassAttachmentGuard(DWORD channel, DWORD handle)
        : m_channel(handle != 0 ? channel : 0)
        , m_handle(handle)
    {
    }
    ~BassAttachmentGuard() { reset(); }

    BassAttachmentGuard(BassAttachmentGuard&& other) noexcept
        : m_channel(std::exchange(other.m_channel, 0))
        , m_handle(std::exchange(other.m_handle, 0))
    {
    }
    BassAttachmentGuard& operator=(BassAttachmentGuard&& other) noexcept
    {
        if (this != &other) {
            reset();
            m_channel = std::exchange(other.m_channel, 0);
            m_handle = std::exchange(other.m_handle, 0);
        }
        return *this;
    }
    BassAttachmentGuard(const BassAttachmentGuard&) = delete;
    BassAttachmentGuard& operator=(const BassAttachmentGuard&) = delete;

    DWORD get() const { return m_handle; }
    DWORD channel() const { return m_channel; }
    explicit operator bool() const { return m_handle != 0; }

    // Takes it off; false (with the layer's error code set) when the layer
    // refused, true also when there was nothing to take off. Removing a sync
    // waits for its procedure in flight on another thread, so an owner whose
    // lock that procedure takes must not call this under it.
    bool reset()
    {
        if (m_handle == 0)
            return true;
        const DWORD channel = std::exchange(m_channel, 0);
        return Remove(channel, std::exchange(m_handle, 0)) != 0;
    }

    // Forgets it without taking it off (it went with its channel).
    void release()
    {
        m_channel = 0;
        m_handle = 0;
    }

private:
    DWORD m_channel = 0;
    DWORD m_handle = 0;
};

using BassSyncGuard = BassAttachmentGuard<BASS_ChannelRemoveSync>;
using BassFxGuard = BassAttachmentGuard<BASS_ChannelRemoveFX>;
