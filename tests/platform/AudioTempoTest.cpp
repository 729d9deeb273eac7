#include "platform/audio/bass.h"
#include "tests/platform/AudioTestUtil.h"
#include "tests/support/AudioFixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

constexpr DWORD kDecodeFloat = BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT;
constexpr int kRate = 44100;
constexpr int kFrames = kRate * 3;

struct SineSource {
    std::vector<float> samples = AudioFixtures::Sine(kRate, 2, kFrames, 1000.0, 0.5);
    size_t at = 0;
    static DWORD Proc(HSTREAM, void* buffer, DWORD length, void* user)
    {
        auto* self = static_cast<SineSource*>(user);
        const size_t n = std::min<size_t>(length / sizeof(float), self->samples.size() - self->at);
        std::memcpy(buffer, self->samples.data() + self->at, n * sizeof(float));
        self->at += n;
        return static_cast<DWORD>(n * sizeof(float))
            | (self->at == self->samples.size() ? BASS_STREAMPROC_END : 0);
    }
};

} // namespace

TEST(AudioTempo, FasterTempoShortensWithoutChangingPitch)
{
    for (float rate : {1.5f, 0.8f}) {
        SineSource sine;
        const HSTREAM source = BASS_StreamCreate(kRate, 2, kDecodeFloat, &SineSource::Proc, &sine);
        const HSTREAM tempo = BASS_FX_TempoCreate(source, kDecodeFloat);
        ASSERT_NE(tempo, 0u) << BASS_ErrorGetCode();
        EXPECT_TRUE(BASS_ChannelSetDevice(tempo, BASS_NODEVICE));
        EXPECT_TRUE(BASS_ChannelSetAttribute(tempo, BASS_ATTRIB_TEMPO_OPTION_USE_QUICKALGO, 1.0f));
        EXPECT_TRUE(BASS_ChannelSetAttribute(tempo, BASS_ATTRIB_TEMPO_OPTION_PREVENT_CLICK, 1.0f));
        ASSERT_TRUE(BASS_ChannelSetAttribute(tempo, BASS_ATTRIB_TEMPO, (rate - 1.0f) * 100.0f));
        BASS_CHANNELINFO info;
        BASS_ChannelGetInfo(tempo, &info);
        EXPECT_EQ(info.freq, DWORD(kRate));
        const auto out = PullAll(tempo, 2);
        const double expected = kFrames / rate;
        EXPECT_NEAR(static_cast<double>(out.size() / 2), expected, expected * 0.01) << rate;
        EXPECT_NEAR(ZeroCrossingHz(out, 2, 0, kRate), 1000.0, 10.0) << rate;
        BASS_StreamFree(tempo);
        BASS_StreamFree(source);
    }
}

// The longest run of frames whose first channel rests below `level`.
size_t LongestQuietRun(const std::vector<float>& samples, int chans, float level)
{
    size_t run = 0;
    size_t longest = 0;
    for (size_t i = 0; i < samples.size(); i += size_t(chans)) {
        run = std::fabs(samples[i]) < level ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return longest;
}

// A steady tone slowed or sped up keeps sounding to its very last frame and
// comes out exactly as long as the speed makes it. (Slowing down holds the
// most back for the end, where the stage used to be padded with silence:
// its end dropped out and went quiet.)
TEST(AudioTempo, TheEndOfAnItemIsWholeAtEveryRate)
{
    for (float rate : {0.5f, 0.8f, 0.9f, 1.25f, 1.5f}) {
        SineSource sine;
        const HSTREAM source = BASS_StreamCreate(kRate, 2, kDecodeFloat, &SineSource::Proc, &sine);
        const HSTREAM tempo = BASS_FX_TempoCreate(source, kDecodeFloat);
        ASSERT_NE(tempo, 0u);
        BASS_ChannelSetAttribute(tempo, BASS_ATTRIB_TEMPO_OPTION_USE_QUICKALGO, 1.0f);
        BASS_ChannelSetAttribute(tempo, BASS_ATTRIB_TEMPO_OPTION_PREVENT_CLICK, 1.0f);
        ASSERT_TRUE(BASS_ChannelSetAttribute(tempo, BASS_ATTRIB_TEMPO, (rate - 1.0f) * 100.0f));
        const auto out = PullAll(tempo, 2, 50'000'000, 4096);
        EXPECT_NEAR(double(out.size() / 2), kFrames / rate, 1.0) << rate;
        // A 1 kHz tone of 0.5 passes below 0.02 for one frame at a crossing.
        EXPECT_LE(LongestQuietRun(out, 2, 0.02f), 2u) << rate;
        const size_t tail = size_t(kRate) / 20;
        EXPECT_NEAR(RmsDb(out, 2, 0, out.size() / 2 - tail, out.size() / 2), -9.0, 1.0) << rate;
        BASS_StreamFree(tempo);
        BASS_StreamFree(source);
    }
}

TEST(AudioTempo, RepositioningTheSourceFlushesTheStage)
{
    const std::string path = AudioFixtures::Make(AudioFixtures::Format::Flac, kRate, 2, kFrames);
    const HSTREAM source = BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, kDecodeFloat);
    const HSTREAM tempo = BASS_FX_TempoCreate(source, kDecodeFloat);
    ASSERT_NE(tempo, 0u);
    ASSERT_TRUE(BASS_ChannelSetAttribute(tempo, BASS_ATTRIB_TEMPO, 50.0f));
    EXPECT_EQ(BASS_ChannelGetLength(tempo, BASS_POS_BYTE), BASS_ChannelGetLength(source, BASS_POS_BYTE));
    std::vector<float> buffer(8192);
    ASSERT_NE(BASS_ChannelGetData(tempo, buffer.data(), 32768), 0xFFFFFFFFu);
    EXPECT_GT(BASS_ChannelGetPosition(tempo, BASS_POS_BYTE), 0u);
    // Moving the source itself (as a seek does) starts the tempo output again
    // from there: the whole file comes out once more.
    ASSERT_TRUE(BASS_ChannelSetPosition(source, 0, BASS_POS_BYTE));
    const auto again = PullAll(tempo, 2);
    EXPECT_NEAR(static_cast<double>(again.size() / 2), kFrames / 1.5, kFrames / 1.5 * 0.01);
    // And through the tempo stream, which moves the source.
    ASSERT_TRUE(BASS_ChannelSetPosition(tempo, BASS_ChannelSeconds2Bytes(tempo, 1.5), BASS_POS_BYTE));
    EXPECT_EQ(BASS_ChannelGetPosition(source, BASS_POS_BYTE), BASS_ChannelSeconds2Bytes(source, 1.5));
    const auto half = PullAll(tempo, 2);
    EXPECT_NEAR(static_cast<double>(half.size() / 2), kFrames / 3.0, kFrames / 3.0 * 0.02);
    BASS_StreamFree(tempo);
    BASS_StreamFree(source);
}

TEST(AudioTempo, NeedsALiveDecodeSource)
{
    EXPECT_EQ(BASS_FX_TempoCreate(0x12345, kDecodeFloat), 0u);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
    SineSource sine;
    const HSTREAM source = BASS_StreamCreate(kRate, 2, kDecodeFloat, &SineSource::Proc, &sine);
    EXPECT_EQ(BASS_FX_TempoCreate(source, BASS_SAMPLE_FLOAT), 0u);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_DECODE);
    // Freeing the source under a tempo stream ends the tempo stream.
    const HSTREAM tempo = BASS_FX_TempoCreate(source, kDecodeFloat);
    BASS_StreamFree(source);
    float buffer[64];
    EXPECT_EQ(BASS_ChannelGetData(tempo, buffer, sizeof(buffer)), 0xFFFFFFFFu);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_ENDED);
    BASS_StreamFree(tempo);
}
