/*
 * Allocates an AVPacket on construction and frees it on destruction; a failed allocation leaves
 * the handle null, which operator bool reports.
 */
#pragma once

#include "platform/lib/ffmpeg/Ffmpeg.h"

// Owns one AVPacket.
class Packet {
public:
    Packet()
        : m_packet(av_packet_alloc())
    {
    }
    ~Packet() { av_packet_free(&m_packet); }
    Packet(const Packet&) = delete;
    Packet& operator=(const Packet&) = delete;

    AVPacket* get() const { return m_packet; }
    AVPacket* operator->() const { return m_packet; }
    explicit operator bool() const { return m_packet != nullptr; }

private:
    AVPacket* m_packet;
};
