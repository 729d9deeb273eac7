/*
 * Allocates a codec context on construction and frees it on destruction or when another is moved
 * in, which leaves the source null.
 */
#pragma once

#include "platform/lib/ffmpeg/Ffmpeg.h"

#include <utility>

// Owns one AVCodecContext.
class CodecContext {
public:
    CodecContext() = default;
    // A failed allocation leaves m_context null, so test the object before using ->.
    explicit CodecContext(const AVCodec* codec)
        : m_context(avcodec_alloc_context3(codec))
    {
    }
    // avcodec_free_context accepts a pointer to null, so empty and moved-from objects need no
    // check.
    ~CodecContext() { avcodec_free_context(&m_context); }
    CodecContext(CodecContext&& other) noexcept
        : m_context(std::exchange(other.m_context, nullptr))
    {
    }
    CodecContext& operator=(CodecContext&& other) noexcept
    {
        if (this != &other) {
            avcodec_free_context(&m_context);
            m_context = std::exchange(other.m_context, nullptr);
        }
        return *this;
    }
    CodecContext(const CodecContext&) = delete;
    CodecContext& operator=(const CodecContext&) = delete;

    AVCodecContext* get() const { return m_context; }
    AVCodecContext* operator->() const { return m_context; }
    explicit operator bool() const { return m_context != nullptr; }

private:
    AVCodecContext* m_context = nullptr;
};
