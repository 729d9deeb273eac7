/*
 * Drives the audio layer through device 0, which needs no sound hardware or server, and checks the
 * states it reports and the samples it plays. In the tests that compare sound, a SignalSource
 * feeds a mixer, the output's own thread pulls from that mixer, and a NoSoundCapture keeps what
 * the device received for the test thread to examine. The device belongs to the whole process, so
 * each test initialises it at the start and frees it at the end. Streams hold a raw pointer to
 * their SignalSource and syncs one to their user struct, so they are freed before those locals go
 * out of scope.
 */
#include "platform/audio/NoSoundSink.h"
#include "platform/audio/bass.h"
#include "tests/platform/MixerTestSignals.h"
#include "tests/support/NoSoundCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

// Walks one device through its life in order: uninitialised, initialised, re-initialised, paused,
// stopped, started and freed. The steps build on each other, as each expected state follows from
// the call before it.
TEST(OutputNoSound, DeviceCallsAndStates)
{
    // This holds only while nothing in the process has initialised a device, so a test that runs
    // earlier must have freed its own. The value is DWORD(-1).
    EXPECT_EQ(BASS_GetDevice(), 0xFFFFFFFFu);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_INIT);
    BASS_DEVICEINFO info {};
    ASSERT_TRUE(BASS_GetDeviceInfo(0, &info));
    EXPECT_STREQ(info.name, "No sound");
    EXPECT_TRUE(info.flags & BASS_DEVICE_ENABLED);
    EXPECT_EQ(BASS_Mixer_StreamCreate(44100, 2, BASS_SAMPLE_FLOAT), 0u) << "a playing mixer needs a device";
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_INIT);

    ASSERT_TRUE(BASS_Init(0, 48000, 0, nullptr, nullptr));
    // Without BASS_DEVICE_REINIT a second initialisation is refused and the first one stays in
    // force.
    EXPECT_FALSE(BASS_Init(0, 48000, 0, nullptr, nullptr));
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_ALREADY);
    EXPECT_EQ(BASS_GetDevice(), 0u);
    BASS_INFO bassInfo {};
    ASSERT_TRUE(BASS_GetInfo(&bassInfo));
    EXPECT_EQ(bassInfo.freq, 48000u);
    EXPECT_EQ(BASS_IsStarted(), 1u);

    // Re-initialisation in place keeps the channels.
    SignalSource source;
    source.value = [](uint64_t, unsigned) { return 0.1f; };
    ASSERT_NE(source.create(44100), 0u);
    HSTREAM mixer = BASS_Mixer_StreamCreate(44100, 1, BASS_SAMPLE_FLOAT | BASS_MIXER_NONSTOP);
    ASSERT_NE(mixer, 0u);
    EXPECT_EQ(BASS_ChannelIsActive(mixer), DWORD(BASS_ACTIVE_STOPPED));
    ASSERT_TRUE(BASS_Mixer_StreamAddChannel(mixer, source.handle, 0));
    ASSERT_TRUE(BASS_Init(0, 44100, BASS_DEVICE_REINIT | BASS_DEVICE_FREQ, nullptr, nullptr));
    ASSERT_TRUE(BASS_GetInfo(&bassInfo));
    EXPECT_EQ(bassInfo.freq, 44100u);
    // A null array with a count of 0 asks only how many sources there are. The answer 1 shows that
    // the source added before the re-initialisation is still attached.
    EXPECT_EQ(BASS_Mixer_StreamGetChannels(mixer, nullptr, 0), 1u);

    ASSERT_TRUE(BASS_ChannelPlay(mixer, TRUE));
    EXPECT_EQ(BASS_ChannelIsActive(mixer), DWORD(BASS_ACTIVE_PLAYING));
    ASSERT_TRUE(BASS_ChannelPause(mixer));
    EXPECT_EQ(BASS_ChannelIsActive(mixer), DWORD(BASS_ACTIVE_PAUSED));
    // This pauses the whole output, unlike the channel pause above. Until BASS_Start, playing any
    // channel on it fails with BASS_ERROR_START.
    ASSERT_TRUE(BASS_Pause());
    EXPECT_EQ(BASS_IsStarted(), 0u);
    EXPECT_FALSE(BASS_ChannelPlay(mixer, TRUE));
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_START);
    ASSERT_TRUE(BASS_Start());
    ASSERT_TRUE(BASS_ChannelPlay(mixer, TRUE));
    EXPECT_EQ(BASS_ChannelIsActive(mixer), DWORD(BASS_ACTIVE_PLAYING));
    // Stopping the output stops what plays on it until it is played again.
    ASSERT_TRUE(BASS_Stop());
    EXPECT_EQ(BASS_IsStarted(), 0u);
    EXPECT_EQ(BASS_ChannelIsActive(mixer), DWORD(BASS_ACTIVE_STOPPED));
    ASSERT_TRUE(BASS_Start());
    // Starting the output again does not resume the mixer; it takes a BASS_ChannelPlay of its own.
    EXPECT_EQ(BASS_ChannelIsActive(mixer), DWORD(BASS_ACTIVE_STOPPED));
    ASSERT_TRUE(BASS_ChannelPlay(mixer, FALSE));
    EXPECT_EQ(BASS_ChannelIsActive(mixer), DWORD(BASS_ACTIVE_PLAYING));
    EXPECT_FALSE(BASS_ChannelPlay(source.handle, TRUE)) << "decoding channels do not play";
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_DECODE);

    // Freeing the device stops the mixer and leaves decoding channels alone.
    ASSERT_TRUE(BASS_Free());
    EXPECT_FALSE(BASS_Free());
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_INIT);
    EXPECT_EQ(BASS_ChannelIsActive(mixer), DWORD(BASS_ACTIVE_STOPPED));
    // 16 floats are 64 bytes. The length and the BASS_DATA_FLOAT flag share one argument, and the
    // return value is the byte count alone.
    float samples[16];
    EXPECT_EQ(
        BASS_ChannelGetData(source.handle, samples, sizeof(samples) | BASS_DATA_FLOAT), sizeof(samples));
    BASS_StreamFree(mixer);
    BASS_StreamFree(source.handle);
}

// Compares the device's input bit for bit with the source, then checks position and spectrum on
// the same mixer. Source, mixer and device all run at 44100 Hz, so no resampling alters the
// values.
TEST(OutputNoSound, MixerOutputReachesDeviceZeroUnchangedAndGivesASpectrum)
{
    NoSoundCapture capture;
    ASSERT_TRUE(BASS_Init(0, 44100, 0, nullptr, nullptr));
    HSTREAM mixer = BASS_Mixer_StreamCreate(44100, 2, BASS_SAMPLE_FLOAT | BASS_MIXER_NONSTOP);
    SignalSource counter;
    counter.channels = 2;
    counter.value = CounterValue;
    ASSERT_NE(counter.create(44100), 0u);
    // A ramp at the start would scale the first frames, and they would no longer equal the
    // counter.
    ASSERT_TRUE(BASS_Mixer_StreamAddChannel(mixer, counter.handle, BASS_MIXER_NORAMPIN));
    ASSERT_TRUE(BASS_ChannelPlay(mixer, FALSE));

    const std::vector<float> out = capture.waitFor(8820);
    ASSERT_GE(out.size(), 8820u * 2);
    // The device may take silence before the mixer's first block. CounterValue is never 0 (frame 0
    // gives 1/2^20), so the first non-zero sample is the start of the sound, and an even index
    // puts it on channel 0.
    size_t first = 0;
    while (first < out.size() && out[first] == 0.0f)
        ++first;
    ASSERT_EQ(first % 2, 0u);
    for (size_t i = first; i < out.size(); ++i)
        ASSERT_EQ(out[i], CounterValue((i - first) / 2, unsigned(i % 2))) << "sample " << i;

    // The position counts what was heard, never more than was mixed.
    const QWORD heard = BASS_ChannelGetPosition(mixer, BASS_POS_BYTE);
    EXPECT_GT(heard, 0u);
    // A stereo float frame is 8 bytes, so this compares frames heard with frames the source has
    // given.
    EXPECT_LE(heard / 8, counter.next.load());

    // A sine through the same output: the spectrum of what was played last.
    ASSERT_TRUE(BASS_Mixer_ChannelRemove(counter.handle));
    SignalSource sine;
    sine.value = Sine(1000.0, 44100.0, 0.5f);
    ASSERT_NE(sine.create(44100), 0u);
    ASSERT_TRUE(BASS_Mixer_StreamAddChannel(mixer, sine.handle, 0));
    ASSERT_TRUE(BASS_ChannelSetPosition(mixer, 0, BASS_POS_BYTE)) << "flushes the counter still buffered";
    // Cleared after the flush, so the wait below counts only frames that arrive from here on, and
    // the spectrum is taken once enough of the sine has played.
    capture.clear();
    capture.waitFor(8820);
    std::vector<float> bins(256);
    // A 512-point transform gives 256 bins of 4 bytes, hence 1024. Bins are 44100 / 512 = 86.13 Hz
    // apart, so 1000 Hz falls at 11.61 and bin 12 is the nearest. The tone lies between two bins,
    // so the peak reads a little under its amplitude of 0.5.
    ASSERT_EQ(BASS_ChannelGetData(mixer, bins.data(), BASS_DATA_FFT512 | BASS_DATA_FFT_REMOVEDC), 1024u);
    const size_t peak = size_t(std::max_element(bins.begin(), bins.end()) - bins.begin());
    EXPECT_EQ(peak, 12u);
    EXPECT_NEAR(bins[peak], 0.45f, 0.1f);

    BASS_StreamFree(mixer);
    BASS_StreamFree(counter.handle);
    BASS_StreamFree(sine.handle);
    BASS_Free();
}

// Checks that the volume attribute scales the sound on its way to the device, so that a change
// also reaches what is already mixed and buffered.
TEST(OutputNoSound, OutputVolumeAppliesAtPlayback)
{
    NoSoundCapture capture;
    ASSERT_TRUE(BASS_Init(0, 44100, 0, nullptr, nullptr));
    HSTREAM mixer = BASS_Mixer_StreamCreate(44100, 1, BASS_SAMPLE_FLOAT | BASS_MIXER_NONSTOP);
    SignalSource ones;
    ones.value = [](uint64_t, unsigned) { return 1.0f; };
    ASSERT_NE(ones.create(44100), 0u);
    ASSERT_TRUE(BASS_Mixer_StreamAddChannel(mixer, ones.handle, BASS_MIXER_NORAMPIN));
    ASSERT_TRUE(BASS_ChannelSetAttribute(mixer, BASS_ATTRIB_VOL, 0.25f));
    ASSERT_TRUE(BASS_ChannelPlay(mixer, FALSE));
    std::vector<float> out = capture.waitFor(4410);
    ASSERT_FALSE(out.empty());
    EXPECT_FLOAT_EQ(out.back(), 0.25f);

    ASSERT_TRUE(BASS_ChannelSetAttribute(mixer, BASS_ATTRIB_VOL, 1.0f));
    capture.clear();
    out = capture.waitFor(4410);
    // Only the last of the new frames is compared, as a block already on its way at the change may
    // still carry 0.25.
    EXPECT_FLOAT_EQ(out.back(), 1.0f) << "a new level is heard a block later, not a buffer later";

    BASS_StreamFree(mixer);
    BASS_StreamFree(ones.handle);
    BASS_Free();
}

TEST(OutputNoSound, StalledOutputFiresItsSyncWhichMayStopTheMixer)
{
    ASSERT_TRUE(BASS_Init(0, 44100, 0, nullptr, nullptr));
    // Without BASS_MIXER_NONSTOP the mixer stalls when its sources run out, here after 4410 frames
    // or 0.1 s.
    HSTREAM mixer = BASS_Mixer_StreamCreate(44100, 1, BASS_SAMPLE_FLOAT);
    SignalSource shortTone;
    shortTone.value = [](uint64_t, unsigned) { return 0.5f; };
    shortTone.totalFrames = 4410;
    ASSERT_NE(shortTone.create(44100), 0u);
    ASSERT_TRUE(BASS_Mixer_StreamAddChannel(mixer, shortTone.handle, 0));

    // Carries results from the output's thread to the test thread; the mutex guards both vectors.
    struct Stop {
        std::mutex mutex;
        std::condition_variable condition;
        std::vector<DWORD> data;
        std::vector<DWORD> states;
        static void Proc(HSYNC, DWORD channel, DWORD value, void* user)
        {
            auto* self = static_cast<Stop*>(user);
            // A sync procedure runs on the output's own thread; stopping the
            // output from there must neither wait for itself nor crash.
            const DWORD state = BASS_ChannelIsActive(channel);
            // 0 means stalled and 1 resumed. The state is read before this stop, which would turn
            // STALLED into STOPPED.
            if (value == 0)
                BASS_ChannelStop(channel);
            // Locked only after the calls into the library, so the mutex is never held while they
            // run. Recording last also means that once the test sees an entry, the stop has
            // already returned.
            std::lock_guard<std::mutex> guard(self->mutex);
            self->data.push_back(value);
            self->states.push_back(state);
            self->condition.notify_all();
        }
    } stop;
    ASSERT_NE(BASS_ChannelSetSync(mixer, BASS_SYNC_STALL, 0, Stop::Proc, &stop), 0u);
    ASSERT_TRUE(BASS_ChannelPlay(mixer, FALSE));
    {
        std::unique_lock<std::mutex> lock(stop.mutex);
        // The predicate covers a sync that fired before the wait began, and the time limit turns a
        // missing sync into a failure instead of a hang.
        ASSERT_TRUE(
            stop.condition.wait_for(lock, std::chrono::seconds(10), [&] { return !stop.data.empty(); }));
        EXPECT_EQ(stop.data.front(), 0u);
        EXPECT_EQ(stop.states.front(), DWORD(BASS_ACTIVE_STALLED));
    }
    EXPECT_EQ(BASS_ChannelIsActive(mixer), DWORD(BASS_ACTIVE_STOPPED));
    BASS_StreamFree(mixer);
    BASS_StreamFree(shortTone.handle);
    BASS_Free();
}

// A stall sync runs on the output's thread after it took the block that ran
// short and before the device gets it: a flush from there (a seek landing
// just then) drops that block too, so nothing mixed before the flush is heard
// after it.
TEST(OutputNoSound, NothingMixedBeforeAFlushIsHeardAfterIt)
{
    NoSoundCapture capture;
    ASSERT_TRUE(BASS_Init(0, 44100, 0, nullptr, nullptr));
    HSTREAM mixer = BASS_Mixer_StreamCreate(44100, 1, BASS_SAMPLE_FLOAT);
    // Four periods and a short piece of a fifth, which the device takes with
    // silence after it.
    SignalSource before;
    before.value = [](uint64_t, unsigned) { return 0.5f; };
    before.totalFrames = 4 * 1102 + 300;
    ASSERT_NE(before.create(44100), 0u);
    SignalSource after;
    after.value = [](uint64_t, unsigned) { return -0.25f; };
    ASSERT_NE(after.create(44100), 0u);
    ASSERT_TRUE(BASS_Mixer_StreamAddChannel(mixer, before.handle, BASS_MIXER_NORAMPIN));

    struct Seek {
        HSTREAM mixer = 0;
        HSTREAM next = 0;
        NoSoundCapture* capture = nullptr;
        // Samples captured when the stall came. It is also the mark that the seek has been done,
        // and it is atomic because the test thread reads it.
        std::atomic<size_t> heardBefore {0};
        static void Proc(HSYNC, DWORD, DWORD value, void* user)
        {
            auto* self = static_cast<Seek*>(user);
            if (value != 0 || self->heardBefore.load() != 0)
                return;
            // The count must be taken before the flush, since it divides the capture into what
            // came before and after. The second source is added before the seek, so the mixer has
            // something to play as soon as it is flushed.
            self->heardBefore = self->capture->waitFor(0).size();
            BASS_Mixer_StreamAddChannel(self->mixer, self->next, BASS_MIXER_NORAMPIN);
            BASS_ChannelSetPosition(self->mixer, 0, BASS_POS_BYTE);
        }
    } seek;
    seek.mixer = mixer;
    seek.next = after.handle;
    seek.capture = &capture;
    ASSERT_NE(BASS_ChannelSetSync(mixer, BASS_SYNC_STALL, 0, Seek::Proc, &seek), 0u);
    ASSERT_TRUE(BASS_ChannelPlay(mixer, FALSE));

    // Only the second source gives -0.25, so this level shows that the sound went on after the
    // flush. The capture is not cleared in between, so heardBefore is still a valid index into it.
    const std::vector<float> out = capture.waitForLevel(-0.25f, 2205);
    ASSERT_GT(seek.heardBefore.load(), 0u) << "no stall";
    ASSERT_LE(seek.heardBefore.load(), out.size());
    size_t early = 0;
    for (size_t i = 0; i < seek.heardBefore.load(); ++i)
        early += out[i] == 0.5f;
    // The first source has 4 * 1102 + 300 = 4708 frames. If four whole periods were heard, early
    // is 4408 and 300 frames remained to be dropped. Had all 4708 been heard, a late count of 0
    // would prove nothing.
    EXPECT_LT(early, before.totalFrames) << "all of the first source was heard before the flush";
    size_t late = 0;
    for (size_t i = seek.heardBefore.load(); i < out.size(); ++i)
        late += out[i] == 0.5f;
    EXPECT_EQ(late, 0u) << "frames mixed before the flush came after it";
    EXPECT_EQ(out.back(), -0.25f);

    BASS_StreamFree(mixer);
    BASS_StreamFree(before.handle);
    BASS_StreamFree(after.handle);
    BASS_Free();
}

} // namespace
