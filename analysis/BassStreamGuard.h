#pragma once

#include "platform/audio/bass.h"

#include <utility>

// Owns one audio-library stream handle and frees it when it goes out of
// scope, so that every exit of an analysis releases its streams.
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

    void reset()
    {
        if (m_handle != 0) {
            BASS_StreamFree(m_handle);
            m_handle = 0;
        }
    }

private:
    HSTREAM m_handle = 0;
};
