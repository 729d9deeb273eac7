#include "tests/streams/CachingAudioStreamTestSupport.h"

#include "streams/StreamRecorder.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

namespace {

using Slot = RecordingHandler::Slot;

} // namespace

class GaplessStreamTest : public CachingAudioStreamTest { };
class GaplessStreamDeathTest : public CachingAudioStreamTest { };

#ifndef NDEBUG
// A mixer that plays to a device is read by its output's threads alone; a
// pull of one of its gapless channels from any other thread would race the
// output for the procedure's state, and debug builds stop it there.
TEST_F(GaplessStreamDeathTest, APlayingMixersChannelPulledElsewhereAborts)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ASSERT_TRUE(BASS_Init(0, 44100, 0, nullptr, nullptr));
    m_mixer = std::make_shared<TestMixer>(44100, 2, false);
    ASSERT_NE(m_mixer->getStream(), 0u);
    auto a = openStream(localItem("a", 0, 4096));
    ASSERT_NE(a->channel(), 0u);
    // Never played, so nothing but this thread pulls it.
    EXPECT_DEATH(
        {
            std::vector<char> buffer(4096);
            BASS_ChannelGetData(a->channel(), buffer.data(), DWORD(buffer.size()));
        },
        "GaplessStream.cpp:[0-9]+: .* not on \"Audio Update\"");
    a->close();
    m_mixer.reset();
    BASS_Free();
}
#endif

// A connected next stream continues inside the same callback: the mixer sees
// one unbroken run of frames, and the handler hears of both streams.
TEST_F(GaplessStreamTest, HandOverLosesAndRepeatsNothing)
{
    const int framesA = 10007; // not a multiple of any pull size
    const int framesB = 6001;
    auto a = openStream(localItem("a", 0, framesA));
    auto b = openStream(localItem("b", framesA, framesB), true);
    const DWORD channelA = a->channel();
    const DWORD channelB = b->channel();
    ASSERT_TRUE(a->connectGaplessly(b));

    const std::string expected = FloatBytes(AudioFixtures::Counting(0, framesA + framesB, 2));
    const std::string out = m_mixer->pull(expected.size() + 4096);
    ASSERT_GE(out.size(), expected.size());
    EXPECT_TRUE(out.compare(0, expected.size(), expected) == 0);
    EXPECT_EQ(out.substr(expected.size()), std::string(out.size() - expected.size(), '\0'));

    ASSERT_TRUE(m_handler.waitFor(Slot::Ended, a.get()));
    EXPECT_TRUE(m_handler.waitFor(Slot::SprangToLife, b.get()));
    // The reports are pool jobs, so they may run in any order.
    EXPECT_TRUE(m_handler.waitFor(Slot::GaveLastByte, a.get()));
    EXPECT_EQ(m_handler.count(Slot::GaveLastByte, a.get()), 1u);
    // Two lives; each report names the channel's current stream when it runs,
    // so a's may already name b (and then b's own report may still be on its way).
    auto lives = [&] {
        return m_handler.count(Slot::SprangToLife, a.get()) + m_handler.count(Slot::SprangToLife, b.get());
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (lives() < 2 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(lives(), 2u);
    EXPECT_TRUE(LogCapture::Contains("BASS: Gaplessly transitioning to the next stream."));
    // b now owns a's channel; a got a fresh paused one for the player to remove.
    EXPECT_EQ(b->channel(), channelA);
    EXPECT_NE(a->channel(), 0u);
    EXPECT_NE(a->channel(), channelA);
    EXPECT_NE(a->channel(), channelB);
    EXPECT_TRUE(BASS_Mixer_ChannelFlags(a->channel(), 0, 0) & BASS_MIXER_PAUSE);
    a->close();
    // b ends on its own channel afterwards.
    EXPECT_TRUE(m_handler.waitFor(Slot::Ended, b.get()));
}

// A dying current stream ends naturally; a next stream of another format is
// never connected.
TEST_F(GaplessStreamTest, NoHandOverWhenDyingOrIncompatible)
{
    auto a = openStream(localItem("a", 0, 3000));
    auto b = openStream(localItem("b", 3000, 3000), true);
    auto mono = openStream(localItem("mono", 0, 3000, 1), true);
    auto fast = openStream(localItem("fast", 0, 3000, 2, 48000), true);
    EXPECT_FALSE(a->connectGaplessly(mono));
    EXPECT_FALSE(a->connectGaplessly(fast));
    ASSERT_TRUE(a->connectGaplessly(b));
    a->setDying(true);
    m_mixer->pull(8 * 8000);
    EXPECT_TRUE(m_handler.waitFor(Slot::Ended, a.get()));
    EXPECT_TRUE(LogCapture::Contains("is dying a natural death"));
    EXPECT_FALSE(LogCapture::Contains("Gaplessly transitioning"));
    EXPECT_EQ(m_handler.count(Slot::SprangToLife, b.get()), 0u);
}

// Looping starts the item again in the same callback, with a new life each time.
TEST_F(GaplessStreamTest, LoopingRepeatsTheWholeItem)
{
    const int frames = 5003;
    auto a = openStream(localItem("loop", 0, frames), true);
    a->setLooping(true);
    EXPECT_TRUE(a->isLooping());
    a->setMixerState(true);
    const std::string once = FloatBytes(AudioFixtures::Counting(0, frames, 2));
    const std::string out = m_mixer->pull(once.size() * 2 + 800);
    ASSERT_EQ(out.size(), once.size() * 2 + 800);
    EXPECT_TRUE(out.compare(0, once.size(), once) == 0);
    EXPECT_TRUE(out.compare(once.size(), once.size(), once) == 0);
    EXPECT_TRUE(out.compare(once.size() * 2, 800, once, 0, 800) == 0);
    EXPECT_TRUE(m_handler.waitFor(Slot::SprangToLife, a.get(), 3));
    EXPECT_TRUE(m_handler.waitFor(Slot::GaveLastByte, a.get(), 2));
    EXPECT_EQ(m_handler.count(Slot::Ended, a.get()), 0u);
    a->setLooping(false);
}

// A seek after the channel ran dry brings it back: unpaused, from the new
// position, with "sprang to life" raised again.
TEST_F(GaplessStreamTest, SeekAfterTheEndRevivesTheChannel)
{
    const int frames = 4410;
    auto a = openStream(localItem("revive", 0, frames));
    const std::string once = FloatBytes(AudioFixtures::Counting(0, frames, 2));
    std::string out = m_mixer->pull(once.size() + 4096);
    EXPECT_TRUE(out.compare(0, once.size(), once) == 0);
    ASSERT_TRUE(m_handler.waitFor(Slot::Ended, a.get()));
    BASS_Mixer_ChannelFlags(a->channel(), BASS_MIXER_PAUSE, BASS_MIXER_PAUSE);

    ASSERT_TRUE(a->seekTime(0.0));
    EXPECT_TRUE(LogCapture::Contains("BASS: The gapless stream was brought back to life."));
    EXPECT_FALSE(BASS_Mixer_ChannelFlags(a->channel(), 0, 0) & BASS_MIXER_PAUSE);
    out = m_mixer->pull(once.size());
    EXPECT_TRUE(out == once);
    EXPECT_TRUE(m_handler.waitFor(Slot::SprangToLife, a.get(), 2));

    // A seek while the channel still plays is no revival.
    LogCapture::Clear();
    ASSERT_TRUE(a->seekTime(0.05));
    EXPECT_FALSE(LogCapture::Contains("brought back to life"));
}

// Hand-overs inside the mixer's callback while another thread pauses and
// unpauses the playing stream and closes the finished ones (unpausing their
// placeholder channels too): nothing deadlocks, and the queue still comes out
// whole, in order, around the pauses.
TEST_F(GaplessStreamTest, HandOversRaceWithPausingAndClosing)
{
    constexpr int kItems = 12;
    constexpr int kFrames = 1500;
    std::vector<std::shared_ptr<CachingAudioStream>> items;
    for (int i = 0; i < kItems; ++i) {
        items.push_back(openStream(localItem("race" + std::to_string(i), i * kFrames, kFrames), i > 0));
        if (i > 0) {
            ASSERT_TRUE(items[size_t(i) - 1]->connectGaplessly(items.back()));
        }
    }
    const DWORD playing = items[0]->channel();
    std::atomic<bool> done {false};
    std::thread host([&] {
        for (int round = 0; !done.load(); ++round) {
            for (size_t i = 0; i < items.size(); ++i) {
                if (items[i]->channel() == playing) {
                    items[i]->setMixerState(round % 2 == 0);
                } else if (m_handler.count(Slot::Ended, items[i].get()) > 0) {
                    items[i]->setMixerState(true);
                    if (round % 5 == 0)
                        items[i]->close();
                }
            }
            std::this_thread::yield();
        }
    });
    const std::string expected = FloatBytes(AudioFixtures::Counting(0, kItems * kFrames, 2));
    std::string out;
    for (int i = 0; i < 20000 && out.size() < expected.size(); ++i)
        out += m_mixer->pull(512);
    done = true;
    host.join();
    BASS_Mixer_ChannelFlags(playing, 0, BASS_MIXER_PAUSE);
    while (out.size() < expected.size()) {
        const std::string more = m_mixer->pull(expected.size() - out.size());
        if (more.empty())
            break;
        out += more;
    }
    size_t mismatch = 0;
    while (mismatch < std::min(out.size(), expected.size()) && out[mismatch] == expected[mismatch])
        ++mismatch;
    EXPECT_TRUE(out == expected) << out.size() << " of " << expected.size() << ", first difference at frame "
                                 << mismatch / 8;
    // One more pull finds the last item dry and ends the channel.
    const std::string tail = m_mixer->pull(8192);
    EXPECT_EQ(tail, std::string(tail.size(), '\0'));
    EXPECT_TRUE(m_handler.waitFor(Slot::Ended, items.back().get()));
}

// With recording on, a gapless stream made afterwards writes exactly what it
// delivered, hand-over included; one made before records nothing.
TEST_F(GaplessStreamTest, RecordingHoldsTheDeliveredSamples)
{
    auto before = openStream(localItem("before", 0, 1000), true);
    StreamRecorder::SetEnabled(true);
    auto a = openStream(localItem("a", 0, 3001));
    auto b = openStream(localItem("b", 3001, 2000), true);
    StreamRecorder::SetEnabled(false);
    ASSERT_TRUE(a->connectGaplessly(b));
    m_mixer->pull(5001 * 8 + 4096);
    ASSERT_TRUE(m_handler.waitFor(Slot::Ended, b.get()));

    std::vector<std::string> recordings;
    for (const auto& entry : std::filesystem::directory_iterator(cacheFolder())) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("ZembridGaplessStreamRecording-", 0) == 0)
            recordings.push_back(entry.path().string());
    }
    // a's channel and b's own (paused, never read) one; the first holds both items.
    ASSERT_EQ(recordings.size(), 2u);
    std::sort(recordings.begin(), recordings.end());
    EXPECT_TRUE(ReadWholeFile(recordings[0]) == FloatBytes(AudioFixtures::Counting(0, 5001, 2)));
    EXPECT_EQ(ReadWholeFile(recordings[1]), "");
}

// The hand-over inside the mixer's callback never waits for the mixer's lock:
// a host thread may hold it (adding or pausing another channel) meanwhile.
TEST_F(GaplessStreamTest, HandOverDoesNotWaitForTheMixerLock)
{
    auto a = openStream(localItem("a", 0, 2000));
    auto b = openStream(localItem("b", 2000, 2000), true);
    ASSERT_TRUE(a->connectGaplessly(b));

    std::mutex mutex;
    std::condition_variable changed;
    bool holding = false;
    bool pulled = false;
    bool heldThroughout = false;
    std::thread host([&] {
        std::lock_guard<std::recursive_mutex> mixerLock(m_mixer->m_mutex);
        std::unique_lock<std::mutex> guard(mutex);
        holding = true;
        changed.notify_all();
        // Bounded, so a regression fails instead of hanging the suite.
        heldThroughout = changed.wait_for(guard, std::chrono::seconds(20), [&] { return pulled; });
    });
    {
        std::unique_lock<std::mutex> guard(mutex);
        changed.wait(guard, [&] { return holding; });
    }
    const std::string out = m_mixer->pull(4000 * 8);
    {
        std::lock_guard<std::mutex> guard(mutex);
        pulled = true;
        changed.notify_all();
    }
    host.join();
    EXPECT_TRUE(heldThroughout);
    EXPECT_TRUE(out == FloatBytes(AudioFixtures::Counting(0, 4000, 2)));
    EXPECT_TRUE(m_handler.waitFor(Slot::Ended, a.get()));
}

// The player connects the next stream again whenever it reschedules (a rate
// change, a device reset, a looping toggle), on a host or pool thread, while
// the mixer thread may be handing over to it: the hand-over reads the
// connection as it is set, and the queue comes out whole.
TEST_F(GaplessStreamTest, ReschedulesRaceWithTheHandOver)
{
    constexpr int kRounds = 8;
    constexpr int kFrames = 1201;
    for (int round = 0; round < kRounds; ++round) {
        auto a = openStream(localItem("a" + std::to_string(round), 0, kFrames));
        auto b = openStream(localItem("b" + std::to_string(round), kFrames, kFrames), true);
        const DWORD channelA = a->channel();
        ASSERT_TRUE(a->connectGaplessly(b));
        std::atomic<bool> handedOver {false};
        std::atomic<bool> started {false};
        std::thread host([&] {
            while (!handedOver.load()) {
                a->connectGaplessly(b);
                started = true;
            }
        });
        while (!started.load())
            std::this_thread::yield();
        std::string out;
        for (int i = 0; i < 200 && out.size() < size_t(kFrames) * 2 * 8; ++i) {
            out += m_mixer->pull(256);
            handedOver = b->channel() == channelA;
        }
        handedOver = true;
        host.join();
        EXPECT_TRUE(
            out.compare(0, size_t(kFrames) * 2 * 8, FloatBytes(AudioFixtures::Counting(0, kFrames * 2, 2)))
            == 0)
            << "round " << round;
        a->close();
        b->close();
    }
}
