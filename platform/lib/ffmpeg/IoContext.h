/*
 * Builds a read-only AVIOContext over a buffer it allocates, with read and seek called back with
 * opaque; a failed allocation leaves the object empty, which operator bool reports.
 */
#pragma once

#include "platform/lib/ffmpeg/Ffmpeg.h"

#include <cstdint>

// Owns one custom AVIOContext and its buffer (FFmpeg may replace the buffer,
// so it is freed through the context).
class IoContext {
public:
    using ReadFn = int (*)(void* opaque, uint8_t* buffer, int size);
    using SeekFn = int64_t (*)(void* opaque, int64_t offset, int whence);

    IoContext(int bufferSize, void* opaque, ReadFn read, SeekFn seek)
    {
        auto* buffer = static_cast<unsigned char*>(av_malloc(bufferSize));
        if (!buffer) {
            return;
        }
        m_context = avio_alloc_context(buffer, bufferSize, 0, opaque, read, nullptr, seek);
        if (!m_context) {
            // No context took the buffer over, so it is freed here.
            av_free(buffer);
        }
    }
    ~IoContext()
    {
        if (m_context) {
            // Must come first: avio_context_free leaves the buffer alone, and its pointer goes
            // with the context.
            av_freep(&m_context->buffer);
            avio_context_free(&m_context);
        }
    }
    IoContext(const IoContext&) = delete;
    IoContext& operator=(const IoContext&) = delete;

    AVIOContext* get() const { return m_context; }
    AVIOContext* operator->() const { return m_context; }
    explicit operator bool() const { return m_context != nullptr; }

private:
    AVIOContext* m_context = nullptr;
};
