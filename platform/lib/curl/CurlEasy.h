#pragma once

#include "platform/lib/curl/CurlGlobal.h"
#include "platform/lib/curl/CurlSlist.h"

#include <curl/curl.h>

#include <utility>
#include <vector>

// Owns one libcurl easy handle and the string lists whose lifetime libcurl
// ties to it (a resolve list must outlive every transfer of the handle).
// Move-only; the handle is cleaned up first, then the lists, in reset().
class CurlEasy {
public:
    CurlEasy() = default;
    // Makes a fresh handle; check valid().
    static CurlEasy Create() { return CurlEasy(CurlGlobal::Ensure() ? curl_easy_init() : nullptr); }

    ~CurlEasy() { reset(); }
    CurlEasy(const CurlEasy&) = delete;
    CurlEasy& operator=(const CurlEasy&) = delete;
    CurlEasy(CurlEasy&& other) noexcept
        : m_handle(std::exchange(other.m_handle, nullptr))
        , m_lists(std::move(other.m_lists))
    {
    }
    CurlEasy& operator=(CurlEasy&& other) noexcept
    {
        if (this != &other) {
            reset();
            m_handle = std::exchange(other.m_handle, nullptr);
            m_lists = std::move(other.m_lists);
        }
        return *this;
    }

    CURL* get() const { return m_handle; }
    bool valid() const { return m_handle != nullptr; }
    explicit operator bool() const { return valid(); }

    template <typename T> CURLcode setOption(CURLoption option, T value)
    {
        return curl_easy_setopt(m_handle, option, value);
    }

    // Keeps a list alive as long as the handle (for options that reference it).
    curl_slist* adoptList(CurlSlist&& list)
    {
        m_lists.push_back(std::move(list));
        return m_lists.back().get();
    }

    void reset()
    {
        if (m_handle)
            curl_easy_cleanup(m_handle);
        m_handle = nullptr;
        m_lists.clear();
    }

private:
    explicit CurlEasy(CURL* handle)
        : m_handle(handle)
    {
    }

    CURL* m_handle = nullptr;
    std::vector<CurlSlist> m_lists;
};
