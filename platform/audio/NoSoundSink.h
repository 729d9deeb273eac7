#pragma once

#include "core/Mutex.h"
#include "platform/audio/OutputSink.h"

#include <functional>

// Device 0, "No sound": no hardware. Takes one update period of frames at a
// time, paced by the clock so the mixer is pulled in real time.
class NoSoundSink : public OutputSink {
public:
    NoSoundSink(unsigned rate, unsigned channels, unsigned periodMs);

    size_t waitWritable(std::chrono::milliseconds timeout) override;
    void write(const float* frames, size_t count) override;
    void setPaused(bool paused) override;
    // Nothing is held; the device takes the next frames at once, as one whose
    // buffer was just dropped would.
    void flush() override;
    uint64_t latencyFrames() override { return 0; }
    bool buffers() const override { return false; }
    bool failed() override { return false; }
    void interrupt() override;

    // Test seam (not exported): every block the no-sound device outputs is
    // handed to the tap, on the output thread, with its frame and channel
    // counts. An empty function removes the tap.
    using Tap = std::function<void(const float* frames, size_t count, unsigned channels)>;
    static void SetTestTap(Tap tap);

private:
    const unsigned m_channels;
    const size_t m_periodFrames;
    const std::chrono::nanoseconds m_period;
    Mutex m_mutex;
    ConditionVariable m_condition;
    bool m_paused GUARDED_BY(m_mutex) = false;
    bool m_interrupted GUARDED_BY(m_mutex) = false;
    std::chrono::steady_clock::time_point m_next; // output thread only
    bool m_clockStarted GUARDED_BY(m_mutex) = false; // set by the output thread, cleared by a flush
};
