#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Records one sink's monitor of a test's PulseAudio server as float samples,
// on a thread of its own, from construction until stop(). Several may record
// at once, so a test can hear where a sound went and where it did not.
class PulseRecorder {
public:
    // `server` is a PULSE_SERVER address ("unix:/path/to/socket").
    PulseRecorder(const std::string& server, const std::string& sink, unsigned rate, unsigned channels);
    ~PulseRecorder();
    PulseRecorder(const PulseRecorder&) = delete;
    PulseRecorder& operator=(const PulseRecorder&) = delete;

    // False when the record stream could not be made.
    bool recording() const { return m_ok; }

    // Waits (up to `timeout`) until the newest `samples` samples are a sound
    // without a gap: no run of kGap samples at or below kLoud among them (a
    // tone crosses zero far quicker). False when that did not come.
    bool waitForTone(size_t samples, std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // Samples recorded so far.
    size_t recorded();
    // Waits (up to `timeout`) until `samples` samples have been recorded.
    bool waitForSamples(size_t samples, std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // A copy of what has been recorded so far; the recording goes on.
    std::vector<float> samples();

    // Ends the recording; everything recorded.
    std::vector<float> stop();

    // Above any noise of a silent null sink, well below the test tones.
    static constexpr float kLoud = 0.05f;
    static constexpr size_t kGap = 32;
    static size_t LoudSamples(const std::vector<float>& samples);

private:
    bool m_ok = false;
    std::thread m_thread;
    std::atomic<bool> m_running {false};
    std::mutex m_mutex;
    std::condition_variable m_arrived;
    std::vector<float> m_samples; // guarded by m_mutex
    size_t m_quietRun = 0; // guarded by m_mutex
    size_t m_toneRun = 0; // samples since the last gap; guarded by m_mutex
};
