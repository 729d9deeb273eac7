// The player's stream queue on device 0: items enter, open, follow one
// another (gapless, crossfade, paused in the mixer) and leave.

#include "core/Settings.h"
#include "player/Mixer.h"
#include "streams/CachingAudioStream.h"
#include "tests/player/PlaybackTestSupport.h"

#include <gtest/gtest.h>

namespace {

class PlayerQueue : public PlaybackTest { };

// The counting frames firstFrame .. firstFrame + frames - 1 appear in the
// output in one piece: none lost, none repeated.
void ExpectContiguous(NoSoundCapture& capture, int firstFrame, int frames)
{
    const std::vector<float> expected = CountingSamples(firstFrame, frames, 2);
    const std::vector<float> head(expected.begin(), expected.begin() + 2);
    std::vector<float> output;
    long at = -1;
    // The device plays in real time: wait until the whole run has come out.
    WaitUntil([&] {
        output = capture.waitFor(0);
        at = FindSamples(output, head);
        return at >= 0 && size_t(at) + expected.size() <= output.size();
    });
    ASSERT_GE(at, 0) << "the first frame never came out";
    ASSERT_LE(size_t(at) + expected.size(), output.size()) << "the output stops early";
    for (size_t i = 0; i < expected.size(); ++i)
        ASSERT_EQ(output[size_t(at) + i], expected[i]) << "sample " << i << " of the run";
}

TEST_F(PlayerQueue, AnItemPlaysToItsEndAndTheStateSaysStopped)
{
    recordStates();
    player().enqueue(countingItem("a", 0, 22050), false);
    ASSERT_TRUE(LogCapture::WaitFor("BASS: Stream a ended (dying: 0)."));
    ASSERT_TRUE(m_states.waitFor([](const StateReport& r) { return r.state == "stopped"; }));
    EXPECT_TRUE(
        m_states.waitFor([](const StateReport& r) { return r.identifier == "a" && r.state == "playing"; }));
    ExpectContiguous(m_capture, 0, 22050);
}

TEST_F(PlayerQueue, TwoItemsOfOneFormatJoinWithoutAGap)
{
    player().enqueue(countingItem("a", 0, 22050), false);
    player().enqueue(countingItem("b", 22050, 22050), false);
    ASSERT_TRUE(LogCapture::WaitFor("BASS: We're gaplessly connecting the two streams a -> b."));
    ASSERT_TRUE(LogCapture::WaitFor("BASS: Stream b ended (dying: 0).", 20000));
    ExpectContiguous(m_capture, 0, 44100);
}

} // namespace
