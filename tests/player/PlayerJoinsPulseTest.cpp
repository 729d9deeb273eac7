// Joins of items that cannot share a channel (another rate, another channel
// count), as a listener hears them: a private PulseAudio server's null sink
// at the mixer's rate in float, its monitor recorded and compared with the
// items frame by frame.
//
// The player is a process-wide singleton that is never destroyed: each case
// runs in a process of its own (as CTest runs them).

#include "tests/player/PlaybackTestSupport.h"
#include "tests/support/PulseFixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <sstream>

namespace {

constexpr float kQuiet = 0.005f;

// The parameter is the mixer's rate (the first item's), 48 or 44.1 kHz; the
// items between run at the other one.
class PlayerJoinsPulse : public PlaybackTest, public ::testing::WithParamInterface<int> {
protected:
    void SetUp() override
    {
        PlaybackTest::SetUp();
        kSinkRate = GetParam();
        kOtherRate = kSinkRate == 48000 ? 44100 : 48000;
        // A millisecond: the resampler's edges and the 2 ms ramp-in of an
        // item that starts in the mixer leave a few quiet frames at a join.
        kMostQuiet = size_t(kSinkRate) / 1000;
        ASSERT_TRUE(m_pulse.start({"test_sink"})) << "pulseaudio did not start";
        // A sink of the mixer's rate in float, so the counting items arrive
        // exactly as they were written.
        ASSERT_EQ(m_pulse.pactl("load-module module-null-sink norewinds=1 sink_name=joins rate="
                      + std::to_string(kSinkRate) + " format=float32le channels=2"),
            0);
        ASSERT_EQ(m_pulse.pactl("set-default-sink joins"), 0);
    }

    // A float WAVE of one level throughout.
    std::shared_ptr<MediaItem> levelItem(const std::string& id, float level, int frames, int rate, int chans)
    {
        const std::string path = m_root + "/" + id + ".wav";
        AudioFixtures::WriteWav(
            path, std::vector<float>(size_t(frames) * size_t(chans), level), rate, chans, 32);
        auto part = std::make_shared<MediaPart>("file://" + path, 1411, "wav", "pcm", rate, chans, false);
        return makeItem(id, part, int(int64_t(frames) * 1000 / rate));
    }

    PulseFixture m_pulse;
    int kSinkRate = 0;
    int kOtherRate = 0;
    size_t kMostQuiet = 0;
};

// The first frame at or after `from` whose left sample is `value` (as a
// float of the sink), or -1.
long FindFrame(const std::vector<float>& samples, float value, size_t from)
{
    for (size_t f = from; f < samples.size() / 2; ++f)
        if (samples[f * 2] == value)
            return long(f);
    return -1;
}

// Frames from `from` while the left channel rests below kQuiet.
size_t QuietFrom(const std::vector<float>& samples, size_t from)
{
    size_t f = from;
    while (f < samples.size() / 2 && std::fabs(samples[f * 2]) < kQuiet)
        ++f;
    return f - from;
}

// A queue whose every join changes rate or channel count: stereo at the
// mixer's rate, stereo at the other rate, stereo at the mixer's, mono at the
// other, stereo at the mixer's. Each item at the mixer's rate is heard to
// its last frame, exactly, and each resampled one as long as it is; no join
// rests for as much as a millisecond. (The outgoing item used to be taken
// out of the mixer with the frames of its last mix, and the next one was
// started from the end notification, a mixer block later.)
TEST_P(PlayerJoinsPulse, ItemsOfOtherFormatsFollowEachOtherWholeAndWithoutARest)
{
    // A second each: long enough for every next item to open (the state
    // thread's pre-cache rule) well before its predecessor ends.
    const int kFrames = kSinkRate;
    const int kOtherFrames = kOtherRate;
    // All three count from 0 (found in turn), so that a second's worth of
    // frames stays below full scale.
    const int firsts[] = {0, 0, 0};
    auto recorder = m_pulse.record("joins", kSinkRate, 2);
    ASSERT_TRUE(recorder->recording());
    player().enqueue(countingItem("a", firsts[0], kFrames, kSinkRate, 2), false);
    player().enqueue(levelItem("b", 0.9f, kOtherFrames, kOtherRate, 2), false);
    player().enqueue(countingItem("c", firsts[1], kFrames, kSinkRate, 2), false);
    player().enqueue(levelItem("d", -0.9f, kOtherFrames, kOtherRate, 1), false);
    player().enqueue(countingItem("e", firsts[2], kFrames, kSinkRate, 2), false);
    ASSERT_TRUE(LogCapture::WaitFor("BASS: Stream e ended (dying: 0).", 20000));
    // The output still holds up to half a second when the mixer has passed
    // the end: record until the last frame has been heard.
    const float last = float(firsts[2] + kFrames) / 65536.0f;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    bool came = false;
    while (!came && std::chrono::steady_clock::now() < deadline) {
        // Not too often: a copy takes the recorder's lock from its thread.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // The last frame of each counting item: the third is the queue's end.
        const std::vector<float> sofar = recorder->samples();
        long at = -1;
        int seen = 0;
        while (seen < 3 && (at = FindFrame(sofar, last, size_t(at + 1))) >= 0)
            ++seen;
        came = seen == 3;
    }
    EXPECT_TRUE(came) << "the last frame never came";
    const std::vector<float> heard = recorder->stop();
    for (const char* join : {"a -> b", "b -> c", "c -> d", "d -> e"})
        EXPECT_TRUE(LogCapture::Contains(std::string("BASS: Couldn't gaplessly connect streams ") + join))
            << join << " was not a join in the mixer";

    std::ostringstream measured;
    size_t at = 0;
    for (int item = 0; item < 5; ++item) {
        size_t end;
        if (item % 2 == 0) {
            // A counting item: found by a frame past the ramp-in of an item
            // the mixer starts (2 ms), then every frame to its last.
            const int first = firsts[item / 2];
            const int ramp = item > 0 ? kSinkRate / 500 : 0;
            const long found = FindFrame(heard, float(first + ramp + 1) / 65536.0f, at);
            ASSERT_GE(found - ramp, long(at)) << "item " << item << " never came";
            const long start = found - ramp;
            if (item > 0) {
                measured << " rest " << size_t(start) - at;
                EXPECT_LE(size_t(start) - at, kMostQuiet) << "rest before item " << item;
            }
            int whole = ramp;
            while (whole < kFrames && size_t(start) + size_t(whole) < heard.size() / 2
                && heard[(size_t(start) + size_t(whole)) * 2] == float(first + whole + 1) / 65536.0f
                && heard[(size_t(start) + size_t(whole)) * 2 + 1] == -float(first + whole + 1) / 65536.0f)
                ++whole;
            measured << " item " << item << ": " << whole << " of " << kFrames;
            EXPECT_EQ(whole, kFrames) << "item " << item << " lost its last " << kFrames - whole << " frames";
            end = size_t(start) + size_t(whole);
        } else {
            // A level item, resampled: after the rest, as long as it is at
            // the mixer's rate, less the half of its ramp-in below half its
            // level.
            const float level = item == 1 ? 0.9f : -0.9f;
            const size_t rest = QuietFrom(heard, at);
            measured << " rest " << rest;
            EXPECT_LE(rest, kMostQuiet) << "rest before item " << item;
            size_t start = at + rest;
            while (start < heard.size() / 2 && std::fabs(heard[start * 2] - level) >= 0.45f)
                ++start;
            end = start;
            while (end < heard.size() / 2 && std::fabs(heard[end * 2] - level) < 0.45f)
                ++end;
            measured << " item " << item << ": " << end - start << " of " << kFrames;
            EXPECT_NEAR(double(end - start), double(kFrames - kSinkRate / 1000), double(kMostQuiet))
                << "item " << item;
            ASSERT_LT(end, heard.size() / 2) << "item " << item << " never ended";
        }
        at = end;
    }
    RecordProperty("measured", measured.str());
    std::cout << "measured:" << measured.str() << std::endl;
}

INSTANTIATE_TEST_SUITE_P(MixerRate, PlayerJoinsPulse, ::testing::Values(48000, 44100));

} // namespace
