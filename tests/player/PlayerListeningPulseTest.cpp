// What a listener meets on a private PulseAudio server: how soon a new item
// is heard after it is queued on an output that has been idling, and whether
// the time the player reports is the time being heard. The sink's monitor is
// recorded and read back.
//
// The player is a process-wide singleton that is never destroyed: each case
// runs in a process of its own (as CTest runs them); the binary run whole
// does not pass.

#include "tests/player/PlaybackTestSupport.h"
#include "tests/support/PulseFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace {

constexpr int kRate = 44100;

class PlayerListeningPulse : public PlaybackTest {
protected:
    void SetUp() override
    {
        PlaybackTest::SetUp();
        // Points this process at the private server, before the player exists.
        ASSERT_TRUE(m_pulse.start({"test_sink"})) << "pulseaudio did not start";
    }

    // The item time of the newest recorded frame: the level of the last 20
    // periods of the 441 Hz tone (whole periods, so the phase does not
    // matter) stands for their middle.
    static double TimeAtEnd(const std::vector<float>& samples, size_t end)
    {
        const size_t frames = 2000;
        double sum = 0.0;
        for (size_t i = end - frames * 2; i < end; ++i)
            sum += double(samples[i]) * double(samples[i]);
        return RampTimeOfLevel(std::sqrt(sum / double(frames * 2))) + double(frames) / 2.0 / kRate;
    }

    double reportedTime()
    {
        std::string identifier, state, container, codec;
        double time = 0.0, duration = 0.0, volume = 0.0, buffered = 0.0, rate = 0.0;
        bool dynamicBoost = false, silenceCompression = false, transcoding = false, looping = false;
        int bitrate = 0;
        player().state(identifier, state, time, duration, volume, buffered, rate, dynamicBoost,
            silenceCompression, transcoding, container, codec, bitrate, looping);
        return time;
    }

    PulseFixture m_pulse;
};

// An output that idles keeps playing silence, and after a while it pauses.
// Either way a new item must not wait behind the silence it has buffered:
// today's buffer alone is half a second, the bound allows for a loaded
// machine. Each item is queued once the last has faded out and the output
// has been idle for a while: first still running, then paused.
TEST_F(PlayerListeningPulse, ANewItemIsHeardAtOnceNotBehindTheSilenceTheIdleOutputHolds)
{
    auto recorder = m_pulse.record("test_sink", kRate, 2);
    ASSERT_TRUE(recorder->recording());
    player().enqueue(rampItem("first", 4.0), false);
    ASSERT_TRUE(recorder->waitForTone(kRate / 5 * 2)) << "the first item was not heard";

    const std::vector<double> idleSeconds = {0.8, 3.6};
    std::vector<size_t> queuedAt;
    for (size_t i = 0; i < idleSeconds.size(); ++i) {
        player().stop();
        ASSERT_TRUE(recorder->waitForSamples(recorder->recorded() + size_t(idleSeconds[i] * kRate) * 2));
        queuedAt.push_back(recorder->recorded());
        player().enqueue(rampItem("next" + std::to_string(i), 4.0), false);
        ASSERT_TRUE(recorder->waitForTone(kRate / 5 * 2)) << "item " << i << " was not heard";
    }
    const std::vector<float> samples = recorder->stop();
    for (size_t i = 0; i < queuedAt.size(); ++i) {
        size_t first = queuedAt[i];
        while (first < samples.size() && std::fabs(samples[first]) <= PulseRecorder::kLoud)
            ++first;
        ASSERT_LT(first, samples.size());
        const double delay = double(first - queuedAt[i]) / 2.0 / kRate;
        EXPECT_LT(delay, 0.2) << "after " << idleSeconds[i] << " s idle, the new item was heard " << delay
                              << " s after it was queued";
    }
}

// A resume fades in from the moment it is asked for. The output refills its
// emptied buffer at once; were its blocks all to read the fade at the moment
// they were made, the fade would stand at its start for the whole buffer and
// the resume would be heard that much later. The fade (logarithmic, 300 ms
// from -100 dB) reaches -60 dB after about 165 ms, as heard here; one that
// stood still while the output filled the sound server's buffer was heard
// 0.35 s after the resume.
TEST_F(PlayerListeningPulse, AResumeFadesInFromTheMomentItIsAskedFor)
{
    auto recorder = m_pulse.record("test_sink", kRate, 2);
    ASSERT_TRUE(recorder->recording());
    player().enqueue(rampItem("resumed", 8.0), false);
    ASSERT_TRUE(recorder->waitForTone(kRate / 5 * 2)) << "the item was not heard";

    std::vector<size_t> resumedAt;
    for (int i = 0; i < 3; ++i) {
        player().pause(true);
        ASSERT_TRUE(recorder->waitForSamples(recorder->recorded() + size_t(0.4 * kRate) * 2));
        resumedAt.push_back(recorder->recorded());
        player().play();
        ASSERT_TRUE(recorder->waitForSamples(recorder->recorded() + size_t(0.8 * kRate) * 2));
    }
    const std::vector<float> samples = recorder->stop();
    for (size_t i = 0; i < resumedAt.size(); ++i) {
        size_t first = resumedAt[i];
        while (first < samples.size() && std::fabs(samples[first]) <= 0.001f)
            ++first;
        ASSERT_LT(first, samples.size());
        const double delay = double(first - resumedAt[i]) / 2.0 / kRate;
        EXPECT_LT(delay, 0.25) << "resume " << i << " was heard " << delay << " s after it was asked for";
    }
}

// The reported time is what the listener hears, not where the decoder is:
// read at moments a while apart, each against the level just recorded.
TEST_F(PlayerListeningPulse, TheReportedTimeIsTheTimeBeingHeard)
{
    auto recorder = m_pulse.record("test_sink", kRate, 2);
    ASSERT_TRUE(recorder->recording());
    player().enqueue(rampItem("ramp", 8.0), false);
    ASSERT_TRUE(recorder->waitForTone(kRate * 2)) << "the item was not heard";

    std::vector<std::pair<double, size_t>> readings; // reported time, samples recorded by then
    for (int i = 0; i < 7; ++i) {
        // The state is read first: the recording lags what is heard a little,
        // so this is the safe order for a reading not to run ahead.
        const double reported = reportedTime();
        readings.emplace_back(reported, recorder->recorded());
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    const std::vector<float> samples = recorder->stop();
    std::vector<double> ahead;
    for (const auto& [reported, recorded] : readings)
        ahead.push_back(reported - TimeAtEnd(samples, recorded - recorded % 2));
    std::sort(ahead.begin(), ahead.end());
    const double median = ahead[ahead.size() / 2];
    // The recording itself lags what is heard by some tens of milliseconds.
    EXPECT_LT(std::fabs(median), 0.12) << "the reported time runs " << median << " s ahead of what is heard";
}

} // namespace
