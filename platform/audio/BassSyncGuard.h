#pragma once

#include "platform/audio/bass.h"

#include <utility>

// Owns one sync set on a channel and removes it when it goes out of scope,
// so that the sync's procedure is not called for an owner that has gone.
class BassSyncGuard {
public:
    BassSyncGuard() = default;
    BassSyncGuard(DWORD channel, HSYNC sync)
        : m_channel(sync != 0 ? channel : 0)
        , m_sync(sync)
    {
    }
    ~BassSyncGuard() { reset(); }

    BassSyncGuard(BassSyncGuard&& other) noexcept
        : m_channel(std::exchange(other.m_channel, 0))
        , m_sync(std::exchange(other.m_sync, 0))
    {
    }
    BassSyncGuard& operator=(BassSyncGuard&& other) noexcept
    {
        if (this != &other) {
            reset();
            m_channel = std::exchange(other.m_channel, 0);
            m_sync = std::exchange(other.m_sync, 0);
        }
        return *this;
    }
    BassSyncGuard(const BassSyncGuard&) = delete;
    BassSyncGuard& operator=(const BassSyncGuard&) = delete;

    HSYNC get() const { return m_sync; }
    DWORD channel() const { return m_channel; }
    explicit operator bool() const { return m_sync != 0; }

    // Removes the sync; false (with the layer's error code set) when the
    // layer refused, true also when there was nothing to remove. Removing
    // waits for the sync's procedure in flight on another thread, so an
    // owner whose lock that procedure takes must not call this under it.
    bool reset()
    {
        if (m_sync == 0)
            return true;
        const DWORD channel = std::exchange(m_channel, 0);
        return BASS_ChannelRemoveSync(channel, std::exchange(m_sync, 0)) != 0;
    }

    // Forgets the sync without removing it (it went with its channel).
    void release()
    {
        m_channel = 0;
        m_sync = 0;
    }

private:
    DWORD m_channel = 0;
    HSYNC m_sync = 0;
};
