/*
 * Exercises the core of the audio layer with streams whose samples come from procedures in memory:
 * handles and error codes, filling and ending, syncs, slides, re-entrant callbacks, frees and
 * locks across threads, and the owning guards. The streams are decode streams, so a procedure runs
 * when a test pulls data with BASS_ChannelGetData, on the pulling thread. Counter makes samples
 * that tell their own frame number, and Recorder keeps callbacks in order together with the thread
 * they came on. Whatever is passed as the user pointer has to stay alive until its stream is
 * freed.
 */
#include "platform/audio/BassAttachmentGuard.h"
#include "platform/audio/BassStreamGuard.h"
#include "platform/audio/bass.h"
#include "tests/platform/AudioTestUtil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Float output: a stereo frame takes 8 bytes, the unit behind the byte counts below.
constexpr DWORD kDecodeFloat = BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT;

// A user stream whose procedure writes consecutive frame numbers (channel 0)
// and their negation (channel 1), at most `piece` bytes per call, and ends
// after `total` frames.
struct Counter {
    // Kept between calls and unknown to the layer: a test that wants the same samples again after
    // a seek has to set it back itself.
    uint32_t next = 0;
    uint32_t total = 1000;
    DWORD piece = 0xFFFFFFFF;
    std::atomic<int> calls {0};
    bool zeroOnce = false; // give 0 bytes on the next call

    static DWORD Proc(HSTREAM, void* buffer, DWORD length, void* user)
    {
        auto* self = static_cast<Counter*>(user);
        ++self->calls;
        if (self->zeroOnce) {
            self->zeroOnce = false;
            return 0;
        }
        auto* out = static_cast<float*>(buffer);
        // Whole frames only: a piece of 100 bytes gives 12 frames, 96 bytes.
        const DWORD frames = std::min(length, self->piece) / 8;
        DWORD n = 0;
        for (; n < frames && self->next < self->total; ++n, ++self->next) {
            out[2 * n] = static_cast<float>(self->next);
            out[2 * n + 1] = -static_cast<float>(self->next);
        }
        // The end flag shares the return value with the byte count and comes with the last data,
        // not in a call of its own: with a total of 1000, the call that writes frame 999 also
        // reports the end.
        return n * 8 | (self->next >= self->total ? BASS_STREAMPROC_END : 0);
    }
};

// Records sync calls in order.
struct Recorder {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> events;
    // Entry i is the thread that added event i; both vectors change under the same lock, so they
    // stay in step.
    std::vector<std::thread::id> threads;

    void add(std::string event)
    {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(std::move(event));
        threads.push_back(std::this_thread::get_id());
        changed.notify_all();
    }
    // Gives up after ten seconds and returns false, so a sync that does not come fails the test
    // instead of hanging it. Events recorded before the call count too.
    bool waitFor(size_t count)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return events.size() >= count; });
    }
    // Returns a copy, so the caller can compare it without holding the lock while callbacks may
    // still add to it.
    std::vector<std::string> snapshot()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }
};

// One function per N, so the recorded text tells which sync fired: Tagged<1> with data 0 adds
// "sync1:0". The user pointer must be a Recorder; null will do only for a sync that does not fire.
template <int N> void Tagged(HSYNC, DWORD, DWORD data, void* user)
{
    static_cast<Recorder*>(user)->add("sync" + std::to_string(N) + ":" + std::to_string(data));
}

} // namespace

TEST(AudioCore, ErrorCodesArePerThread)
{
    EXPECT_EQ(BASS_ChannelGetData(12345, nullptr, 0), 0xFFFFFFFFu);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
    std::thread([] {
        // A new thread starts with no error, although the thread that made it has one pending.
        EXPECT_EQ(BASS_ErrorGetCode(), 0);
        EXPECT_NE(BASS_GetVersion(), 0u);
        EXPECT_EQ(BASS_SetConfig(0x7777, 1), FALSE);
        EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_ILLTYPE);
    }).join();
    // The failure in the other thread left this thread's code as it was.
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
    // Every call sets it, success included.
    EXPECT_TRUE(BASS_SetConfig(BASS_CONFIG_UPDATETHREADS, 3));
    EXPECT_EQ(BASS_ErrorGetCode(), 0);
    EXPECT_EQ(BASS_GetConfig(BASS_CONFIG_UPDATETHREADS), 3u);
    EXPECT_NE(BASS_GetConfigPtr(BASS_CONFIG_ADDON_FUNCTIONS), nullptr);
}

TEST(AudioCore, StaleAndForeignHandlesFailCleanly)
{
    Counter counter;
    // Handles are counted relative to this value, so whatever else is open in the process does not
    // matter.
    const DWORD baseline = BASS_GetConfig(BASS_CONFIG_HANDLES);
    const HSTREAM stream = BASS_StreamCreate(44100, 2, kDecodeFloat, &Counter::Proc, &counter);
    ASSERT_NE(stream, 0u);
    const HSYNC sync = BASS_ChannelSetSync(stream, BASS_SYNC_END, 0, &Tagged<1>, nullptr);
    const HFX fx = BASS_ChannelSetFX(stream, BASS_FX_VOLUME, 0);
    ASSERT_NE(sync, 0u);
    ASSERT_NE(fx, 0u);
    // The stream, its sync and its effect each take a handle.
    EXPECT_EQ(BASS_GetConfig(BASS_CONFIG_HANDLES), baseline + 3);
    // A sync or effect handle is not a channel.
    EXPECT_EQ(BASS_ChannelIsActive(sync), DWORD(BASS_ACTIVE_STOPPED));
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
    EXPECT_FALSE(BASS_StreamFree(fx));

    ASSERT_TRUE(BASS_StreamFree(stream));
    // Freeing the stream gave back the handles of its sync and effect as well.
    EXPECT_EQ(BASS_GetConfig(BASS_CONFIG_HANDLES), baseline);
    float buffer[16];
    // The freed handle, zero, all bits set, the freed handle with one bit flipped, and a small
    // number: a lookup that checked just part of a handle would accept one of them.
    for (DWORD handle : {stream, 0u, 0xFFFFFFFFu, stream ^ 0x00100000u, 0x7FFFFu}) {
        EXPECT_EQ(BASS_ChannelGetData(handle, buffer, sizeof(buffer)), 0xFFFFFFFFu);
        EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
        EXPECT_FALSE(BASS_ChannelSetPosition(handle, 0, BASS_POS_BYTE));
        EXPECT_EQ(BASS_ChannelGetLength(handle, BASS_POS_BYTE), ~QWORD(0));
        EXPECT_FALSE(BASS_ChannelSetAttribute(handle, BASS_ATTRIB_VOL, 1));
        EXPECT_FALSE(BASS_StreamFree(handle));
        EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
    }
    // The effect went with its stream, so its handle is stale without having been removed.
    EXPECT_FALSE(BASS_FXSetParameters(fx, buffer));
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
    // A new stream never gets the freed handle back at once.
    const HSTREAM next = BASS_StreamCreate(44100, 2, kDecodeFloat, &Counter::Proc, &counter);
    EXPECT_NE(next, stream);
    BASS_StreamFree(next);
}

TEST(AudioCore, UserStreamFillsEndsAndRevives)
{
    Counter counter;
    counter.total = 1000;
    counter.piece = 100; // 12 frames a call, plus a partial frame
    const HSTREAM stream = BASS_StreamCreate(44100, 2, kDecodeFloat, &Counter::Proc, &counter);
    ASSERT_NE(stream, 0u);
    EXPECT_EQ(BASS_ChannelGetDevice(stream), DWORD(BASS_NODEVICE));
    std::vector<float> buffer(2000);
    // Called again until the request is filled; 803 bytes round down to 100 frames.
    ASSERT_EQ(BASS_ChannelGetData(stream, buffer.data(), 803), 800u);
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(buffer[2 * i], float(i));
        ASSERT_EQ(buffer[2 * i + 1], -float(i));
    }
    // A procedure giving 0 ends the call early, without ending the stream.
    counter.zeroOnce = true;
    EXPECT_EQ(BASS_ChannelGetData(stream, buffer.data(), 800), 0u);
    EXPECT_EQ(BASS_ErrorGetCode(), 0);
    // Zero bytes without the end flag mean no data for now; the stream goes on playing.
    EXPECT_EQ(BASS_ChannelIsActive(stream), DWORD(BASS_ACTIVE_PLAYING));
    // The end: what is left, then 0xFFFFFFFF with "ended" and no more calls.
    ASSERT_EQ(BASS_ChannelGetData(stream, buffer.data(), 8000), 900u * 8);
    EXPECT_EQ(buffer[0], 100.0f);
    // Remembered to show that neither a pull after the end nor the seek back calls the procedure.
    const int calls = counter.calls;
    EXPECT_EQ(BASS_ChannelGetData(stream, buffer.data(), 800), 0xFFFFFFFFu);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_ENDED);
    EXPECT_EQ(counter.calls, calls);
    EXPECT_EQ(BASS_ChannelIsActive(stream), DWORD(BASS_ACTIVE_STOPPED));
    EXPECT_EQ(BASS_ChannelGetPosition(stream, BASS_POS_BYTE), 1000u * 8);
    // Revival: position 0 without calling the procedure; then it plays again.
    counter.next = 0;
    ASSERT_TRUE(BASS_ChannelSetPosition(stream, 0, BASS_POS_BYTE));
    EXPECT_EQ(counter.calls, calls);
    EXPECT_EQ(BASS_ChannelGetPosition(stream, BASS_POS_BYTE), 0u);
    ASSERT_EQ(BASS_ChannelGetData(stream, buffer.data(), 80), 80u);
    EXPECT_EQ(buffer[0], 0.0f);
    BASS_StreamFree(stream);
}

TEST(AudioCore, StreamRevivedFromInsideItsProcedureIsNotEnded)
{
    struct State {
        HSTREAM self = 0;
        int calls = 0;
    } state;
    auto proc = [](HSTREAM handle, void* buffer, DWORD length, void* user) -> DWORD {
        auto* s = static_cast<State*>(user);
        // On the first call alone the procedure seeks its own stream and then reports an end. That
        // end belongs to the position before the seek and must not stop the revived stream.
        if (++s->calls == 1) {
            std::memset(buffer, 0, length);
            // Revives itself before reporting the end of the old position.
            EXPECT_TRUE(BASS_ChannelSetPosition(handle, 0, BASS_POS_BYTE));
            return 8 | BASS_STREAMPROC_END;
        }
        std::memset(buffer, 0, length);
        return length;
    };
    state.self = BASS_StreamCreate(48000, 2, kDecodeFloat, proc, &state);
    float buffer[64];
    // Room for one frame, so this pull is satisfied by the first call.
    EXPECT_EQ(BASS_ChannelGetData(state.self, buffer, 8), 8u);
    EXPECT_EQ(BASS_ChannelIsActive(state.self), DWORD(BASS_ACTIVE_PLAYING));
    // 64 floats are 256 bytes, filled by later calls that report no end.
    EXPECT_EQ(BASS_ChannelGetData(state.self, buffer, sizeof(buffer)), sizeof(buffer));
    BASS_StreamFree(state.self);
}

TEST(AudioCore, SyncsFireInOrderOnThePullingThreadAndFreeComesLast)
{
    Recorder recorder;
    struct Source {
        Recorder* recorder;
        // Calls left until the end: with 3 the procedure returns 8, 8, then 8 with the end flag;
        // with 1 it ends on the next call.
        int left = 3;
    } source {&recorder};
    auto proc = [](HSTREAM, void* buffer, DWORD length, void* user) -> DWORD {
        auto* s = static_cast<Source*>(user);
        s->recorder->add("proc");
        std::memset(buffer, 0, 8);
        return length >= 8 && --s->left > 0 ? 8 : (8 | BASS_STREAMPROC_END);
    };
    const HSTREAM stream = BASS_StreamCreate(44100, 2, kDecodeFloat, proc, &source);
    // Set first but expected last: it waits for the free, whatever its place among the syncs.
    ASSERT_NE(BASS_ChannelSetSync(stream, BASS_SYNC_FREE, 0, &Tagged<9>, &recorder), 0u);
    ASSERT_NE(BASS_ChannelSetSync(stream, BASS_SYNC_END, 0, &Tagged<1>, &recorder), 0u);
    // On this decode stream the mix-time flag does not move the sync ahead; it fires in the order
    // the syncs were set, between 1 and 4.
    ASSERT_NE(BASS_ChannelSetSync(stream, BASS_SYNC_END | BASS_SYNC_MIXTIME, 0, &Tagged<2>, &recorder), 0u);
    const HSYNC removed = BASS_ChannelSetSync(stream, BASS_SYNC_END, 0, &Tagged<3>, &recorder);
    ASSERT_NE(BASS_ChannelSetSync(stream, BASS_SYNC_END | BASS_SYNC_ONETIME, 0, &Tagged<4>, &recorder), 0u);
    EXPECT_TRUE(BASS_ChannelRemoveSync(stream, removed));
    // A second removal of the same sync fails, since its handle is gone.
    EXPECT_FALSE(BASS_ChannelRemoveSync(stream, removed));
    EXPECT_EQ(BASS_ChannelSetSync(stream, 0x55, 0, &Tagged<5>, &recorder), 0u);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_ILLTYPE);

    std::thread puller([&] {
        float buffer[2];
        // One frame a pull, until the pull after the end reports failure.
        while (BASS_ChannelGetData(stream, buffer, 8) != 0xFFFFFFFFu) { }
    });
    // Taken before the join, because a joined thread object no longer has its id.
    const auto pullerId = puller.get_id();
    puller.join();
    {
        std::lock_guard<std::mutex> lock(recorder.mutex);
        // Three procedure calls, then syncs 1, 2 and 4. Sync 3 was removed and sync 9 waits for
        // the free.
        ASSERT_EQ(recorder.events.size(), 6u);
        for (size_t i = 3; i < 6; ++i) {
            EXPECT_EQ(recorder.threads[i], pullerId);
        }
    }
    // Revive and end again: the one-time sync does not come back.
    source.left = 1;
    BASS_ChannelSetPosition(stream, 0, BASS_POS_BYTE);
    float buffer[2];
    BASS_ChannelGetData(stream, buffer, 8);
    BASS_StreamFree(stream);
    // The second round has syncs 1 and 2 but not 4, which was used up by the first end.
    EXPECT_EQ(recorder.snapshot(),
        (std::vector<std::string> {"proc", "proc", "proc", "sync1:0", "sync2:0", "sync4:0", "proc", "sync1:0",
            "sync2:0", "sync9:0"}));
}

TEST(AudioCore, SlidesRunInRealTimeAndAlwaysFireTheirSync)
{
    Recorder recorder;
    Counter counter;
    const HSTREAM stream = BASS_StreamCreate(44100, 2, kDecodeFloat, &Counter::Proc, &counter);
    ASSERT_NE(BASS_ChannelSetSync(stream, BASS_SYNC_SLIDE, 0, &Tagged<1>, &recorder), 0u);

    // Nobody pulls this stream; the slide still ends and fires.
    ASSERT_TRUE(BASS_ChannelSlideAttribute(stream, BASS_ATTRIB_VOL, 0.25f, 30));
    // Nothing drives the slide but time, so the test waits for the callback rather than for the 30
    // ms.
    ASSERT_TRUE(recorder.waitFor(1));
    float value = 0;
    ASSERT_TRUE(BASS_ChannelGetAttribute(stream, BASS_ATTRIB_VOL, &value));
    EXPECT_EQ(value, 0.25f);
    EXPECT_FALSE(BASS_ChannelIsSliding(stream, BASS_ATTRIB_VOL));

    // A long logarithmic slide is in between its ends, and replacing it fires
    // its sync at once.
    ASSERT_TRUE(BASS_ChannelSlideAttribute(stream, BASS_ATTRIB_VOL | BASS_SLIDE_LOG, 1.0f, 60000));
    ASSERT_TRUE(BASS_ChannelGetAttribute(stream, BASS_ATTRIB_VOL, &value));
    // The slide starts at 0.25 and has a minute to run, so the value read at once is still well
    // short of 1.
    EXPECT_GE(value, 0.25f);
    EXPECT_LT(value, 1.0f);
    EXPECT_TRUE(BASS_ChannelIsSliding(stream, BASS_ATTRIB_VOL));
    ASSERT_TRUE(BASS_ChannelSlideAttribute(stream, BASS_ATTRIB_VOL, 0.0f, 60000));
    // One event from the finished slide and one from the slide just replaced; the new one has not
    // ended yet.
    EXPECT_EQ(recorder.snapshot().size(), 2u);
    // A 0 ms slide sets the value and fires too (twice: it replaces the slide).
    ASSERT_TRUE(BASS_ChannelSlideAttribute(stream, BASS_ATTRIB_VOL, 0.5f, 0));
    // Two more events inside the call: the end of the replaced slide and the end of the new one.
    EXPECT_EQ(recorder.snapshot().size(), 4u);
    ASSERT_TRUE(BASS_ChannelGetAttribute(stream, BASS_ATTRIB_VOL, &value));
    EXPECT_EQ(value, 0.5f);
    for (const auto& event : recorder.snapshot()) {
        // The data of a slide sync is the number of the attribute that was sliding.
        EXPECT_EQ(event, "sync1:" + std::to_string(BASS_ATTRIB_VOL));
    }
    EXPECT_FALSE(BASS_ChannelSlideAttribute(stream, 0x4444, 1.0f, 10));
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_ILLTYPE);
    BASS_StreamFree(stream);
}

TEST(AudioCore, ProceduresMayCallBackIntoTheLayer)
{
    // From inside its procedure a stream creates and frees streams, sets and
    // removes syncs, changes attributes and its own position, and finally
    // frees itself: the free completes after the procedure returns.
    struct State {
        HSTREAM other = 0;
        Recorder recorder;
        int calls = 0;
    } state;
    Counter otherCounter;
    state.other = BASS_StreamCreate(44100, 2, kDecodeFloat, &Counter::Proc, &otherCounter);
    auto proc = [](HSTREAM self, void* buffer, DWORD length, void* user) -> DWORD {
        auto* s = static_cast<State*>(user);
        ++s->calls;
        Counter inner;
        // The Counter behind this stream is a local of the procedure, so the stream has to be
        // freed before the procedure returns.
        const HSTREAM made = BASS_StreamCreate(22050, 1, kDecodeFloat, &Counter::Proc, &inner);
        EXPECT_NE(made, 0u);
        float pulled[8];
        EXPECT_NE(BASS_ChannelGetData(s->other, pulled, sizeof(pulled)), 0xFFFFFFFFu);
        const HSYNC sync = BASS_ChannelSetSync(self, BASS_SYNC_END, 0, &Tagged<7>, &s->recorder);
        // Removed before any end is reached, so no "sync7" may appear in the recording.
        EXPECT_TRUE(BASS_ChannelRemoveSync(self, sync));
        EXPECT_TRUE(BASS_ChannelSetAttribute(self, BASS_ATTRIB_VOL, 0.5f));
        EXPECT_TRUE(BASS_ChannelSlideAttribute(self, BASS_ATTRIB_VOL, 0.1f, 0));
        EXPECT_TRUE(BASS_ChannelSetPosition(self, 0, BASS_POS_BYTE));
        EXPECT_TRUE(BASS_StreamFree(made));
        EXPECT_TRUE(BASS_StreamFree(s->other));
        // The free cannot wait for the procedure it is called from: it succeeds at once and
        // finishes after the return.
        EXPECT_TRUE(BASS_StreamFree(self));
        // Recorded after the free was asked for and yet ahead of the free sync, which proves that
        // the stream outlived its running procedure.
        s->recorder.add("proc done");
        std::memset(buffer, 0, length);
        return length;
    };
    const HSTREAM stream = BASS_StreamCreate(44100, 2, kDecodeFloat, proc, &state);
    ASSERT_NE(BASS_ChannelSetSync(stream, BASS_SYNC_FREE, 0, &Tagged<8>, &state.recorder), 0u);
    float buffer[32];
    // The pull under way still delivers the bytes of the call that freed the stream.
    EXPECT_EQ(BASS_ChannelGetData(stream, buffer, sizeof(buffer)), sizeof(buffer));
    EXPECT_EQ(state.recorder.snapshot(), (std::vector<std::string> {"proc done", "sync8:0"}));
    // By now the handle is unknown: stopped is the answer, with the handle error behind it.
    EXPECT_EQ(BASS_ChannelIsActive(stream), DWORD(BASS_ACTIVE_STOPPED));
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
    EXPECT_EQ(BASS_ChannelGetData(state.other, buffer, sizeof(buffer)), 0xFFFFFFFFu);
    EXPECT_EQ(state.calls, 1);
}

TEST(AudioCore, FreeWaitsOnlyForItsOwnProcedureInFlight)
{
    // Tells the test that the procedure is running; the other promise lets the procedure go on.
    // With the two of them the overlap does not depend on timing.
    std::promise<void> entered;
    std::promise<void> release;
    auto releaseFuture = release.get_future().share();
    struct State {
        std::promise<void>* entered;
        std::shared_future<void> release;
        std::atomic<bool> returned {false};
        bool first = true;
    } state {&entered, releaseFuture};
    auto blocking = [](HSTREAM, void* buffer, DWORD length, void* user) -> DWORD {
        auto* s = static_cast<State*>(user);
        if (s->first) {
            // Cleared before the signal: later calls must neither block nor set the promise again,
            // which would throw.
            s->first = false;
            s->entered->set_value();
            s->release.wait();
        }
        std::memset(buffer, 0, length);
        s->returned = true;
        return length;
    };
    const HSTREAM stream = BASS_StreamCreate(44100, 2, kDecodeFloat, blocking, &state);
    Counter counter;
    const HSTREAM other = BASS_StreamCreate(44100, 2, kDecodeFloat, &Counter::Proc, &counter);
    std::thread puller([&] {
        float buffer[16];
        BASS_ChannelGetData(stream, buffer, sizeof(buffer));
    });
    entered.get_future().wait();
    // Another stream is not held up by the blocked procedure, nor is a
    // reposition of the blocked user stream.
    float buffer[16];
    EXPECT_EQ(BASS_ChannelGetData(other, buffer, sizeof(buffer)), sizeof(buffer));
    EXPECT_TRUE(BASS_StreamFree(other));
    EXPECT_TRUE(BASS_ChannelSetPosition(stream, 0, BASS_POS_BYTE));
    auto freed = std::async(std::launch::async, [&] { return BASS_StreamFree(stream); });
    // The free has to be still waiting after 50 ms, since the procedure has not been let go.
    EXPECT_EQ(freed.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    release.set_value();
    EXPECT_TRUE(freed.get());
    // Set by the procedure just before it returns, so seeing it here shows that the free did not
    // overtake it.
    EXPECT_TRUE(state.returned);
    // Joined before the locals go, because the thread pulls into the stream whose state they hold.
    puller.join();
}

TEST(AudioCore, ChannelLockKeepsOtherThreadsOut)
{
    Counter counter;
    // Far more frames than the test pulls, so no end interferes with the lock.
    counter.total = 1u << 30;
    const HSTREAM stream = BASS_StreamCreate(44100, 2, kDecodeFloat, &Counter::Proc, &counter);
    EXPECT_FALSE(BASS_ChannelLock(stream, FALSE)); // not locked
    ASSERT_TRUE(BASS_ChannelLock(stream, TRUE));
    // The lock counts its holds: two locks need two unlocks before another thread gets in.
    ASSERT_TRUE(BASS_ChannelLock(stream, TRUE)); // re-entrant
    std::atomic<bool> pulled {false};
    std::thread other([&] {
        float buffer[2];
        BASS_ChannelGetData(stream, buffer, 8);
        pulled = true;
    });
    float buffer[2];
    EXPECT_EQ(BASS_ChannelGetData(stream, buffer, 8), 8u); // the locking thread may pull
    ASSERT_TRUE(BASS_ChannelLock(stream, FALSE));
    // One hold is left. The pause gives the other thread time to pull if the first unlock had
    // wrongly released the channel.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(pulled);
    ASSERT_TRUE(BASS_ChannelLock(stream, FALSE));
    // The last unlock lets the waiting pull finish; without it this join would not return.
    other.join();
    EXPECT_TRUE(pulled);
    BASS_StreamFree(stream);
}

// A free from another thread takes the handle away at once and waits for the
// lock: the locking thread still unlocks by the handle, and the free ends.
TEST(AudioCore, ALockedChannelFreedElsewhereIsUnlockedByItsHandle)
{
    // Static because the detached thread may still use the stream, and through it the counter,
    // after the test has returned.
    static Counter counter;
    counter.total = 1u << 30;
    const HSTREAM stream = BASS_StreamCreate(44100, 2, kDecodeFloat, &Counter::Proc, &counter);
    ASSERT_TRUE(BASS_ChannelLock(stream, TRUE));
    // Shared with the freeing thread, which outlives the test when the free
    // never ends.
    auto freed = std::make_shared<std::atomic<bool>>(false);
    std::thread([stream, freed] {
        BASS_StreamFree(stream);
        *freed = true;
    }).detach();
    // Gone from the table before the free waits for the lock.
    for (int i = 0; i < 2000 && BASS_ChannelIsActive(stream) != BASS_ACTIVE_STOPPED; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The handle is gone from the table, yet the free has not returned, because this thread holds
    // the lock.
    EXPECT_FALSE(*freed);
    // Still accepted from the thread that holds the lock, although other calls no longer know the
    // handle.
    EXPECT_TRUE(BASS_ChannelLock(stream, FALSE));
    // Polls for about five seconds at most, so a free that hangs fails the test rather than
    // stopping the run.
    for (int i = 0; i < 5000 && !*freed; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(*freed) << "the free still waits for the lock";
    // No hold is left and the channel is gone, so a further unlock fails.
    EXPECT_FALSE(BASS_ChannelLock(stream, FALSE));
}

TEST(AudioCore, GuardsFreeRemoveAndHandOverWhatTheyOwn)
{
    Counter counter;
    counter.total = 10;
    HSTREAM gone = 0;
    {
        BassStreamGuard first(BASS_StreamCreate(44100, 2, kDecodeFloat, &Counter::Proc, &counter));
        ASSERT_TRUE(first);
        // The move empties the first guard, so the stream is freed once, when the second guard
        // leaves the scope.
        BassStreamGuard second = std::move(first);
        EXPECT_FALSE(first);
        gone = second.get();
    }
    BASS_CHANNELINFO info {};
    EXPECT_FALSE(BASS_ChannelGetInfo(gone, &info));
    // A handle the layer no longer knows: the guard says so, once.
    BassStreamGuard stale(gone);
    // The failed free empties the guard all the same, so the next reset has nothing to do and
    // succeeds.
    EXPECT_FALSE(stale.reset());
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
    EXPECT_TRUE(stale.reset());

    Recorder recorder;
    // Declared before the sync and effect guards and therefore destroyed after them: they name
    // this stream when they remove what they hold.
    BassStreamGuard stream(BASS_StreamCreate(44100, 2, kDecodeFloat, &Counter::Proc, &counter));
    ASSERT_TRUE(stream);
    BassSyncGuard removed(
        stream.get(), BASS_ChannelSetSync(stream.get(), BASS_SYNC_END, 0, &Tagged<1>, &recorder));
    BassSyncGuard kept(
        stream.get(), BASS_ChannelSetSync(stream.get(), BASS_SYNC_END, 0, &Tagged<2>, &recorder));
    ASSERT_TRUE(removed);
    ASSERT_TRUE(kept);
    EXPECT_TRUE(removed.reset());
    EXPECT_FALSE(removed);

    const BASS_FX_VOLUME_PARAM volume {0.5f, 0.5f, 0.0f, 0};
    BassFxGuard effect(stream.get(), BASS_ChannelSetFX(stream.get(), BASS_FX_VOLUME, 1));
    BassFxGuard forgotten(stream.get(), BASS_ChannelSetFX(stream.get(), BASS_FX_VOLUME, 2));
    ASSERT_TRUE(effect);
    ASSERT_TRUE(forgotten);
    const HFX removedFx = effect.get();
    const HFX keptFx = forgotten.get();
    EXPECT_TRUE(effect.reset());
    EXPECT_FALSE(BASS_FXSetParameters(removedFx, &volume));
    // Release gives up ownership without removing the effect, so the effect still takes parameters
    // on the next line.
    forgotten.release();
    EXPECT_TRUE(BASS_FXSetParameters(keptFx, &volume));

    PullAll(stream.get(), 2);
    // The pull ran into the end of the ten frames, and just the sync that was kept fired.
    EXPECT_EQ(recorder.snapshot(), std::vector<std::string> {"sync2:0"});
    // What was let go without removing goes with its channel.
    kept.release();
    EXPECT_TRUE(stream.reset());
    EXPECT_FALSE(BASS_FXSetParameters(keptFx, &volume));
}
