#include "AnalysisTestSupport.h"

#include "analysis/DecodeAhead.h"
#include "platform/audio/BassStreamGuard.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

constexpr int kRate = 44100;
// Twice what the decode thread holds ahead (four blocks of 65536 floats).
constexpr size_t kFrames = size_t(kRate) * 12;

HSTREAM OpenMono(const std::string& path)
{
    return BASS_StreamCreateFile(
        FALSE, path.c_str(), 0, 0, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT | BASS_SAMPLE_MONO);
}

// Everything `stream` gives, pulled `floats` at a time; `ended` tells whether
// it ended as a stream does (0xFFFFFFFF with the "ended" code).
std::vector<float> Drain(HSTREAM stream, size_t floats, bool& ended)
{
    std::vector<float> out;
    std::vector<float> buffer(floats);
    while (true) {
        const DWORD got = BASS_ChannelGetData(stream, buffer.data(), DWORD(floats * sizeof(float)));
        if (got == 0xFFFFFFFFu) {
            ended = BASS_ErrorGetCode() == BASS_ERROR_ENDED;
            return out;
        }
        out.insert(out.end(), buffer.begin(), buffer.begin() + got / sizeof(float));
    }
}

class DecodeAheadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Longer than what the decode thread holds ahead, so that it waits
        // for room more than once; a rising ramp, so any reordering shows.
        std::vector<float> samples(kFrames);
        for (size_t i = 0; i < samples.size(); ++i)
            samples[i] = float(i % 30000) / 30000.0f - 0.5f;
        m_path = WriteWav16((m_dir / "ramp.wav"), samples, kRate, 1);
        ASSERT_FALSE(m_path.empty());
    }
    TempDir m_dir {"tavrin-analysis"};
    std::string m_path;
};

TEST_F(DecodeAheadTest, GivesTheSourceInOrderWhateverTheReadSize)
{
    BassStreamGuard reference(OpenMono(m_path));
    bool ended = false;
    const std::vector<float> expected = Drain(reference.get(), 4096, ended);
    ASSERT_EQ(expected.size(), kFrames);
    for (size_t floats : {size_t(1), size_t(999), size_t(16384), size_t(50000)}) {
        SCOPED_TRACE(floats);
        BassStreamGuard source(OpenMono(m_path));
        const std::atomic<bool> cancel {false};
        DecodeAhead ahead(source.get(), m_path, cancel);
        ASSERT_NE(ahead.stream(), 0u);
        BASS_CHANNELINFO info {};
        ASSERT_TRUE(BASS_ChannelGetInfo(ahead.stream(), &info));
        EXPECT_EQ(info.freq, DWORD(kRate));
        EXPECT_EQ(info.chans, 1u);
        ended = false;
        const std::vector<float> got = Drain(ahead.stream(), floats, ended);
        EXPECT_TRUE(ended);
        ASSERT_EQ(got.size(), expected.size());
        EXPECT_EQ(std::memcmp(got.data(), expected.data(), got.size() * sizeof(float)), 0);
    }
}

TEST_F(DecodeAheadTest, ACancelEndsTheStreamAndGoingAwayNeverWaitsForAPuller)
{
    {
        // Nobody pulls: the decode thread fills what it may and waits for
        // room; going away must still end it.
        BassStreamGuard source(OpenMono(m_path));
        const std::atomic<bool> cancel {false};
        DecodeAhead ahead(source.get(), m_path, cancel);
        ASSERT_NE(ahead.stream(), 0u);
    }
    BassStreamGuard source(OpenMono(m_path));
    std::atomic<bool> cancel {false};
    DecodeAhead ahead(source.get(), m_path, cancel);
    std::vector<float> buffer(1000);
    ASSERT_EQ(BASS_ChannelGetData(ahead.stream(), buffer.data(), 4000), 4000u);
    cancel = true;
    bool ended = false;
    const std::vector<float> rest = Drain(ahead.stream(), 1000, ended);
    EXPECT_TRUE(ended);
    EXPECT_LT(rest.size(), kFrames - 1000) << "the decode went on after the cancel";
}

TEST_F(DecodeAheadTest, ASourceThatCannotBeReadGivesNoStream)
{
    const std::atomic<bool> cancel {false};
    DecodeAhead ahead(0, "nothing", cancel);
    EXPECT_EQ(ahead.stream(), 0u);
}

} // namespace
