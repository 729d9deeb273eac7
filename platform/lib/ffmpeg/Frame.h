/*
 * Ties an AVFrame to a scope: allocated on construction, freed with its buffer references on
 * destruction.
 */
#pragma once

#include "platform/lib/ffmpeg/Ffmpeg.h"

// Owns one AVFrame.
class Frame {
public:
    // m_frame is null when the allocation fails.
    Frame()
        : m_frame(av_frame_alloc())
    {
    }
    ~Frame() { av_frame_free(&m_frame); }
    Frame(const Frame&) = delete;
    Frame& operator=(const Frame&) = delete;

    AVFrame* get() const { return m_frame; }
    AVFrame* operator->() const { return m_frame; }
    explicit operator bool() const { return m_frame != nullptr; }

private:
    AVFrame* m_frame;
};
