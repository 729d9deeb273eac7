// The player's output devices against a private PulseAudio server with two
// null sinks: the host's choice of sink, the system default's changes, and a
// sink that goes away while it plays. Each sink's monitor is recorded to
// hear where the sound went.
//
// The player is a process-wide singleton that is never destroyed: each case
// runs in a process of its own (as CTest runs them); the binary run whole
// does not pass.

#include "core/Settings.h"
#include "player/Mixer.h"
#include "streams/CachingAudioStream.h"
#include "tests/player/PlaybackTestSupport.h"
#include "tests/support/PulseFixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

namespace {

constexpr int kRate = 44100;

struct DeviceReports {
    static void Record(void* context, const std::string& name, const std::string& detail)
    {
        auto* self = static_cast<DeviceReports*>(context);
        std::lock_guard<std::mutex> guard(self->mutex);
        self->names.push_back(name + "|" + detail);
    }
    std::vector<std::string> seen()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return names;
    }
    std::mutex mutex;
    std::vector<std::string> names;
};

// RMS of the last `frames` frames of a stereo recording.
double TailRms(const std::vector<float>& samples, size_t frames)
{
    const size_t count = std::min(samples.size(), frames * 2);
    double sum = 0.0;
    for (size_t i = samples.size() - count; i < samples.size(); ++i)
        sum += double(samples[i]) * double(samples[i]);
    return count ? std::sqrt(sum / double(count)) : 0.0;
}

class PlayerDevicesPulse : public PlaybackTest {
protected:
    void SetUp() override
    {
        PlaybackTest::SetUp();
        // Points this process at the private server, before the player exists.
        ASSERT_TRUE(m_pulse.start({"test_sink", "second"})) << "pulseaudio did not start";
    }
    void TearDown() override
    {
        player().setAudioDeviceChangeCallback(nullptr, nullptr);
        PlaybackTest::TearDown();
    }

    std::unique_ptr<PulseRecorder> record(const std::string& sink) { return m_pulse.record(sink, kRate, 2); }

    void playAndWaitFor(const std::string& sink)
    {
        auto recorder = record(sink);
        ASSERT_TRUE(recorder->recording());
        player().enqueue(rampItem("ramp", 8.0), false);
        ASSERT_TRUE(recorder->waitForTone(kRate / 5 * 2)) << "nothing reached " << sink;
    }

    PulseFixture m_pulse;
    DeviceReports m_reports;
};

TEST_F(PlayerDevicesPulse, ChoosingASinkByItsUidMovesTheSoundThereAndReportsItsNameOnce)
{
    player().setAudioDeviceChangeCallback(&DeviceReports::Record, &m_reports);
    EXPECT_EQ(m_reports.seen(), (std::vector<std::string> {"test_sink|"})) << "the default, at once";
    playAndWaitFor("test_sink");

    auto second = record("second");
    player().setAudioDevice("second");
    EXPECT_TRUE(second->waitForTone(kRate / 5 * 2)) << "the sound did not move";
    EXPECT_EQ(m_reports.seen(), (std::vector<std::string> {"test_sink|", "second|"}));
    auto first = record("test_sink");
    ASSERT_TRUE(first->waitForSamples(kRate / 2 * 2));
    EXPECT_LT(TailRms(first->stop(), kRate / 4), 0.01) << "still sounding on the old sink";

    player().setAudioDevice("second");
    EXPECT_EQ(m_reports.seen().size(), 2u) << "the same device, the same name: no report";
}

TEST_F(PlayerDevicesPulse, WithoutAChosenSinkTheSoundFollowsTheSystemDefault)
{
    player().setAudioDeviceChangeCallback(&DeviceReports::Record, &m_reports);
    playAndWaitFor("test_sink");
    auto second = record("second");
    ASSERT_EQ(m_pulse.pactl("set-default-sink second"), 0);
    ASSERT_TRUE(WaitUntil([&] { return m_reports.seen().size() == 2; }));
    EXPECT_EQ(m_reports.seen().back(), "second|");
    EXPECT_TRUE(second->waitForTone(kRate / 5 * 2)) << "the sound stayed on the old default";
}

TEST_F(PlayerDevicesPulse, AChosenSinkStaysWhenTheSystemDefaultChanges)
{
    player().setAudioDevice("test_sink");
    player().setAudioDeviceChangeCallback(&DeviceReports::Record, &m_reports);
    playAndWaitFor("test_sink");
    LogCapture::Clear();
    ASSERT_EQ(m_pulse.pactl("set-default-sink second"), 0);
    ASSERT_TRUE(LogCapture::WaitFor("BASS: Default audio device changed."));
    auto first = record("test_sink");
    EXPECT_TRUE(first->waitForTone(kRate / 5 * 2));
    EXPECT_EQ(m_reports.seen(), (std::vector<std::string> {"test_sink|"})) << "nothing reported";
    EXPECT_FALSE(LogCapture::Contains("BASS: Resetting device"));
}

// The chosen sink goes away while it plays: the device failure reaches the
// player, which rebuilds the output on the sink that is left and goes on
// where the listener was. (Where the old sink stopped is taken from the
// output's own position, which leaves out what it still holds: a null sink
// plays out in blocks of its whole latency, so its monitor cannot tell what
// was heard last.)
TEST_F(PlayerDevicesPulse, ASinkThatGoesAwayHandsThePlaybackToTheOneLeftAtTheSamePlace)
{
    player().setAudioDevice("second");
    playAndWaitFor("second");
    auto left = record("test_sink");
    ASSERT_TRUE(WaitUntil([&] { return player().currentStream()->position() > 1.0; }));
    const int module = m_pulse.moduleOfSink("second");
    ASSERT_GE(module, 0);
    // Where the listener is: the item time of the mixer's output position,
    // which leaves out what the output still holds.
    const double stoppedAt = HeardPosition(player());
    const auto readAt = std::chrono::steady_clock::now();
    ASSERT_EQ(m_pulse.pactl("unload-module " + std::to_string(module)), 0);
    // The old sink played on until the server took it away, which is done
    // when pactl returns: on a loaded machine that can be a good part of a
    // second after the position was read.
    const double playedOn = std::chrono::duration<double>(std::chrono::steady_clock::now() - readAt).count();
    ASSERT_TRUE(LogCapture::WaitFor("BASS: Device died a painful death."));
    ASSERT_TRUE(left->waitForTone(kRate / 5 * 2)) << "the sound did not come back";
    EXPECT_TRUE(WaitUntil([&] { return player().state() == "playing"; }));

    const std::vector<float> after = left->stop();
    // Whole periods of the 441 Hz tone (100 frames each), so the level does
    // not depend on the phase. A fresh output may start with gaps, which delay
    // the sound without skipping any: the level is taken on the first 20
    // periods that sound without a break, and the periods that sounded before
    // them are counted back.
    const size_t period = 100;
    auto sounds = [&](size_t frame) {
        float peak = 0.0f;
        for (size_t i = frame * 2; i < (frame + period) * 2 && i < after.size(); ++i)
            peak = std::max(peak, std::fabs(after[i]));
        return peak >= PulseRecorder::kLoud;
    };
    size_t frame = 0;
    while ((frame + period) * 2 <= after.size() && !sounds(frame))
        ++frame;
    size_t soundedBefore = 0;
    size_t run = 0;
    size_t windowStart = frame;
    for (; (frame + period) * 2 <= after.size() && run < 20; frame += period) {
        if (sounds(frame)) {
            if (run++ == 0)
                windowStart = frame;
        } else {
            soundedBefore += run;
            run = 0;
        }
    }
    ASSERT_EQ(run, 20u) << "no steady sound after the move";
    const size_t window = 20 * period;
    const std::vector<float> steady(after.begin() + std::ptrdiff_t(windowStart * 2),
        after.begin() + std::ptrdiff_t((windowStart + window) * 2));
    const double resumedAt = RampTimeOfLevel(TailRms(steady, window)) - double(window) / 2.0 / kRate
        - double(soundedBefore * period) / kRate;
    // Where a dead sink stopped is known only to within the server's timing
    // updates, which a loaded machine delays: playing a short stretch again
    // is the safe side, and skipping ahead loses sound.
    EXPECT_GT(resumedAt, stoppedAt - 0.2)
        << "stopped at " << stoppedAt << " s, resumed at " << resumedAt << " s: played again too much";
    EXPECT_LT(resumedAt, stoppedAt + playedOn + 0.1)
        << "stopped at " << stoppedAt << " s (then played on for " << playedOn << " s), resumed at "
        << resumedAt << " s: skipped ahead";
}

} // namespace
