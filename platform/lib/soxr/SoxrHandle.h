/*
 * Holds a resampler that can be moved between owners, with reset() as the shared path for
 * replacing and destroying it.
 */
#pragma once

#include <soxr.h>

#include <utility>

// Owns one soxr_t; the only place a resampler handle is deleted.
class SoxrHandle {
public:
    SoxrHandle() = default;
    explicit SoxrHandle(soxr_t handle)
        : m_handle(handle)
    {
    }
    ~SoxrHandle() { reset(); }

    SoxrHandle(SoxrHandle&& other) noexcept
        : m_handle(std::exchange(other.m_handle, nullptr))
    {
    }
    SoxrHandle& operator=(SoxrHandle&& other) noexcept
    {
        if (this != &other) {
            reset();
            m_handle = std::exchange(other.m_handle, nullptr);
        }
        return *this;
    }
    SoxrHandle(const SoxrHandle&) = delete;
    SoxrHandle& operator=(const SoxrHandle&) = delete;

    // The old resampler is deleted before the new handle is stored, so passing the handle already
    // held would leave a dangling pointer.
    void reset(soxr_t handle = nullptr)
    {
        if (m_handle)
            soxr_delete(m_handle);
        m_handle = handle;
    }

    soxr_t get() const { return m_handle; }
    explicit operator bool() const { return m_handle != nullptr; }

private:
    soxr_t m_handle = nullptr;
};
