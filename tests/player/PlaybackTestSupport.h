#pragma once

#include "core/ThreadPool.h"
#include "media/MediaItem.h"
#include "media/MediaPart.h"
#include "media/MediaSource.h"
#include "network/NetworkConnection.h"
#include "player/AudioPlayer.h"
#include "player/Mixer.h"
#include "player/PlayerState.h"
#include "streams/CachingAudioStream.h"
#include "tests/player/PlayerTestSupport.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/LoopbackHttpServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// One state report as the host receives it, and when.
struct StateReport : PlayerState {
    std::chrono::steady_clock::time_point at;
};

// The host's state callback: keeps every report, in order.
class StateRecorder {
public:
    static void Callback(void* context, const std::string& identifier, const std::string& state, double time,
        double duration, double volume, double buffered, double rate, bool dynamicBoost,
        bool silenceCompression, bool transcoding, const std::string& container, const std::string& codec,
        int bitrate, bool looping)
    {
        auto* self = static_cast<StateRecorder*>(context);
        std::lock_guard<std::mutex> guard(self->m_mutex);
        self->m_reports.push_back(
            {identifier, state, time, duration, volume, buffered, rate, dynamicBoost, silenceCompression,
                transcoding, container, codec, bitrate, looping, std::chrono::steady_clock::now()});
        self->m_changed.notify_all();
    }

    std::vector<StateReport> reports()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_reports;
    }
    void clear()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_reports.clear();
    }
    // Waits (bounded) for a report that satisfies `match`; true when one came.
    bool waitFor(const std::function<bool(const StateReport&)>& match, int ms = 15000)
    {
        std::unique_lock<std::mutex> guard(m_mutex);
        return m_changed.wait_for(guard, std::chrono::milliseconds(ms), [&] {
            for (const auto& report : m_reports)
                if (match(report))
                    return true;
            return false;
        });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<StateReport> m_reports;
};

// Waits (bounded) until every worker-pool job queued before the call has run:
// one job per worker is queued now, and they all meet only once each worker
// is free of what came before them. The jobs' state outlives a test that gave
// up waiting.
inline bool DrainWorkerPool(int ms = 10000)
{
    struct Meeting {
        std::mutex mutex;
        std::condition_variable all;
        size_t arrived = 0;
    };
    auto meeting = std::make_shared<Meeting>();
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (size_t i = 0; i < ThreadPool::kThreadCount; ++i)
        ThreadPool::Get().pool().push_task([meeting, until] {
            std::unique_lock<std::mutex> lock(meeting->mutex);
            ++meeting->arrived;
            meeting->all.notify_all();
            meeting->all.wait_until(
                lock, until, [&] { return meeting->arrived == ThreadPool::kThreadCount; });
        });
    std::unique_lock<std::mutex> lock(meeting->mutex);
    return meeting->all.wait_until(lock, until, [&] { return meeting->arrived == ThreadPool::kThreadCount; });
}

// Waits (bounded) until `done` holds.
inline bool WaitUntil(const std::function<bool()>& done, int ms = 15000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A player test with items on local files and on the loopback server, output
// to device 0 through its capture.
class PlaybackTest : public PlayerProcessTest {
protected:
    void SetUp() override
    {
        PlayerProcessTest::SetUp();
        m_root = m_cache.string() + "/media";
        std::filesystem::create_directories(m_root);
    }

    void TearDown() override
    {
        // The recorder goes with the test: the player, which outlives it,
        // forgets it, and a report in progress ends first (disabling waits
        // for it).
        AudioPlayer::Get().setStateChangeCallback(nullptr, nullptr);
        AudioPlayer::Get().disableStateChanges();
        PlayerProcessTest::TearDown();
    }

    AudioPlayer& player() { return AudioPlayer::Get(); }

    std::shared_ptr<MediaItem> makeItem(const std::string& id, const std::shared_ptr<MediaPart>& part,
        int durationMs, const std::string& source = "server://test")
    {
        auto mediaSource = std::make_shared<MediaSource>(source, "", "1.0",
            std::vector<std::shared_ptr<NetworkConnection>> {
                std::make_shared<NetworkConnection>(m_server.url(), true, false)});
        auto item = std::make_shared<MediaItem>(mediaSource, std::vector<std::shared_ptr<MediaPart>> {part},
            id, "/key/" + id, "rk-" + id, 0, -1, 0);
        item->duration = durationMs;
        item->gain = std::numeric_limits<float>::quiet_NaN();
        return item;
    }

    // A local 441 Hz tone whose level rises steadily, as an item, so that the
    // level heard tells the position in it: 0.1 at 0 s, rising by 0.08 per
    // second.
    std::shared_ptr<MediaItem> rampItem(const std::string& id, double seconds, int rate = 44100)
    {
        const std::string path = m_root + "/" + id + ".wav";
        const int frames = int(seconds * rate);
        std::vector<float> samples = AudioFixtures::Sine(rate, 2, frames, 441.0, 1.0);
        for (int f = 0; f < frames; ++f)
            for (int c = 0; c < 2; ++c)
                samples[size_t(f) * 2 + size_t(c)]
                    *= float(kRampLevelStart + kRampLevelSlope * f / double(rate));
        AudioFixtures::WriteWav(path, samples, rate, 2, 32);
        auto part = std::make_shared<MediaPart>("file://" + path, 1411, "wav", "pcm", rate, 2, false);
        return makeItem(id, part, int(seconds * 1000));
    }
    // The time in a rampItem that a level heard (its RMS) stands for.
    static double RampTimeOfLevel(double rms)
    {
        return (rms * std::sqrt(2.0) - kRampLevelStart) / kRampLevelSlope;
    }
    static constexpr double kRampLevelStart = 0.1;
    static constexpr double kRampLevelSlope = 0.08;

    // A local float WAVE of counting frames, as an item.
    std::shared_ptr<MediaItem> countingItem(
        const std::string& id, int firstFrame, int frames, int rate = 44100, int chans = 2)
    {
        const std::string path = m_root + "/" + id + ".wav";
        AudioFixtures::WriteWav(path, AudioFixtures::Counting(firstFrame, frames, chans), rate, chans, 32);
        auto part = std::make_shared<MediaPart>("file://" + path, 1411, "wav", "pcm", rate, chans, false);
        return makeItem(id, part, int(int64_t(frames) * 1000 / rate));
    }

    // A local file of the fixture signal as an item.
    std::shared_ptr<MediaItem> fileItem(const std::string& id, const std::string& path,
        const std::string& container, const std::string& codec, int rate, int chans, int durationMs)
    {
        auto part = std::make_shared<MediaPart>("file://" + path, 900, container, codec, rate, chans, false);
        return makeItem(id, part, durationMs);
    }

    // An item streamed from the loopback server at `path`.
    std::shared_ptr<MediaItem> serverItem(const std::string& id, const std::string& path,
        const std::string& container, const std::string& codec, int rate, int chans, int durationMs,
        int bitrate = 128)
    {
        auto part = std::make_shared<MediaPart>(path, bitrate, container, codec, rate, chans, false);
        return makeItem(id, part, durationMs);
    }

    void recordStates() { player().setStateChangeCallback(&StateRecorder::Callback, &m_states); }

    LoopbackHttpServer m_server;
    NoSoundCapture m_capture;
    StateRecorder m_states;
    std::string m_root;
};

// The item time the listener is at: the mixer's output position (which
// leaves out what the output still holds) in the current item's time.
inline double HeardPosition(AudioPlayer& player)
{
    const auto stream = player.currentStream();
    const HSTREAM mixer = player.getMixer()->getStream();
    if (!stream || stream->getMixerStartOffset() < 0.0)
        return -1.0;
    return BASS_ChannelBytes2Seconds(mixer, player.getMixer()->getPosition()) - stream->getMixerStartOffset()
        + stream->getMixerStreamOffset();
}

// The first index at which `needle` occurs in `haystack` (samples compared
// exactly), or -1.
inline long FindSamples(const std::vector<float>& haystack, const std::vector<float>& needle, size_t from = 0)
{
    if (needle.empty() || haystack.size() < needle.size())
        return -1;
    for (size_t i = from; i + needle.size() <= haystack.size(); ++i) {
        if (haystack[i] != needle[0])
            continue;
        bool same = true;
        for (size_t j = 1; j < needle.size() && same; ++j)
            same = haystack[i + j] == needle[j];
        if (same)
            return long(i);
    }
    return -1;
}
