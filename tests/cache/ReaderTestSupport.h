#pragma once

#include "cache/CachingFileReader.h"
#include "core/Logger.h"
#include "media/MediaPart.h"
#include "network/ConnectionTester.h"
#include "network/NetworkConnection.h"
#include "network/NetworkRequest.h"
#include "tests/cache/CacheTestSupport.h"
#include "tests/support/LogCapture.h"
#include "tests/support/LoopbackHttpServer.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Records what a reader reports.
class RecordingObserver : public CachingFileReaderObserver {
public:
    bool onBufferingEnabled() override { return bufferingEnabled; }
    void onBuffering(bool buffering) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        bufferingEvents.push_back(buffering);
        m_changed.notify_all();
    }
    void onCachingComplete(const std::string& key) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        completed.push_back(key);
        m_changed.notify_all();
    }
    void onCachingErrored(const std::string& key) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        errored.push_back(key);
        m_changed.notify_all();
    }
    template <typename Predicate> bool waitUntil(Predicate done, int ms = 20000)
    {
        std::unique_lock<std::mutex> guard(m_mutex);
        return m_changed.wait_for(guard, std::chrono::milliseconds(ms), [&] { return done(*this); });
    }
    size_t completedCount()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return completed.size();
    }
    size_t erroredCount()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return errored.size();
    }

    bool bufferingEnabled = true;
    std::vector<bool> bufferingEvents;
    std::vector<std::string> completed;
    std::vector<std::string> errored;

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
};

class RecordingStream : public CachingFileReaderStream {
public:
    void setErrored() override { ++errors; }
    std::atomic<int> errors {0};
};

// Short waits everywhere, so recoveries take milliseconds.
inline void UseShortTimings()
{
    CachingFileReader::SetTimings({20, 5, 10});
    ConnectionTester::Timings tester;
    tester.retryDelayMs = 20;
    tester.relayDelayMs = 20;
    tester.connectTimeoutSeconds = 5;
    tester.lowSpeedTimeSeconds = 5;
    tester.attempts = 3;
    ConnectionTester::SetTimings(tester);
}

inline std::shared_ptr<MediaPart> ServerPart(
    const std::string& path, int bitrate = 320, const std::string& container = "mp3")
{
    return std::make_shared<MediaPart>(path, bitrate, container, "mp3", 44100, 2, false);
}

inline std::vector<std::shared_ptr<NetworkConnection>> Connections(const LoopbackHttpServer& server)
{
    return {std::make_shared<NetworkConnection>(server.url(), true, false)};
}

// Waits (bounded) until a read of the reader is blocked waiting for data.
inline bool WaitUntilReadBlocks(const CachingFileReader& reader, int ms = 10000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (reader.waitingReads() == 0) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Reads exactly n bytes (fewer only at the end); the reader may deliver less per call.
inline std::string ReadExactly(CachingFileReader& reader, size_t n)
{
    std::string out;
    std::vector<char> buffer(n);
    while (out.size() < n) {
        int64_t got = reader.read(n - out.size(), buffer.data());
        if (got <= 0)
            break;
        out.append(buffer.data(), size_t(got));
    }
    return out;
}
