#pragma once

#include <curl/curl.h>

#include <utility>

// Owns one libcurl string list (request headers, resolve entries). Move-only;
// the list is freed in the destructor and nowhere else.
class CurlSlist {
public:
    CurlSlist() = default;
    ~CurlSlist() { reset(); }
    CurlSlist(const CurlSlist&) = delete;
    CurlSlist& operator=(const CurlSlist&) = delete;
    CurlSlist(CurlSlist&& other) noexcept
        : m_list(std::exchange(other.m_list, nullptr))
    {
    }
    CurlSlist& operator=(CurlSlist&& other) noexcept
    {
        if (this != &other) {
            reset();
            m_list = std::exchange(other.m_list, nullptr);
        }
        return *this;
    }

    // Appends a copy of the line; false when libcurl could not allocate it
    // (the list keeps what it had).
    bool append(const char* line)
    {
        curl_slist* grown = curl_slist_append(m_list, line);
        if (!grown)
            return false;
        m_list = grown;
        return true;
    }

    curl_slist* get() const { return m_list; }
    bool empty() const { return m_list == nullptr; }

    void reset()
    {
        if (m_list)
            curl_slist_free_all(m_list);
        m_list = nullptr;
    }

private:
    curl_slist* m_list = nullptr;
};
