#pragma once

#include "platform/lib/ffmpeg/Ffmpeg.h"

#include <utility>

// Owns one opened AVFormatContext (avformat_open_input), closed in exactly
// one place. A custom AVIOContext given to it stays owned by its IoContext,
// which must outlive this object.
class FormatContext {
public:
    FormatContext() = default;
    explicit FormatContext(AVFormatContext* context)
        : m_context(context)
    {
    }
    ~FormatContext() { reset(); }
    FormatContext(FormatContext&& other) noexcept
        : m_context(std::exchange(other.m_context, nullptr))
    {
    }
    FormatContext& operator=(FormatContext&& other) noexcept
    {
        if (this != &other) {
            reset();
            m_context = std::exchange(other.m_context, nullptr);
        }
        return *this;
    }
    FormatContext(const FormatContext&) = delete;
    FormatContext& operator=(const FormatContext&) = delete;

    void reset()
    {
        if (m_context) {
            avformat_close_input(&m_context);
        }
    }
    AVFormatContext* get() const { return m_context; }
    AVFormatContext* operator->() const { return m_context; }
    explicit operator bool() const { return m_context != nullptr; }

private:
    AVFormatContext* m_context = nullptr;
};
