/*
 * Drives a mixer while its sources change it from inside their own procedures and other threads
 * change it from outside. HandOverSource delivers a running counter and swaps streams in the mixer
 * as it is being read, so a lost, repeated or reordered frame shows up in the output.
 * BlockingSource holds a mix open until it is released, which shows whether host calls have to
 * wait for it. The sources are locals passed as raw user pointers, so the tests free their streams
 * before the objects go out of scope.
 */
#include "platform/audio/bass.h"
#include "tests/platform/MixerTestSignals.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace {

constexpr DWORD kDecodeFloat = BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT;

DWORD SilenceProc(HSTREAM, void* buffer, DWORD length, void*)
{
    std::memset(buffer, 0, length);
    return length;
}

// A source in the role of the engine's gapless stream: it delivers a counter
// and, every 1500 frames, does what a hand-over does from inside its own
// procedure: makes a fresh stream and adds it paused to the mixer, takes the
// previous fresh one out and frees it, unpauses itself, and moves a sync.
struct HandOverSource {
    HSTREAM mixer = 0;
    HSTREAM self = 0;
    // The stream added by the latest hand-over. The next hand-over frees it, and the test frees
    // the last one once the procedure can no longer run.
    HSTREAM fresh = 0;
    HSYNC sync = 0;
    // Counts frames over the whole run, not per call, so the output can be checked across blocks.
    uint64_t next = 0;
    int handOvers = 0; // the pulling thread's count
    std::atomic<int> handOversSeen {0}; // the same, for other threads
    std::atomic<bool> closing {false}; // the test tears the mixer down

    // Does nothing on purpose: the hand-over only needs a sync it can set and remove.
    static void NoSync(HSYNC, DWORD, DWORD, void*) { }

    static DWORD Proc(HSTREAM handle, void* buffer, DWORD length, void* user)
    {
        auto* self = static_cast<HandOverSource*>(user);
        auto* out = static_cast<float*>(buffer);
        const DWORD frames = length / sizeof(float);
        for (DWORD i = 0; i < frames; ++i) {
            out[i] = CounterValue(self->next++, 0);
            // `next` has already been advanced, so the first hand-over comes right after frame
            // 1499 and can fall in the middle of a buffer.
            if (self->next % 1500 == 0)
                self->handOver(handle);
        }
        return frames * sizeof(float);
    }

    void handOver(HSTREAM handle)
    {
        ++handOvers;
        ++handOversSeen;
        HSTREAM created = BASS_StreamCreate(44100, 1, kDecodeFloat, SilenceProc, nullptr);
        EXPECT_NE(created, 0u);
        const BOOL added
            = BASS_Mixer_StreamAddChannel(mixer, created, BASS_MIXER_PAUSE | BASS_MIXER_NORAMPIN);
        // While the test is tearing the mixer down, the add may be refused; at any other time it
        // must succeed.
        EXPECT_TRUE(added || closing.load());
        // The previous stream leaves the mixer before it is freed. On the first hand-over there is
        // none yet.
        if (fresh) {
            BASS_Mixer_ChannelRemove(fresh);
            BASS_StreamFree(fresh);
        }
        fresh = created;
        BASS_ChannelSetPosition(fresh, 0, BASS_POS_BYTE);
        BASS_Mixer_ChannelFlags(handle, 0, BASS_MIXER_PAUSE);
        // Removing the old sync first keeps a single end sync on the source however many
        // hand-overs happen.
        if (sync)
            BASS_ChannelRemoveSync(handle, sync);
        sync = BASS_ChannelSetSync(handle, BASS_SYNC_END, 0, NoSync, nullptr);
    }
};

TEST(MixerHandOver, HandOverInsideAProcedureWhileAnotherThreadChangesTheMixer)
{
    // BASS_MIXER_NONSTOP keeps the mixer delivering full blocks while its sources are paused,
    // which the length check in the loop below relies on.
    HSTREAM mixer = BASS_Mixer_StreamCreate(44100, 1, kDecodeFloat | BASS_MIXER_NONSTOP);
    ASSERT_NE(mixer, 0u);
    HandOverSource gapless;
    gapless.mixer = mixer;
    gapless.self = BASS_StreamCreate(44100, 1, kDecodeFloat, HandOverSource::Proc, &gapless);
    ASSERT_NE(gapless.self, 0u);
    ASSERT_TRUE(BASS_Mixer_StreamAddChannel(mixer, gapless.self, BASS_MIXER_NORAMPIN));

    std::atomic<bool> done {false};
    std::atomic<int> hostRounds {0};
    std::thread host([&] {
        std::vector<HSTREAM> mine;
        while (!done.load()) {
            HSTREAM s = BASS_StreamCreate(48000, 1, kDecodeFloat, SilenceProc, nullptr);
            // Starts 400 bytes into the mixer's output, which is 100 frames of mono float.
            BASS_Mixer_StreamAddChannelEx(mixer, s, BASS_MIXER_PAUSE, 4 * 100, 0);
            BASS_Mixer_ChannelFlags(s, 0, BASS_MIXER_PAUSE);
            mine.push_back(s);
            // The host pauses and resumes the gapless source too, as the player does.
            BASS_Mixer_ChannelFlags(gapless.self, BASS_MIXER_PAUSE, BASS_MIXER_PAUSE);
            BASS_Mixer_ChannelFlags(gapless.self, 0, BASS_MIXER_PAUSE);
            BASS_Mixer_StreamGetChannels(mixer, nullptr, 0);
            // A fourth stream pushes out the oldest, so three stay in the mixer between rounds
            // while streams keep coming and going.
            if (mine.size() > 3) {
                BASS_Mixer_ChannelRemove(mine.front());
                BASS_StreamFree(mine.front());
                mine.erase(mine.begin());
            }
            ++hostRounds;
        }
        for (HSTREAM s : mine)
            BASS_StreamFree(s);
    });

    // The mixer's frames carry the counter in order; a pause only inserts zeros.
    uint64_t expected = 0;
    bool inOrder = true;
    float buffer[441];
    // Until both sides have done a fair share of work (bounded in case the
    // host thread is starved).
    for (int block = 0; inOrder && (block < 600 || hostRounds.load() < 50) && block < 200000; ++block) {
        const DWORD got = BASS_ChannelGetData(mixer, buffer, sizeof(buffer) | BASS_DATA_FLOAT);
        ASSERT_EQ(got, sizeof(buffer));
        for (float v : buffer) {
            // A zero is skipped without advancing `expected`, so this check needs a CounterValue
            // that is never zero.
            if (v == 0.0f)
                continue;
            if (v != CounterValue(expected, 0)) {
                inOrder = false;
                break;
            }
            ++expected;
        }
    }
    // The host loop ends only on this flag, so it must be set before the join.
    done = true;
    host.join();
    EXPECT_TRUE(inOrder) << "after frame " << expected;
    EXPECT_GT(gapless.handOvers, 10);
    EXPECT_GE(hostRounds.load(), 50);
    EXPECT_GT(expected, 10000u);

    // The mixer goes first so that it no longer pulls the source. `fresh` goes last because the
    // source's procedure replaces it.
    BASS_StreamFree(mixer);
    BASS_StreamFree(gapless.self);
    if (gapless.fresh)
        BASS_StreamFree(gapless.fresh);
}

// A source whose read blocks, as a network read does.
struct BlockingSource {
    // Guards `entered` and `released`, which the pulling thread and the test both use.
    std::mutex mutex;
    std::condition_variable condition;
    bool entered = false;
    bool released = false;

    static DWORD Proc(HSTREAM, void* buffer, DWORD length, void* user)
    {
        auto* self = static_cast<BlockingSource*>(user);
        std::unique_lock<std::mutex> lock(self->mutex);
        self->entered = true;
        self->condition.notify_all();
        // Waiting gives up the mutex, so the test can see `entered` and call release() meanwhile.
        // `released` stays true, so later calls pass straight through.
        self->condition.wait(lock, [self] { return self->released; });
        std::memset(buffer, 0, length);
        return length;
    }
    void release()
    {
        std::lock_guard<std::mutex> guard(mutex);
        released = true;
        condition.notify_all();
    }
};

TEST(MixerHandOver, HostPausesAndRemovesSourcesWhileOneBlocksInsideTheMix)
{
    HSTREAM mixer = BASS_Mixer_StreamCreate(44100, 1, kDecodeFloat | BASS_MIXER_NONSTOP);
    BlockingSource blocking;
    HSTREAM blocked = BASS_StreamCreate(44100, 1, kDecodeFloat, BlockingSource::Proc, &blocking);
    HSTREAM other = BASS_StreamCreate(44100, 1, kDecodeFloat, SilenceProc, nullptr);
    ASSERT_TRUE(BASS_Mixer_StreamAddChannel(mixer, blocked, 0));
    ASSERT_TRUE(BASS_Mixer_StreamAddChannel(mixer, other, 0));

    // The pull needs its own thread because it does not return until the source is released.
    std::thread puller([&] {
        float buffer[256];
        BASS_ChannelGetData(mixer, buffer, sizeof(buffer) | BASS_DATA_FLOAT);
    });
    {
        // Waits until the procedure is running, so the host calls below really happen in the
        // middle of a mix.
        std::unique_lock<std::mutex> lock(blocking.mutex);
        ASSERT_TRUE(
            blocking.condition.wait_for(lock, std::chrono::seconds(10), [&] { return blocking.entered; }));
    }

    // Run on another thread so that a call stuck behind the blocked source shows as a timeout and
    // not as a hanging test.
    auto changes = std::async(std::launch::async, [&] {
        const DWORD paused = BASS_Mixer_ChannelFlags(blocked, BASS_MIXER_PAUSE, BASS_MIXER_PAUSE);
        const BOOL removed = BASS_Mixer_ChannelRemove(other);
        const BOOL added = BASS_Mixer_StreamAddChannel(mixer, other, BASS_MIXER_PAUSE);
        const BOOL flushed = BASS_ChannelSetPosition(mixer, 0, BASS_POS_BYTE);
        return paused == DWORD(BASS_MIXER_PAUSE) && removed && added && flushed;
    });
    const bool finished = changes.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    // Must come before the join and the assertion: the puller, any stuck host call and the
    // destructor of the future would otherwise wait for the source forever.
    blocking.release();
    puller.join();
    ASSERT_TRUE(finished) << "a host call waited for the blocked source";
    EXPECT_TRUE(changes.get());

    BASS_StreamFree(mixer);
    BASS_StreamFree(blocked);
    BASS_StreamFree(other);
}

TEST(MixerHandOver, OutputMixerOnDeviceZeroTakesHostTransportDuringHandOvers)
{
    // Device 0 is the "no sound" device, so the test needs no hardware. The mixer has no decode
    // flag and is pulled by the output's thread, not by the test.
    ASSERT_TRUE(BASS_Init(0, 44100, 0, nullptr, nullptr));
    HSTREAM mixer = BASS_Mixer_StreamCreate(44100, 1, BASS_SAMPLE_FLOAT | BASS_MIXER_NONSTOP);
    ASSERT_NE(mixer, 0u);
    HandOverSource gapless;
    gapless.mixer = mixer;
    gapless.self = BASS_StreamCreate(44100, 1, kDecodeFloat, HandOverSource::Proc, &gapless);
    ASSERT_TRUE(BASS_Mixer_StreamAddChannel(mixer, gapless.self, 0));
    ASSERT_TRUE(BASS_ChannelPlay(mixer, TRUE));

    // What the player's transport does while the output threads mix.
    std::vector<float> bins(256);
    for (int round = 0; round < 40; ++round) {
        BASS_ChannelSlideAttribute(mixer, BASS_ATTRIB_VOL, round % 2 ? 1.0f : 0.2f, 5);
        // A 512-point FFT yields 256 values, the size of `bins`.
        BASS_ChannelGetData(mixer, bins.data(), BASS_DATA_FFT512 | BASS_DATA_FFT_REMOVEDC);
        BASS_ChannelGetPosition(mixer, BASS_POS_BYTE);
        BASS_Mixer_ChannelFlags(gapless.self, BASS_MIXER_PAUSE, BASS_MIXER_PAUSE);
        BASS_ChannelSetPosition(mixer, 0, BASS_POS_BYTE);
        BASS_ChannelPause(mixer);
        if (round % 5 == 0) {
            BASS_Pause();
            BASS_Start();
        }
        // Each round ends with the source resumed and the mixer playing, so the check after the
        // loop finds the output running.
        BASS_Mixer_ChannelFlags(gapless.self, 0, BASS_MIXER_PAUSE);
        EXPECT_TRUE(BASS_ChannelPlay(mixer, TRUE));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The output keeps pulling: the hand-overs go on.
    const int before = gapless.handOversSeen.load();
    // Waits up to 5 seconds for two more hand-overs, which take at most 3000 frames, or about 70
    // ms at 44100 Hz.
    for (int i = 0; i < 500 && gapless.handOversSeen.load() < before + 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GE(gapless.handOversSeen.load(), before + 2);
    EXPECT_EQ(BASS_ChannelIsActive(mixer), DWORD(BASS_ACTIVE_PLAYING));

    // Freeing the source waits for its procedure in flight on the output's
    // thread; after that nothing touches `gapless` any more.
    gapless.closing = true;
    ASSERT_TRUE(BASS_StreamFree(gapless.self));
    ASSERT_TRUE(BASS_StreamFree(mixer));
    // Read only now: the procedure writes `fresh` on the output's thread and cannot run once its
    // stream is freed.
    if (gapless.fresh)
        BASS_StreamFree(gapless.fresh);
    BASS_Free();
}

} // namespace
