#pragma once

#include "core/Mutex.h"
#include "platform/audio/OutputSink.h"
#include "platform/lib/pulse/Stream.h"

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

// A playback stream on the sound server, written float32 frames. The stream
// takes the sink's own sample format when that is 16-bit (the frames are
// converted here, once, as they are written): a stream in another format than
// its sink's costs the server a conversion of every block it plays. An empty
// sink name plays to the server's default sink and follows it when the
// default changes; a named sink is kept (the stream fails when that sink goes
// away).
class PulseSink : public OutputSink {
public:
    PulseSink(unsigned rate, unsigned channels);
    ~PulseSink() override;

    // Connects the stream with a target buffer of bufferMs and requests of
    // periodMs; false (logged) when the server refuses or does not answer.
    bool open(const std::string& sinkName, unsigned bufferMs, unsigned periodMs);

    size_t waitWritable(std::chrono::milliseconds timeout) override;
    void write(const float* frames, size_t count) override;
    void setPaused(bool paused) override;
    void flush() override;
    uint64_t latencyFrames() override;
    bool failed() override;
    void interrupt() override;
    void wake() override;
    size_t bufferFrames() const override { return m_bufferFrames; }

    // The sink the stream plays to now (after a move, the new one).
    std::string currentSinkName();

private:
    static void OnState(pa_stream* stream, void* self);
    static void OnWritable(pa_stream* stream, size_t bytes, void* self);
    void notify();
    // Writes what fits of `count` frames to the server; the frames written.
    // With the main loop's lock held.
    size_t writeNow(const float* frames, size_t count);
    // Writes the staged frames that the server has room for (main loop's
    // lock held).
    void writeStaged();
    // Whether anything a wait for room must see happened since `seen`.
    bool newsLocked(uint64_t seen) const REQUIRES(m_mutex);

    const unsigned m_rate;
    const unsigned m_channels;
    bool m_sixteenBit = false; // the stream's samples are S16NE, else float32
    size_t m_frameBytes = 0;
    size_t m_minFrames = 1;
    size_t m_bufferFrames = 0; // the target length of the server's buffer
    PulseStream m_stream; // touched with the main loop's lock held
    // The next request's frames, made ready while the server had no room:
    // written from the server's request itself, on the main loop's thread,
    // which then sends them in the same wake-up instead of being woken again
    // for a write from another thread. Touched with the main loop's lock held.
    std::vector<float> m_staged;

    Mutex m_mutex;
    ConditionVariable m_condition;
    // Bumped by every callback, so waits never miss one.
    uint64_t m_events GUARDED_BY(m_mutex) = 0;
    bool m_ready GUARDED_BY(m_mutex) = false;
    bool m_failed GUARDED_BY(m_mutex) = false;
    bool m_paused GUARDED_BY(m_mutex) = false;
    bool m_interrupted GUARDED_BY(m_mutex) = false;
    bool m_woken GUARDED_BY(m_mutex) = false;
    std::chrono::steady_clock::time_point m_failedAt GUARDED_BY(m_mutex) {};
    bool m_playingAtFailure GUARDED_BY(m_mutex) = false;
    std::atomic<uint64_t> m_lastLatency {0}; // frames, the last latency the server gave

    // When m_lastLatency was read, with the main loop's lock held: what a
    // failed stream held is that latency less what it played out until
    // m_failedAt.
    std::chrono::steady_clock::time_point m_lastLatencyAt {};
    void noteLatency(uint64_t frames);
};
