#pragma once

#include "core/Mutex.h"
#include "platform/audio/OutputSink.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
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
// Silence that the mixer made while no source took part (an idle output) is
// never heard ahead of the next sound: when a source sounds again, the idle
// frames still buffered are dropped, and so is what the device holds if it
// is only such silence. The mixer's count forgets the dropped frames, so its
// heard position stays true. A sink that holds frames of its own is only
// padded with silence when it would otherwise run dry, so nothing it holds
// is ever queued behind a long stretch of padding.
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
    // Frames mixed and not yet heard (buffer plus device latency). With
    // `count`, also reads the mixer's count of rendered frames at the same
    // moment (dropped idle silence changes both together).
    uint64_t queuedFrames(const std::function<uint64_t()>& count = nullptr, uint64_t* counted = nullptr);
    // Frames of mixed sound (not idle silence) buffered and not yet heard.
    uint64_t heldSoundFrames();
    // A source may sound now: pull the mixer at once, not a period later.
    void pullSoon();
    // The `count` frames heard most recently (older ones first); false while
    // fewer have been played.
    bool recentFrames(float* out, size_t count);

private:
    void updateThread();
    void outputThread();
    // Before a write of `frames` (the device's room) by an output primed
    // after the flush `primedSerial`, the device holding `held` frames: true
    // to write now, with `frames` cut to
    // what the mixer has delivered while the device still holds enough;
    // false to look again (after a bounded wait for the mixer, or at once
    // after a flush).
    bool fillOrWait(size_t& frames, uint64_t primedSerial, uint64_t held);
    bool runningLocked() const REQUIRES(m_mutex)
    {
        m_mutex.assertHeld();
        return !m_stop && !m_channelPaused && !m_devicePaused;
    }

    // The room the update thread may fill.
    size_t roomLocked() const REQUIRES(m_mutex)
    {
        m_mutex.assertHeld();
        return m_capacity - std::min(m_capacity, m_fill + m_reserved);
    }

    // Whether the update thread may pull a chunk now. A full buffer of idle
    // silence is no reason to wait when a source may sound: what it mixes
    // takes that silence's place.
    bool mayPullLocked() const REQUIRES(m_mutex)
    {
        m_mutex.assertHeld();
        return roomLocked() >= m_chunkFrames || (m_pullSoon && m_idleTail == m_fill);
    }

    const std::weak_ptr<MixerStream> m_mixer;
    const std::unique_ptr<OutputSink> m_sink;
    const unsigned m_rate;
    const unsigned m_channels;
    const size_t m_capacity; // frames of the playback buffer
    const unsigned m_updatePeriodMs;
    const size_t m_chunkFrames; // what the update thread pulls at a time

    Mutex m_mutex;
    ConditionVariable m_wake;
    std::vector<float> m_ring GUARDED_BY(m_mutex);
    size_t m_readFrame GUARDED_BY(m_mutex) = 0;
    size_t m_fill GUARDED_BY(m_mutex) = 0; // frames buffered
    // Frames mixed before a flush are dropped.
    uint64_t m_flushSerial GUARDED_BY(m_mutex) = 0;
    // The newest buffered frames that are idle silence.
    size_t m_idleTail GUARDED_BY(m_mutex) = 0;
    bool m_pullSoon GUARDED_BY(m_mutex) = false;
    // Room of dropped idle silence kept from the update thread until as many
    // frames have been heard (so the sources' pace stays as it was).
    size_t m_reserved GUARDED_BY(m_mutex) = 0;
    size_t m_reservedFor GUARDED_BY(m_mutex) = 0;
    bool m_dropIdleHeld GUARDED_BY(m_mutex) = false; // the device's idle silence may go
    // Frames written to the sink since it was last emptied, and that count
    // when the last of them that was sound was written.
    uint64_t m_written GUARDED_BY(m_mutex) = 0;
    uint64_t m_soundWritten GUARDED_BY(m_mutex) = 0;
    bool m_soundSinceFlush GUARDED_BY(m_mutex) = false;
    bool m_stop GUARDED_BY(m_mutex) = false;
    bool m_channelPaused GUARDED_BY(m_mutex) = false;
    bool m_devicePaused GUARDED_BY(m_mutex) = false;

    Mutex m_writeMutex;

    Mutex m_historyMutex;
    std::vector<float> m_history GUARDED_BY(m_historyMutex); // a ring of played frames
    size_t m_historyWrite GUARDED_BY(m_historyMutex) = 0;
    size_t m_historyFill GUARDED_BY(m_historyMutex) = 0;

    std::thread m_update;
    std::thread m_output;
};
