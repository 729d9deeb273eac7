// The player's device, route and network handling on device 0 (no sound
// server): device failures, routes, exclusive mode, the network type and the
// network cost.
//
// The player is a process-wide singleton that is never destroyed: each case
// runs in a process of its own (as CTest runs them); the binary run whole
// does not pass.

#include "core/Settings.h"
#include "network/NetworkRequest.h"
#include "platform/audio/NetworkPathMonitor.h"
#include "player/AudioDeviceManager.h"
#include "player/Mixer.h"
#include "streams/CachingAudioStream.h"
#include "tests/player/PlaybackTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <utility>

namespace {

class PlayerDevices : public PlaybackTest {
protected:
    void playCounting(double seconds)
    {
        player().enqueue(countingItem("a", 0, int(seconds * 44100)), false);
        ASSERT_TRUE(WaitUntil(
            [&] { return player().currentStream() && player().currentStream()->position() > 0.2; }));
    }
};

// Where the output went on after the device failed, in item time: the first
// frame of the last unbroken run of counting frames the device gave out
// (silence left out), or -1 when there was none.
double ResumedAt(const std::vector<float>& samples)
{
    long first = -1;
    long last = -1;
    for (size_t i = 0; i + 1 < samples.size(); i += 2) {
        if (samples[i] == 0.0f)
            continue;
        const long frame = std::lround(samples[i] * 65536.0f) - 1;
        if (frame != last + 1)
            first = frame;
        last = frame;
    }
    return first < 0 ? -1.0 : first / 44100.0;
}

// The library's device-failure procedure only posts; on the pool the player
// marks the output for a rebuild, and what played goes on where it was: on an
// item that played from its start, and after a seek further on.
TEST_F(PlayerDevices, ADeviceFailureRebuildsTheOutputAndPlaybackGoesOn)
{
    recordStates();
    playCounting(8.0);
    const auto failAndResume = [&](double from) {
        SCOPED_TRACE(testing::Message() << "failed after " << from << " s");
        ASSERT_TRUE(WaitUntil([&] { return HeardPosition(player()) > from; }));
        const double before = HeardPosition(player());
        const auto failedAt = std::chrono::steady_clock::now();
        LogCapture::Clear();
        m_capture.clear();
        AudioPlayer::OnDeviceFailure(0, 0, 0, &player());
        ASSERT_TRUE(LogCapture::WaitFor("BASS: Device died a painful death."));
        ASSERT_TRUE(LogCapture::WaitFor("BASS: Resetting device (soft: 0, force: 1, initialized: 1)."));
        ASSERT_TRUE(LogCapture::WaitFor("BASS: Resuming audio output (started: "));
        // Until the stream comes to life on the new output its mixer offsets
        // still count from the old one, so there is no heard position to read.
        ASSERT_TRUE(LogCapture::WaitFor("BASS: Stream a sprang to life at mixer time "));
        ASSERT_TRUE(
            WaitUntil([&] { return player().state() == "playing" && HeardPosition(player()) >= 0.0; }));
        const double after = HeardPosition(player());
        const double elapsed
            = std::chrono::duration<double>(std::chrono::steady_clock::now() - failedAt).count();
        // The listener goes on from where the output had got to: neither from
        // the start, nor further on than the time that passed.
        EXPECT_GT(after, before - 0.1) << "started over";
        // (The item time of a new output counts from its first read, a chunk late.)
        EXPECT_LE(after - before, elapsed + 0.25) << "skipped ahead";
        ASSERT_TRUE(WaitUntil([&] { return player().currentStream()->position() > after + 0.3; })) << "stuck";
        // And so it sounds: the new output's first frame is where the old one was.
        const double resumed = ResumedAt(m_capture.waitFor(44100 / 5));
        EXPECT_GT(resumed, before - 0.1) << "heard from earlier on";
        EXPECT_LE(resumed - before, elapsed + 0.25) << "a piece was never heard";
    };
    failAndResume(1.0);
    player().actuallySeekTime(4000, true);
    failAndResume(4.2);
}

TEST_F(PlayerDevices, ADeviceFailureWhilePausedWaitsForTheResume)
{
    playCounting(6.0);
    player().pause(true);
    AudioPlayer::OnDeviceFailure(0, 0, 0, &player());
    ASSERT_TRUE(LogCapture::WaitFor("BASS: Device died a painful death."));
    ASSERT_TRUE(DrainWorkerPool()) << "the failure's job did not end";
    EXPECT_FALSE(LogCapture::Contains("force: 1"));
    LogCapture::Clear();
    EXPECT_TRUE(player().play());
    // The wake finds the output marked for a rebuild from scratch.
    EXPECT_TRUE(LogCapture::Contains("BASS: Resetting device (soft: 0, force: 1, initialized: 1)."));
    ASSERT_TRUE(WaitUntil([&] { return player().state() == "playing"; }));
}

// Which route changes renew the renderer; a renewal rebuilds the output and
// keeps the position.
TEST_F(PlayerDevices, RouteChangesRenewTheRendererByTheirRules)
{
    playCounting(8.0);
    struct Step {
        const char* name;
        const char* type;
        bool renews;
    };
    const Step steps[] = {
        {"Speakers", "Speaker", false}, {"Headset", "JACK", true}, // JACK after something else
        {"Other jack", "JACK", false}, // JACK after JACK, whatever the names
        {"TV", "DLNA", true}, // into DLNA
        {"TV", "DLNA", false}, // the same DLNA renderer
        {"Other TV", "DLNA", true}, // another DLNA renderer
        {"Speakers", "Speaker", true}, // out of DLNA
    };
    for (const Step& step : steps) {
        LogCapture::Clear();
        const double before = player().currentStream()->position();
        player().setAudioRoute(step.name, step.type, {});
        EXPECT_TRUE(LogCapture::Contains(std::string("BASS: Audio route changed to ") + step.name));
        EXPECT_EQ(LogCapture::Contains("BASS: Switching to audio renderer bass for route "), step.renews)
            << step.name << " (" << step.type << ")";
        if (step.renews) {
            EXPECT_TRUE(LogCapture::Contains("BASS: Asking to seek stream a to ")) << "the position is kept";
            EXPECT_NEAR(player().currentStream()->position(), before, 0.7);
        }
    }
    EXPECT_EQ(player().getRenderer()->name(), "bass");
    ASSERT_TRUE(WaitUntil([&] { return player().state() == "playing"; }));
}

TEST_F(PlayerDevices, ExclusiveModeIsStoredAndReadByIdling)
{
    player().setAudioExclusiveMode(true);
    EXPECT_TRUE(player().getSettings()->exclusiveMode.load());
    EXPECT_FALSE(LogCapture::Contains("BASS: Exclusive mode")) << "no decode-only device manager here";
    player().enqueue(countingItem("a", 0, 4410), false);
    ASSERT_TRUE(LogCapture::WaitFor("BASS: Stream a ended (dying: 0)."));
    ASSERT_TRUE(LogCapture::WaitFor("BASS: Pausing audio output (after delay: 1)", 6000));
    // Waking a quiescent output in exclusive mode forces the rebuild.
    LogCapture::Clear();
    player().enqueue(countingItem("b", 0, 4410), false);
    ASSERT_TRUE(LogCapture::WaitFor("BASS: Resuming audio output"));
    EXPECT_TRUE(LogCapture::Contains("BASS: Resetting device (soft: 0, force: 1, initialized: 1)."));
}

TEST_F(PlayerDevices, TheSameNetworkTypeTwiceChangesNothingTheSecondTime)
{
    playCounting(3.0);
    player().onNetworkSwitch(NetworkType::Cellular);
    player().onNetworkSwitch(NetworkType::Cellular);
    EXPECT_EQ(LogCapture::Count("BASS: Network switched to 1."), 1u);
    EXPECT_EQ(player().getSettings()->networkType.load(), NetworkType::Cellular);
    EXPECT_EQ(NetworkRequest::networkType.load(), 1);
    player().onNetworkSwitch(NetworkType(3));
    EXPECT_EQ(LogCapture::Count("BASS: Network switched to 3."), 1u);
}

// Each path update reports twice: the constrained flag first (with the old
// expensive flag), then both new.
TEST_F(PlayerDevices, TheNetworkCostComesInPairsFromThePathMonitor)
{
    struct Cost {
        static void Record(void* context, bool constrained, bool expensive)
        {
            auto* self = static_cast<Cost*>(context);
            std::lock_guard<std::mutex> guard(self->mutex);
            self->seen.emplace_back(constrained, expensive);
        }
        std::vector<std::pair<bool, bool>> reports()
        {
            std::lock_guard<std::mutex> guard(mutex);
            return seen;
        }
        std::mutex mutex;
        std::vector<std::pair<bool, bool>> seen;
    };
    static Cost cost; // the monitor's thread may report after the case ends
    player().setNetworkCostChangeCallback(&Cost::Record, &cost);
    ASSERT_EQ(cost.reports(), (std::vector<std::pair<bool, bool>> {{false, false}})) << "at once";
    // The monitor may report the path it starts with first; then a metered
    // path, then an unmetered one.
    auto endsWith = [&](const std::vector<std::pair<bool, bool>>& tail) {
        const auto seen = cost.reports();
        return seen.size() >= tail.size() && std::equal(tail.rbegin(), tail.rend(), seen.rbegin());
    };
    NetworkPathMonitor::Get().injectForTest(true);
    ASSERT_TRUE(WaitUntil([&] { return endsWith({{false, false}, {false, true}}); }));
    NetworkPathMonitor::Get().injectForTest(false);
    ASSERT_TRUE(WaitUntil([&] {
        return endsWith({{false, false}, {false, true}, {false, true}, {false, false}});
    }));
    player().setNetworkCostChangeCallback(nullptr, nullptr);
}

struct DeviceReports {
    static void Record(void* context, const std::string& name, const std::string& detail)
    {
        auto* self = static_cast<DeviceReports*>(context);
        std::lock_guard<std::mutex> guard(self->mutex);
        self->names.push_back(name + "|" + detail);
    }
    std::mutex mutex;
    std::vector<std::string> names;
};

TEST_F(PlayerDevices, WithoutASoundServerThereIsNoDeviceToReport)
{
    DeviceReports reports;
    player().setAudioDeviceChangeCallback(&DeviceReports::Record, &reports);
    player().setAudioDevice("no_such_sink");
    player().setAudioDevice("");
    EXPECT_TRUE(player().getAudioDevices().empty());
    EXPECT_TRUE(reports.names.empty()) << "the no-sound device is never reported";
    player().setAudioDeviceChangeCallback(nullptr, nullptr);
}

// A mixer whose sources cannot be listed when it is rebuilt keeps its
// silent keep-alive source.
TEST_F(PlayerDevices, ARebuildThatCannotListTheSourcesKeepsTheSilentStream)
{
    playCounting(3.0);
    const std::shared_ptr<Mixer>& mixer = player().getMixer();
    ASSERT_TRUE(BASS_StreamFree(mixer->getStream())) << "the old mixer goes behind the player's back";
    player().resetDevice(false, true);
    EXPECT_TRUE(LogCapture::Contains("BASS: Error fetching mixer channels - "));
    EXPECT_TRUE(LogCapture::Contains("BASS: Adding silent stream back to the mixer."));
    EXPECT_EQ(BASS_Mixer_StreamGetChannels(mixer->getStream(), nullptr, 0), 1u);
}

} // namespace
