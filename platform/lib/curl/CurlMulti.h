#pragma once

#include "platform/lib/curl/CurlGlobal.h"

#include <curl/curl.h>

#include <utility>

// Owns one libcurl multi handle. Move-only. Easy handles must be removed from
// it before they are cleaned up; the owner keeps that order.
class CurlMulti {
public:
    CurlMulti() = default;
    static CurlMulti Create() { return CurlMulti(CurlGlobal::Ensure() ? curl_multi_init() : nullptr); }

    // Ends a curl_multi_poll of this handle in progress (or the next one) at once. Any thread.
    void wakeup() const
    {
        if (m_handle)
            curl_multi_wakeup(m_handle);
    }

    ~CurlMulti() { reset(); }
    CurlMulti(const CurlMulti&) = delete;
    CurlMulti& operator=(const CurlMulti&) = delete;
    CurlMulti(CurlMulti&& other) noexcept
        : m_handle(std::exchange(other.m_handle, nullptr))
    {
    }
    CurlMulti& operator=(CurlMulti&& other) noexcept
    {
        if (this != &other) {
            reset();
            m_handle = std::exchange(other.m_handle, nullptr);
        }
        return *this;
    }

    CURLM* get() const { return m_handle; }
    bool valid() const { return m_handle != nullptr; }

    void reset()
    {
        if (m_handle)
            curl_multi_cleanup(m_handle);
        m_handle = nullptr;
    }

private:
    explicit CurlMulti(CURLM* handle)
        : m_handle(handle)
    {
    }

    CURLM* m_handle = nullptr;
};
