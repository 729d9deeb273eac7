// The player's stream queue on device 0: items enter, open, follow one
// another (gapless, crossfade, paused in the mixer) and leave.
//
// The player is a process-wide singleton that is never destroyed: each case
// runs in a process of its own (as CTest runs them); the binary run whole
// does not pass.

#include "core/Settings.h"
#include "player/Mixer.h"
#include "streams/CachingAudioStream.h"
#include "tests/player/PlaybackTestSupport.h"
#include "tests/support/ChannelPull.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace {

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class PlayerQueue : public PlaybackTest { };

// The output without the frames of silence a late device inserts (all
// channels exactly 0): a stall on a loaded machine is no lost frame.
std::vector<float> WithoutSilentFrames(const std::vector<float>& samples)
{
    std::vector<float> kept;
    kept.reserve(samples.size());
    for (size_t i = 0; i + 1 < samples.size(); i += 2)
        if (samples[i] != 0.0f || samples[i + 1] != 0.0f) {
            kept.push_back(samples[i]);
            kept.push_back(samples[i + 1]);
        }
    return kept;
}

// Waits until the capture holds `reference` in one piece; the samples are
// compared exactly (a gain of 1 and no resampling keep them as decoded), with
// silent frames left out on both sides.
void ExpectInOutput(NoSoundCapture& capture, const std::vector<float>& reference)
{
    const std::vector<float> expected = WithoutSilentFrames(reference);
    ASSERT_GE(expected.size(), 64u);
    const std::vector<float> head(expected.begin(), expected.begin() + 64);
    std::vector<float> output;
    long at = -1;
    WaitUntil(
        [&] {
            output = WithoutSilentFrames(capture.waitFor(0));
            at = FindSamples(output, head);
            return at >= 0 && size_t(at) + expected.size() <= output.size();
        },
        20000);
    ASSERT_GE(at, 0) << "the first samples never came out";
    ASSERT_LE(size_t(at) + expected.size(), output.size()) << "the output stops early";
    for (size_t i = 0; i < expected.size(); ++i)
        ASSERT_EQ(output[size_t(at) + i], expected[i]) << "sample " << i << " of " << expected.size();
}

// The counting frames firstFrame .. firstFrame + frames - 1 appear in the
// output in one piece: none lost, none repeated.
void ExpectContiguous(NoSoundCapture& capture, int firstFrame, int frames)
{
    const std::vector<float> expected = AudioFixtures::Counting(firstFrame, frames, 2);
    const std::vector<float> head(expected.begin(), expected.begin() + 2);
    std::vector<float> output;
    long at = -1;
    // The device plays in real time: wait until the whole run has come out.
    WaitUntil([&] {
        output = WithoutSilentFrames(capture.waitFor(0));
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
    // The item leaves the queue once the mixer has rendered its end, which is
    // up to the output's buffer (0.5 s) ahead of the device: an item much
    // longer than that stays current long enough for the state thread's
    // passes to see it playing, however late the output starts pulling.
    constexpr int kFrames = 44100 * 3 / 2;
    player().enqueue(countingItem("a", 0, kFrames), false);
    const auto playing = [](const StateReport& r) { return r.identifier == "a" && r.state == "playing"; };
    ASSERT_TRUE(m_states.waitFor(playing));
    std::chrono::steady_clock::time_point playingAt;
    for (const StateReport& report : m_states.reports())
        if (playing(report)) {
            playingAt = report.at;
            break;
        }
    ASSERT_TRUE(LogCapture::WaitFor("BASS: Stream a ended (dying: 0)."));
    EXPECT_TRUE(
        m_states.waitFor([&](const StateReport& r) { return r.state == "stopped" && r.at > playingAt; }));
    ExpectContiguous(m_capture, 0, kFrames);
    // The first wake starts the output the set-up left paused; the pipeline
    // it built needs no reset.
    EXPECT_FALSE(LogCapture::Contains("BASS: Failed to start mixer"));
    EXPECT_FALSE(LogCapture::Contains("BASS: Resetting device"));
}

TEST_F(PlayerQueue, TwoItemsOfOneFormatJoinWithoutAGap)
{
    // a is four times the output's buffer: a half-second item could be
    // rendered to its end before a late second enqueue under load, and b
    // would then simply start next instead of joining. (Queued paused, a
    // would fade in on the resume, and the join must be checked bit-exact.)
    player().enqueue(countingItem("a", 0, 88200), false);
    player().enqueue(countingItem("b", 88200, 22050), false);
    ASSERT_TRUE(LogCapture::WaitFor("BASS: We're gaplessly connecting the two streams a -> b."));
    ASSERT_TRUE(LogCapture::WaitFor("BASS: Stream b ended (dying: 0).", 20000));
    ExpectContiguous(m_capture, 0, 110250);
}

// A local FLAC, then an MP3 that is still downloading, then a 48 kHz item:
// the first two join without a sample lost or repeated, the third
// cross-fades in, and the queue plays to its end.
TEST_F(PlayerQueue, AQueueOfThreeItemsPlaysThroughAGaplessJoinAndACrossfade)
{
    // Long enough for b to open (its reader buffers first) before a ends.
    const std::string flac = AudioFixtures::Make(AudioFixtures::Format::Flac, 44100, 2, 132300);
    const std::string mp3 = AudioFixtures::Make(AudioFixtures::Format::Mp3, 44100, 2, 88200);
    const std::string third = AudioFixtures::Make(AudioFixtures::Format::Flac, 48000, 2, 24000);
    ASSERT_FALSE(flac.empty() || mp3.empty() || third.empty());
    const std::vector<float> first = DecodeWholeFile(flac);
    const std::vector<float> second = DecodeWholeFile(mp3);
    ASSERT_FALSE(first.empty() || second.empty());

    LoopbackHttpServer::Response slow;
    slow.body = ReadFile(mp3);
    slow.chunkSize = 2048;
    // About 1.4 s for 2 s of audio: still downloading when it joins, never
    // overtaken by playback.
    slow.throttleBytesPerSecond = slow.body.size() * 10 / 14;
    m_server.serve("/second.mp3", slow);

    auto a = fileItem("a", flac, "flac", "flac", 44100, 2, int(first.size() / 2 * 1000 / 44100));
    auto b = serverItem("b", "/second.mp3", "mp3", "mp3", 44100, 2, int(second.size() / 2 * 1000 / 44100));
    auto c = fileItem("c", third, "flac", "flac", 48000, 2, 500);
    c->overlapDuration = 400; // no ramps: the overlap stays as given
    player().enqueue(a, false);
    player().enqueue(b, false);
    player().enqueue(c, false);

    ASSERT_TRUE(LogCapture::WaitFor("BASS: We're gaplessly connecting the two streams a -> b."));
    EXPECT_TRUE(LogCapture::Contains("BASS: Reading first bytes to ensure stream b is warmed up."))
        << "b was still downloading when it was opened";
    ASSERT_TRUE(LogCapture::WaitFor("BASS: We're overlapping stream c ", 20000));
    ASSERT_TRUE(LogCapture::WaitFor("BASS: Stream c ended (dying: 0).", 20000));

    // a and b in one piece, up to where c starts to sound over b.
    std::vector<float> joined = first;
    joined.insert(joined.end(), second.begin(), second.end() - 2 * 44100 * 6 / 10);
    ExpectInOutput(m_capture, joined);
    EXPECT_TRUE(player().queue().empty());
}

// The crossfade delay: the incoming item starts after the current
// duration minus the overlap minus the position, divided by the rate.
TEST_F(PlayerQueue, TheCrossfadeDelayFollowsPositionOverlapAndRate)
{
    // 200 s of quiet at a low rate keeps the file small; paused, nothing moves.
    const std::string path = m_root + "/long.wav";
    ASSERT_TRUE(AudioFixtures::WriteWav(path, std::vector<float>(8000 * 200, 0.0f), 8000, 1, 16));
    auto part = std::make_shared<MediaPart>("file://" + path, 128, "wav", "pcm", 8000, 1, false);
    auto current = makeItem("long", part, 200000);
    auto next = countingItem("next", 0, 4410);
    next->overlapDuration = 1500;

    player().enqueue(current, true);
    ASSERT_TRUE(LogCapture::WaitFor("BASS: Opened stream long"));
    player().actuallySeekTime(150000, true);
    player().enqueue(next, true);
    // The state thread opens it once the current item is fully cached.
    ASSERT_TRUE(LogCapture::WaitFor("BASS: We're overlapping stream next (0x"));
    EXPECT_TRUE(LogCapture::Contains("by 1500 ms which is in 48.5 sec."));

    LogCapture::Clear();
    player().setRate(2.0f);
    // 24.25 s, which "%.1f" writes as 24.2.
    EXPECT_TRUE(LogCapture::Contains("by 1500 ms which is in 24.2 sec."));
    EXPECT_EQ(player().getSettings()->rate.load(), 2.0f);

    // Rates that would divide by nothing, turn time back or are no number
    // are refused and change nothing.
    for (const float rate :
        {0.0f, -1.0f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        LogCapture::Clear();
        player().setRate(rate);
        EXPECT_EQ(player().getSettings()->rate.load(), 2.0f);
        EXPECT_FALSE(LogCapture::Contains("We're overlapping"));
    }

    player().setRate(1.0f);
    LogCapture::Clear();
    player().actuallySeekTime(199000, true);
    EXPECT_TRUE(LogCapture::Contains("by 1500 ms which is in 0.0 sec.")) << "never a negative delay";
}

// Under per-track source matching, an item of another rate cannot cross-fade
// or join: it waits paused in the mixer, and when it starts the output is
// rebuilt at its rate.
TEST_F(PlayerQueue, AnItemOfAnotherRateResetsTheDeviceUnderPerTrackMatching)
{
    player().setSourceMatchingMode(DeviceSourceMatching::PerTrack);
    auto a = countingItem("a", 0, 22050);
    auto b = countingItem("b", 0, 24000, 48000);
    b->overlapDuration = 200;
    // a waits paused until b is scheduled behind it: a short item that
    // played meanwhile could end before b opens, and b would then simply be
    // kicked off as the next item.
    player().enqueue(a, true);
    player().enqueue(b, false);
    ASSERT_TRUE(LogCapture::WaitFor("BASS: Couldn't gaplessly connect streams a -> b, pausing in mixer."));
    EXPECT_FALSE(LogCapture::Contains("We're overlapping"));
    EXPECT_FALSE(LogCapture::Contains("BASS: Error [BASS_ChannelGetInfo(stream->sourceChannel()"))
        << "an item not open yet has no format to compare";
    ASSERT_TRUE(player().play());
    ASSERT_TRUE(LogCapture::WaitFor("BASS: We need to switch the device's sample rate."));
    EXPECT_TRUE(LogCapture::WaitFor("BASS: Changing mixer from 44100/2 to 48000/2."));
    ASSERT_TRUE(LogCapture::WaitFor("BASS: Stream b ended (dying: 0).", 20000));
}

TEST_F(PlayerQueue, LaterItemsWaitForThePreCacheRuleAndOpenPaused)
{
    // The first item downloads slowly; until it is complete its successor
    // stays unopened, then opens paused although it was asked to play.
    LoopbackHttpServer::Response held = LoopbackHttpServer::Response::Pattern(200000);
    held.stallAfter = 100000;
    m_server.serve("/held.mp3", held);
    player().enqueue(serverItem("a", "/held.mp3", "mp3", "mp3", 44100, 2, 10000), false);
    player().enqueue(countingItem("b", 0, 4410), false);
    ASSERT_TRUE(LogCapture::WaitFor("BASS: Queueing stream (2 total"));
    EXPECT_TRUE(LogCapture::Contains(
        "identifier b, gain nan dB, overlap duration 0 ms, start offset 0 ms (paused: 1)."));
    ASSERT_TRUE(m_server.waitForStall());
    // The rule is checked on every pass of the state thread; with reports
    // on every pass, three reports are three checks.
    recordStates();
    player().setStateChangeMaxInterval(0);
    m_states.clear();
    ASSERT_TRUE(WaitUntil([&] { return m_states.reports().size() >= 3; }));
    EXPECT_FALSE(LogCapture::Contains("BASS: Opening stream b.")) << "a is not fully cached";
    m_server.openGate();
    ASSERT_TRUE(LogCapture::WaitFor("BASS: Pre-caching next stream b"));
    ASSERT_TRUE(LogCapture::WaitFor("BASS: Opened stream b in"));
    EXPECT_TRUE(LogCapture::Contains("(paused: 1) with gain"));
}

TEST_F(PlayerQueue, AnItemWithoutPartsStaysListedInError)
{
    recordStates();
    auto item = makeItem("none", nullptr, 1000);
    item->parts.clear();
    player().enqueue(item, false);
    ASSERT_TRUE(
        m_states.waitFor([](const StateReport& r) { return r.identifier == "none" && r.state == "error"; }));
    EXPECT_EQ(player().queue(), (std::vector<std::string> {"none"}));
    player().remove("none", true, true, nullptr);
    EXPECT_TRUE(player().queue().empty());
}

// An identifier queued twice is two entries; removing an unknown one
// changes nothing.
TEST_F(PlayerQueue, IdentifiersQueuedTwiceAreTwoEntriesAndUnknownOnesAreIgnored)
{
    player().enqueue(countingItem("a", 0, 44100), false);
    player().enqueue(countingItem("a", 0, 44100), false);
    ASSERT_TRUE(
        WaitUntil([&] { return player().currentStream() && player().currentStream()->channel() != 0; }));
    const auto current = player().currentStream();
    EXPECT_NE(player().nextStream(), current) << "the second copy is another stream";
    EXPECT_EQ(player().queue(), (std::vector<std::string> {"a", "a"}));

    player().remove("nobody", true, true, nullptr);
    EXPECT_TRUE(LogCapture::Contains("BASS: Unable to find stream nobody to remove."));
    EXPECT_EQ(player().currentStream(), current);
    EXPECT_EQ(player().queue().size(), 2u);

    // The first copy goes; the second plays.
    player().remove("a", true, false, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return player().currentStream() && player().currentStream() != current; }));
    EXPECT_EQ(player().queue(), (std::vector<std::string> {"a"}));
}

// Two counting items that overlap by one second; the incoming one starts
// about 0.8 s in.
class PlayerCrossfade : public PlayerQueue {
protected:
    // b counts as current from (1000 - rampIn) ms before a's end.
    void start(int rampIn = 800, const std::shared_ptr<MediaItem>& third = nullptr)
    {
        auto a = countingItem("a", 0, 88200);
        auto b = countingItem("b", 0, 88200);
        b->overlapDuration = 1000;
        b->rampInDuration = rampIn;
        player().enqueue(a, false);
        player().enqueue(b, false);
        if (third)
            player().enqueue(third, false);
        ASSERT_TRUE(LogCapture::WaitFor("BASS: We're overlapping stream b "));
        ASSERT_TRUE(WaitUntil([&] {
            auto next = incoming();
            return next && next->position() > 0.2;
        }));
    }
    std::shared_ptr<CachingAudioStream> incoming()
    {
        auto current = player().currentStream();
        if (current && current->identifier() == "b")
            return current;
        return player().nextStream();
    }
    static bool Paused(const std::shared_ptr<CachingAudioStream>& stream)
    {
        return (BASS_Mixer_ChannelFlags(stream->channel(), 0, 0) & BASS_MIXER_PAUSE) != 0;
    }
};

TEST_F(PlayerCrossfade, ARescheduleDuringTheOverlapKeepsTheIncomingItemWhereItIs)
{
    start();
    auto b = incoming();
    const double before = b->position();
    player().setLooping(false);
    player().resetDevice(false, false);
    EXPECT_TRUE(LogCapture::Contains("BASS: Stream b is already overlapping stream a."));
    EXPECT_GE(b->position(), before) << "rewound";
}

// Looping switched on during the overlap parks the incoming item; switched
// off again before the next pass, the incoming item is scheduled as the rule
// says (from its start, after the delay), not let go where it was parked.
TEST_F(PlayerCrossfade, ALoopSwitchedOnAndOffDuringTheOverlapSchedulesTheIncomingItemAfresh)
{
    start();
    auto b = incoming();
    ASSERT_NE(player().currentStream(), b);
    player().setLooping(true);
    EXPECT_TRUE(LogCapture::Contains("BASS: Pausing next stream, current stream a is looping: 1"));
    EXPECT_TRUE(Paused(b));
    const double parkedAt = b->position();
    LogCapture::Clear();
    player().setLooping(false);
    EXPECT_FALSE(LogCapture::Contains("BASS: Stream b is already overlapping stream a."));
    EXPECT_TRUE(LogCapture::Contains("BASS: We're overlapping stream b "));
    EXPECT_LT(b->position(), parkedAt) << "let go where it was parked";
}

TEST_F(PlayerCrossfade, APauseStopsBothSidesAndAResumeStartsBoth)
{
    start();
    auto b = incoming();
    auto a = player().currentStream() == b ? std::shared_ptr<CachingAudioStream>() : player().currentStream();
    player().pause(false);
    ASSERT_TRUE(LogCapture::WaitFor("BASS: Stream ", 5000));
    ASSERT_TRUE(WaitUntil([&] { return Paused(b); }, 5000));
    const double held = b->position();
    // 300 ms of the device's output while paused.
    m_capture.clear();
    m_capture.waitFor(44100 * 3 / 10);
    EXPECT_EQ(b->position(), held) << "the incoming side went on during the pause";
    player().play();
    EXPECT_FALSE(Paused(b));
    EXPECT_TRUE(WaitUntil([&] { return b->position() > held + 0.1; }));
}

TEST_F(PlayerCrossfade, RemovingTheIncomingSideRemovesTheOutgoingSideToo)
{
    start();
    ASSERT_TRUE(
        WaitUntil([&] { return player().currentStream() && player().currentStream()->identifier() == "b"; }));
    player().remove("b", true, true, nullptr);
    EXPECT_TRUE(LogCapture::Contains(
        "BASS: Nice timing, we were in a crossfade; gonna have to remove the outro side"));
    EXPECT_TRUE(player().queue().empty());
    ASSERT_TRUE(LogCapture::WaitFor("BASS: Stream b has been faded out and now we'll kill it."));
    ASSERT_TRUE(LogCapture::WaitFor("BASS: Stream a has been faded out and now we'll kill it."));
}

// Once the incoming side is current, the item after it is next, while the
// outgoing side still fades out ahead of both in the queue.
TEST_F(PlayerCrossfade, AThirdItemIsNextOnceTheIncomingSideIsCurrent)
{
    start(0, countingItem("c", 88200, 22050));
    ASSERT_TRUE(WaitUntil([&] {
        const auto current = player().currentStream();
        return current && current->identifier() == "b";
    }));
    const auto b = player().currentStream();
    const std::vector<std::string> queue = player().queue();
    const auto next = player().nextStream();
    // a is still there after the reads, so it was there during them.
    ASSERT_NE(player().streamBefore(b, false), nullptr) << "a left before b was seen as current";
    EXPECT_EQ(queue, (std::vector<std::string> {"b", "c"}));
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->identifier(), "c");
    ASSERT_TRUE(LogCapture::WaitFor("BASS: We're gaplessly connecting the two streams b -> c.", 20000));
    ExpectContiguous(m_capture, 88200 - 22050, 44100);
}

// Removing the current item while paused: the next one becomes current but
// stays silent until the listener resumes.
TEST_F(PlayerQueue, RemovingTheCurrentItemWhilePausedLeavesTheNextOneSilent)
{
    recordStates();
    player().enqueue(countingItem("a", 0, 88200), false);
    player().enqueue(countingItem("b", 100000, 44100), false);
    ASSERT_TRUE(LogCapture::WaitFor("BASS: We're gaplessly connecting the two streams a -> b."));
    player().pause(true);
    player().remove("a", true, true, nullptr);
    EXPECT_TRUE(LogCapture::Contains("BASS: Pausing dormant stream a (channel: 0x"));
    ASSERT_TRUE(WaitUntil([&] { return player().queue() == std::vector<std::string> {"b"}; }));
    ASSERT_TRUE(
        m_states.waitFor([](const StateReport& r) { return r.identifier == "b" && r.state == "paused"; }));
    // 400 ms of the device's output while paused.
    m_capture.clear();
    const std::vector<float> paused = m_capture.waitFor(44100 * 4 / 10);
    const std::vector<float> first = AudioFixtures::Counting(100000, 1, 2);
    EXPECT_LT(FindSamples(paused, first), 0) << "b started while paused";
    EXPECT_EQ(player().currentStream()->position(), 0.0);

    player().play();
    // After the 300 ms fade-in, b as it is.
    ExpectContiguous(m_capture, 100000 + 22050, 22050);
}

} // namespace
