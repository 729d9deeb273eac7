/*
 * Checks that resetDevice() can rebuild the mixer without losing the sources attached to it. A
 * typical case builds a mixer with a playing and a paused source, resets it with some mix of rate,
 * output kind, soft and force, and then verifies that the sources are back with their flags. Log
 * lines show which path the reset took: nothing to do, a soft rebuild, or a full teardown of the
 * device. The last case runs resets while another thread keeps calling the mixer.
 */
#include "core/Settings.h"
#include "platform/audio/bass.h"
#include "player/AudioDeviceManager.h"
#include "player/Mixer.h"
#include "tests/platform/MixerTestSignals.h"
#include "tests/player/PlayerTestSupport.h"
#include "tests/support/MixerFixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

class MixerReset : public MixerFixture {
protected:
    void SetUp() override
    {
        // Has to come before the mixer is made and any pipeline is built, so that the output
        // opened is device 0 and not real hardware.
        UseNoSoundServer();
        makeMixer();
        m_playing.value = [](uint64_t, unsigned) { return 0.25f; };
        m_paused.value = [](uint64_t, unsigned) { return 0.5f; };
    }
    void TearDown() override { releaseMixer({m_playing.handle, m_paused.handle}); }

    // A mixer with one playing and one paused source beside the silent one.
    void build(int rate, bool decodeOnly)
    {
        int latency = 0;
        m_mixer->initializeAudioPipeline(rate, 2, false, latency, decodeOnly);
        // A failed ASSERT leaves only this helper; the calling test carries on.
        ASSERT_NE(m_mixer->getStream(), 0u);
        ASSERT_NE(m_playing.create(44100), 0u);
        ASSERT_NE(m_paused.create(44100), 0u);
        m_mixer->addStream(m_playing.handle, false);
        m_mixer->addStream(m_paused.handle, true);
    }

    // Expects three sources: the mixer's own silent stream plus the two added by build(). It also
    // relies on the log line of a reset, so it only makes sense after one.
    void expectSourcesBack()
    {
        const HSTREAM mixer = m_mixer->getStream();
        EXPECT_EQ(BASS_Mixer_StreamGetChannels(mixer, nullptr, 0), 3u);
        // A mask of 0 changes nothing and just reads the flags. The error value 0xFFFFFFFF has
        // every bit set and would pass the flag tests below, so it is ruled out first.
        const DWORD playing = BASS_Mixer_ChannelFlags(m_playing.handle, 0, 0);
        const DWORD paused = BASS_Mixer_ChannelFlags(m_paused.handle, 0, 0);
        ASSERT_NE(playing, 0xFFFFFFFFu);
        ASSERT_NE(paused, 0xFFFFFFFFu);
        EXPECT_FALSE(playing & BASS_MIXER_PAUSE);
        EXPECT_TRUE(paused & BASS_MIXER_PAUSE);
        EXPECT_TRUE(playing & BASS_MIXER_NORAMPIN) << "flags come back as they were";
        EXPECT_TRUE(LogCapture::Contains("BASS: Adding back 3 streams after recreating mixer"));
    }

    // Gives 0 when the stream is missing, which matches no rate expected here.
    DWORD rate()
    {
        BASS_CHANNELINFO info {};
        return BASS_ChannelGetInfo(m_mixer->getStream(), &info) ? info.freq : 0;
    }

    ScopedLogCapture m_log;
    SignalSource m_playing;
    SignalSource m_paused;
};

TEST_F(MixerReset, SameFormatAndOutputKindWithoutForceChangesNothing)
{
    build(44100, true);
    const HSTREAM before = m_mixer->getStream();
    // Drops the lines logged by build(), so the single line left afterwards proves that the reset
    // stopped right after announcing itself.
    LogCapture::Clear();
    m_mixer->resetDevice(44100, 2, false, true, false);
    EXPECT_EQ(m_mixer->getStream(), before);
    const std::vector<std::string> lines = LogCapture::Snapshot();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0],
        "BASS: Suspending device (sample rate: 44100, num channels: 2, soft: 0, decode only: 1, force: 0)");
}

TEST_F(MixerReset, DecodeOnlyToRealOutputAtANewRateKeepsEverySource)
{
    build(44100, true);
    m_mixer->setVolume(40.0f);
    // Leaving decode-only mode needs a real output, so the device is torn down even without force.
    // The arguments are rate, channels, soft, decode only and force, as the log line in the case
    // above shows.
    m_mixer->resetDevice(96000, 2, false, false, false);
    EXPECT_TRUE(LogCapture::Contains("BASS: Moving from decode only to real playback."));
    EXPECT_TRUE(LogCapture::Contains("BASS: Changing mixer from 44100/2 to 96000/2."));
    EXPECT_TRUE(LogCapture::Contains("BASS: Suspending 3 currently active channels."));
    EXPECT_TRUE(LogCapture::Contains("BASS: Tearing down audio stack."));
    EXPECT_EQ(rate(), 96000u);
    BASS_CHANNELINFO info {};
    ASSERT_TRUE(BASS_ChannelGetInfo(m_mixer->getStream(), &info));
    EXPECT_FALSE(info.flags & BASS_STREAM_DECODE);
    EXPECT_EQ(BASS_GetDevice(), 0u) << "no sound server: the default is device 0";
    expectSourcesBack();
    EXPECT_FLOAT_EQ(m_mixer->volume(), 40.0f);
    EXPECT_TRUE(m_mixer->start());
}

TEST_F(MixerReset, SoftRebuildLeavesTheDeviceAlone)
{
    build(44100, false);
    // Building may already have logged such a line, so the counts before and after are compared
    // instead of expecting none.
    const size_t opened = LogCapture::Count("opened");
    m_mixer->resetDevice(48000, 2, true, false, false);
    EXPECT_EQ(rate(), 48000u);
    EXPECT_EQ(LogCapture::Count("opened"), opened);
    EXPECT_FALSE(LogCapture::Contains("Tearing down"));
    EXPECT_FALSE(LogCapture::Contains("Attempting reinitialization"));
    expectSourcesBack();
}

TEST_F(MixerReset, UninitialisedLibraryTearsDownWithErrorsAndOpensTheDeviceAgain)
{
    build(44100, true);
    // The reset below has the same arguments as the one that changes nothing, but with the library
    // freed it must rebuild everything. Error 8 is BASS_ERROR_INIT: both teardown calls report it
    // and the reset goes on regardless.
    ASSERT_TRUE(BASS_Free());
    m_mixer->resetDevice(44100, 2, false, true, false);
    EXPECT_TRUE(LogCapture::Contains("BASS: Couldn't start, so we're not doing a soft configure."));
    EXPECT_FALSE(LogCapture::Contains("Attempting reinitialization"));
    EXPECT_TRUE(LogCapture::Contains("BASS: Error [BASS_Stop()] - 8"));
    EXPECT_TRUE(LogCapture::Contains("BASS: Error [BASS_Free()] - 8"));
    EXPECT_EQ(BASS_GetDevice(), 0u);
    expectSourcesBack();
}

TEST_F(MixerReset, AFailedBuildIsMadeGoodByTheNextReset)
{
    int latency = 0;
    // Zero channels make the stream creation fail, which leaves the handle at 0.
    m_mixer->initializeAudioPipeline(44100, 0, false, latency, true);
    EXPECT_EQ(m_mixer->getStream(), 0u);
    EXPECT_TRUE(LogCapture::Contains("BASS: Error [m_mixer = BASS_Mixer_StreamCreate("));
    // Calls on the missing stream fail and log; nothing breaks.
    m_mixer->flush();
    m_mixer->playSilence(true);
    float bins[256];
    EXPECT_EQ(m_mixer->getFrequencyData(bins), 0);
    // No force is needed: with no stream to keep, an ordinary reset builds one.
    m_mixer->resetDevice(44100, 2, false, true, false);
    EXPECT_NE(m_mixer->getStream(), 0u);
    EXPECT_EQ(rate(), 44100u);
}

TEST_F(MixerReset, LockFreeCallsDuringRebuildsMeetOnlyRejectedHandles)
{
    build(44100, false);
    ASSERT_TRUE(m_mixer->start());
    std::atomic<bool> done {false};
    // What the spectrum thread and host threads do while a worker resets.
    std::thread caller([&] {
        float bins[256];
        // The results are ignored because a call may land in the middle of a rebuild, when there
        // is no valid stream. What counts is that the calls return and that the mixer is whole
        // afterwards.
        while (!done) {
            m_mixer->getFrequencyData(bins);
            m_mixer->getState();
            m_mixer->getPosition();
            m_mixer->setVolume(80.0f);
            m_mixer->playSilence(false);
        }
    });
    // Force is on, so all six passes rebuild, even the first, which keeps 44100. Passes 0 and 3
    // are soft, the others full. Odd passes use 48000, so the last one, i = 5, leaves the rate
    // checked below.
    for (int i = 0; i < 6; ++i)
        m_mixer->resetDevice(i % 2 ? 48000 : 44100, 2, i % 3 == 0, false, true);
    // Must be set before join(), or the caller's loop would never end.
    done = true;
    caller.join();
    EXPECT_EQ(rate(), 48000u);
    expectSourcesBack();
    EXPECT_TRUE(m_mixer->start());
}

} // namespace
