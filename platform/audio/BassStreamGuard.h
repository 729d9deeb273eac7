#pragma once

#include "platform/audio/bass.h"

#include <utility>

// Owns one stream handle of the audio layer and frees it when it goes out of
// scope, so that every exit of its owner releases the stream.
class BassStreamGuard {
public:
    BassStreamGuard() = default;
    explicit BassStreamGuard(HSTREAM handle)
        : m_handle(handle)
    {
    }
    ~BassStreamGuard() { reset(); }

    BassStreamGuard(BassStreamGuard&& other) noexcept
        : m_handle(std::exchange(other.m_handle, 0))
    {
    }
    BassStreamGuard& operator=(BassStreamGuard&& other) noexcept
    {
        if (this != &other) {
            reset();
            m_handle = std::exchange(other.m_handle, 0);
        }
        return *this;
    }
    BassStreamGuard(const BassStreamGuard&) = delete;
    BassStreamGuard& operator=(const BassStreamGuard&) = delete;

    HSTREAM get() const { return m_handle; }
    explicit operator bool() const { return m_handle != 0; }

    // Frees the stream; false (with the layer's error code set) when the
    // layer refused, true also when there was nothing to free. Freeing waits
    // for the stream's procedure in flight, so an owner whose lock that
    // procedure takes must not call this under that lock.
    bool reset()
    {
        if (m_handle == 0)
            return true;
        return BASS_StreamFree(std::exchange(m_handle, 0)) != 0;
    }

    // Hands the stream over without freeing it.
    HSTREAM release() { return std::exchange(m_handle, 0); }

private:
    HSTREAM m_handle = 0;
};
