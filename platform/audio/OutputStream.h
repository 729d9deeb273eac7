#pragma once

#include "core/Mutex.h"
#include "platform/audio/OutputSink.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class MixerStream;

// The output of one playing mixer. Two threads of its own:
// - "Audio Update" keeps the playback buffer (BUFFER ms) filled from the
//   mixer every UPDATEPERIOD ms. Pulling the mixer may block on a source's
//   network read; only this thread waits then.
// - "Audio Output" moves the buffer to the sink as the device asks for
//   frames, applies the mixer's volume at that moment (so fades and pauses are
//   heard at once, not a buffer later; both threads read slides at the moment
//   their block stands for, see RenderClock), keeps the most recent output for the
//   spectrum, and reports stalls (the buffer ran dry: silence is played) and
//   a failed device to the mixer.
// m_mutex guards the buffer and the flags; it is never held while the mixer
// is pulled, the sink is written or a sync runs. The one lock taken inside it
// is the mixer's channel lock, by a flush restarting the mixer's count (never
// the other way round). m_writeMutex makes a flush and the write of a block
// one after the other, so that no block mixed before a flush reaches the
// device after it; m_mutex and the sink's own lock are taken inside it.
class OutputStream {
public:
    OutputStream(const std::shared_ptr<MixerStream>& mixer, std::unique_ptr<OutputSink> sink, unsigned rate,
        unsigned channels, unsigned bufferMs, unsigned updatePeriodMs);
    // Stops and joins both threads.
    ~OutputStream();

    // Ends an output without waiting for it: its threads stop taking and
    // giving frames at once, and a short-lived thread joins them. Stopping
    // must not wait: the caller may be one of those threads (a sync procedure
    // that stops the output), may hold the mixer's gate (freeing the mixer)
    // or a source may block the update thread on the network.
    static void Dispose(std::unique_ptr<OutputStream> output);
    OutputStream(const OutputStream&) = delete;
    OutputStream& operator=(const OutputStream&) = delete;

    // The channel was paused or played; the device was paused or started.
    void setChannelPaused(bool paused);
    void setDevicePaused(bool paused);
    // Drops the buffered frames and what the device holds. `whileEmpty` runs
    // with the buffer emptied and before the update thread can pull again
    // (with m_mutex held, so it must not call back into this output).
    void flush(const std::function<void()>& whileEmpty = nullptr);
    // Frames mixed and not yet heard (buffer plus device latency).
    uint64_t queuedFrames();
    // The `count` frames heard most recently (older ones first); false while
    // fewer have been played.
    bool recentFrames(float* out, size_t count);

private:
    void updateThread();
    void outputThread();
    bool runningLocked() const
    {
        m_mutex.assertHeld();
        return !m_stop && !m_channelPaused && !m_devicePaused;
    }

    const std::weak_ptr<MixerStream> m_mixer;
    const std::unique_ptr<OutputSink> m_sink;
    const unsigned m_rate;
    const unsigned m_channels;
    const size_t m_capacity; // frames of the playback buffer
    const unsigned m_updatePeriodMs;

    Mutex m_mutex;
    std::condition_variable_any m_wake;
    std::vector<float> m_ring; // guarded by m_mutex
    size_t m_readFrame = 0; // guarded by m_mutex
    size_t m_fill = 0; // frames buffered, guarded by m_mutex
    uint64_t m_flushSerial = 0; // guarded by m_mutex; frames mixed before a flush are dropped
    bool m_stop = false; // guarded by m_mutex
    bool m_channelPaused = false;
    bool m_devicePaused = false;

    std::mutex m_writeMutex;

    std::mutex m_historyMutex;
    std::vector<float> m_history; // guarded by m_historyMutex, a ring of played frames
    size_t m_historyWrite = 0;
    size_t m_historyFill = 0;

    std::thread m_update;
    std::thread m_output;
};
