#pragma once

#include "platform/audio/NoSoundSink.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

// What device 0 outputs, through the layer's test seam.
class NoSoundCapture {
public:
    NoSoundCapture()
    {
        NoSoundSink::SetTestTap([this](const float* frames, size_t count, unsigned channels) {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_channels = channels;
            m_samples.insert(m_samples.end(), frames, frames + count * channels);
            m_condition.notify_all();
        });
    }
    ~NoSoundCapture() { NoSoundSink::SetTestTap({}); }

    // Waits (up to 10 s) until `frames` more frames came out than at the last
    // clear(); a copy of everything since then.
    std::vector<float> waitFor(size_t frames)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_condition.wait_for(lock, std::chrono::seconds(10),
            [&] { return m_channels > 0 && m_samples.size() >= frames * m_channels; });
        return m_samples;
    }
    // Waits (up to 10 s) until the newest `frames` frames all hold `value`
    // (a fade has come to its end); a copy of everything since the last clear().
    std::vector<float> waitForLevel(float value, size_t frames)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_condition.wait_for(lock, std::chrono::seconds(10), [&] {
            const size_t n = frames * m_channels;
            if (m_channels == 0 || m_samples.size() < n)
                return false;
            for (size_t i = m_samples.size() - n; i < m_samples.size(); ++i)
                if (m_samples[i] != value)
                    return false;
            return true;
        });
        return m_samples;
    }
    std::vector<float> waitForSilence(size_t frames) { return waitForLevel(0.0f, frames); }
    void clear()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_samples.clear();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_condition;
    std::vector<float> m_samples;
    unsigned m_channels = 0;
};
