// What a listener hears where items end and join at another playback rate,
// on device 0 through its capture.
//
// The player is a process-wide singleton that is never destroyed: each case
// runs in a process of its own (as CTest runs them); the binary run whole
// does not pass.

#include "tests/player/PlaybackTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace {

class PlayerJoins : public PlaybackTest {
protected:
    std::shared_ptr<MediaItem> toneItem(const std::string& id, double hz, int frames)
    {
        const std::string path = m_root + "/" + id + ".wav";
        AudioFixtures::WriteWav(path, AudioFixtures::Sine(kRate, 2, frames, hz, 0.5), kRate, 2, 32);
        auto part = std::make_shared<MediaPart>("file://" + path, 1411, "wav", "pcm", kRate, 2, false);
        return makeItem(id, part, int(int64_t(frames) * 1000 / kRate));
    }
    static constexpr int kRate = 44100;
};

// At rate 0.8 two tones joined gaplessly sound without a rest, the second
// to its very end, and together last exactly as long as the rate makes
// them. (The tempo stage used to be padded with silence at each item's end:
// the level dropped out near the end, the item came out short and a rest
// sat at the join.)
TEST_F(PlayerJoins, AtRateEightTenthsItemsEndWholeAndJoinWithoutARest)
{
    constexpr int kFrames = kRate;
    player().setRate(0.8f);
    player().enqueue(toneItem("a", 441.0, kFrames), false);
    player().enqueue(toneItem("b", 661.5, kFrames), false);
    ASSERT_TRUE(LogCapture::WaitFor("BASS: We're gaplessly connecting the two streams a -> b."));
    ASSERT_TRUE(LogCapture::WaitFor("BASS: Stream b ended (dying: 0).", 20000));
    // Once b has ended in the mixer, the output plays out what it holds.
    const std::vector<float> captured = m_capture.waitForSilence(kRate / 5);

    // Frames of all-zero samples are the device's silence (before, after, or
    // a late device on a loaded machine); a dropout of the music is quiet,
    // not exactly zero, and so is a rest made by the tempo stage.
    std::vector<float> sound;
    for (size_t i = 0; i + 1 < captured.size(); i += 2)
        if (captured[i] != 0.0f || captured[i + 1] != 0.0f) {
            sound.push_back(captured[i]);
            sound.push_back(captured[i + 1]);
        }
    const size_t frames = sound.size() / 2;
    EXPECT_NEAR(double(frames), 2.0 * kFrames / 0.8, 32.0) << "the two items' length at rate 0.8";

    // A tone of 0.5 passes below 0.005 for a frame at a zero crossing.
    size_t run = 0;
    size_t longest = 0;
    size_t longestEnd = 0;
    for (size_t f = 0; f < frames; ++f) {
        run = std::fabs(sound[f * 2]) < 0.005f ? run + 1 : 0;
        if (run > longest) {
            longest = run;
            longestEnd = f;
        }
    }
    EXPECT_LE(longest, 3u) << "a rest of " << longest << " frames, " << frames - longestEnd
                           << " frames before the end";
    // The last 20 ms at the tone's level.
    double sum = 0.0;
    const size_t tail = kRate / 50;
    for (size_t f = frames - tail; f < frames; ++f)
        sum += double(sound[f * 2]) * double(sound[f * 2]);
    EXPECT_NEAR(std::sqrt(sum / double(tail)), 0.5 / std::sqrt(2.0), 0.05) << "the end fades or drops";
}

} // namespace
