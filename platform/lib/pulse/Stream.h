/*
 * Carries a playback stream's handle through moves and shuts it down in reset(), which the
 * destructor and move assignment share; an empty wrapper makes no library call.
 */
#pragma once

#include <pulse/stream.h>

#include <utility>

// Owns one pa_stream: its callbacks cleared, disconnected and unreferenced
// here, with the main loop's lock held by the caller.
class PulseStream {
public:
    PulseStream() = default;
    explicit PulseStream(pa_stream* stream)
        : m_stream(stream)
    {
    }
    ~PulseStream() { reset(); }
    PulseStream(PulseStream&& other) noexcept
        : m_stream(std::exchange(other.m_stream, nullptr))
    {
    }
    PulseStream& operator=(PulseStream&& other) noexcept
    {
        if (this != &other) {
            reset();
            m_stream = std::exchange(other.m_stream, nullptr);
        }
        return *this;
    }
    PulseStream(const PulseStream&) = delete;
    PulseStream& operator=(const PulseStream&) = delete;

    void reset(pa_stream* stream = nullptr)
    {
        if (m_stream) {
            // The callbacks go before the disconnect, which itself changes the stream's state and
            // would otherwise call into an owner that may be half destroyed. The unref comes last,
            // since the earlier calls need a live stream.
            pa_stream_set_state_callback(m_stream, nullptr, nullptr);
            pa_stream_set_write_callback(m_stream, nullptr, nullptr);
            pa_stream_set_underflow_callback(m_stream, nullptr, nullptr);
            pa_stream_disconnect(m_stream);
            pa_stream_unref(m_stream);
        }
        m_stream = stream;
    }

    pa_stream* get() const { return m_stream; }
    explicit operator bool() const { return m_stream != nullptr; }

private:
    pa_stream* m_stream = nullptr;
};
