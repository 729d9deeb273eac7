#pragma once

#include "platform/audio/bass.h"

#include <utility>

// Owns one effect set on a channel and removes it when it goes out of scope.
class BassFxGuard {
public:
    BassFxGuard() = default;
    BassFxGuard(DWORD channel, HFX fx)
        : m_channel(fx != 0 ? channel : 0)
        , m_fx(fx)
    {
    }
    ~BassFxGuard() { reset(); }

    BassFxGuard(BassFxGuard&& other) noexcept
        : m_channel(std::exchange(other.m_channel, 0))
        , m_fx(std::exchange(other.m_fx, 0))
    {
    }
    BassFxGuard& operator=(BassFxGuard&& other) noexcept
    {
        if (this != &other) {
            reset();
            m_channel = std::exchange(other.m_channel, 0);
            m_fx = std::exchange(other.m_fx, 0);
        }
        return *this;
    }
    BassFxGuard(const BassFxGuard&) = delete;
    BassFxGuard& operator=(const BassFxGuard&) = delete;

    HFX get() const { return m_fx; }
    DWORD channel() const { return m_channel; }
    explicit operator bool() const { return m_fx != 0; }

    // Removes the effect; false (with the layer's error code set) when the
    // layer refused, true also when there was nothing to remove.
    bool reset()
    {
        if (m_fx == 0)
            return true;
        const DWORD channel = std::exchange(m_channel, 0);
        return BASS_ChannelRemoveFX(channel, std::exchange(m_fx, 0)) != 0;
    }

    // Forgets the effect without removing it (it went with its channel).
    void release()
    {
        m_channel = 0;
        m_fx = 0;
    }

private:
    DWORD m_channel = 0;
    HFX m_fx = 0;
};
