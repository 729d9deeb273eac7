#pragma once

#include "core/Logger.h"
#include "platform/audio/NoSoundSink.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

// Collects the engine's log lines (from any thread) while it exists.
class LogLines {
public:
    LogLines()
    {
        {
            std::lock_guard<std::mutex> guard(Mutex());
            Lines().clear();
        }
        Logger::Get().setCallback(&LogLines::Collect);
    }
    ~LogLines() { Logger::Get().setCallback(nullptr); }

    // The number of lines that contain `text`.
    static size_t count(const std::string& text)
    {
        std::lock_guard<std::mutex> guard(Mutex());
        size_t n = 0;
        for (const std::string& line : Lines())
            n += line.find(text) != std::string::npos ? 1 : 0;
        return n;
    }
    static bool contains(const std::string& text) { return count(text) > 0; }
    static void clear()
    {
        std::lock_guard<std::mutex> guard(Mutex());
        Lines().clear();
    }
    static std::vector<std::string> all()
    {
        std::lock_guard<std::mutex> guard(Mutex());
        return Lines();
    }

private:
    static std::mutex& Mutex()
    {
        static std::mutex mutex;
        return mutex;
    }
    static std::vector<std::string>& Lines()
    {
        static std::vector<std::string> lines;
        return lines;
    }
    static void Collect(LogLevel, const std::string& message)
    {
        std::lock_guard<std::mutex> guard(Mutex());
        Lines().push_back(message);
    }
};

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

// Keeps the process away from any sound server, so device 0 is the only one.
inline void UseNoSoundServer()
{
    setenv("PULSE_SERVER", "unix:/nonexistent/tavrin-test-pulse.sock", 1);
}
