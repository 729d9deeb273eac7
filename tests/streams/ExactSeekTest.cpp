// Seeks in every format the engine decodes: a seek to frame N gives what a
// decode from the start gives from frame N on, for the built-in decoders of
// the audio layer and the engine's own Opus add-on alike.

#include "platform/audio/bass.h"
#include "streams/OpusStreamPlugin.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/ChannelPull.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <ostream>
#include <random>
#include <string>
#include <vector>

using Format = AudioFixtures::Format;

namespace {

constexpr int kSeconds = 10;
constexpr size_t kCompareFrames = 4096;
constexpr DWORD kFlags = BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT;

struct SeekCase {
    const char* name;
    Format format;
    int rate;
    // Largest difference allowed from the decode from the start: none, but
    // for AAC, whose noise substitution draws from the decoder's own random
    // generator, which no seek can restore (its noise bands differ, nothing
    // else does).
    float tolerance;
    // Vorbis with 20 ms pages instead of the muxer's default.
    bool shortPages = false;
};

std::string FileFor(const SeekCase& c)
{
    const int frames = c.rate * kSeconds;
    if (!c.shortPages)
        return AudioFixtures::Make(c.format, c.rate, 2, frames);
    const std::string path = AudioFixtures::Dir() + "/vorbis_pages20ms_" + std::to_string(frames) + ".ogg";
    if (std::filesystem::exists(path))
        return path;
    const std::string source = AudioFixtures::Make(Format::Wav16, c.rate, 2, frames);
    const std::string temp = path + ".tmp" + std::to_string(::getpid()) + ".ogg";
    if (source.empty()
        || !AudioFixtures::Run("ffmpeg -nostdin -v error -y -i " + AudioFixtures::Quote(source)
            + " -c:a libvorbis -q:a 5 -page_duration 20000 " + AudioFixtures::Quote(temp)))
        return "";
    std::filesystem::rename(temp, path);
    return path;
}

void PrintTo(const SeekCase& c, std::ostream* out)
{
    *out << c.name;
}

} // namespace

class ExactSeek : public ::testing::TestWithParam<SeekCase> { };

TEST_P(ExactSeek, LandsWhereADecodeFromTheStartIs)
{
    ASSERT_NE(BASS_PluginLoad(reinterpret_cast<const char*>(&BASSOpusplugin), BASS_PLUGIN_PROC), 0u);
    const SeekCase& c = GetParam();
    const std::string path = FileFor(c);
    ASSERT_FALSE(path.empty()) << "could not make the file";
    const HSTREAM stream = BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, kFlags);
    ASSERT_NE(stream, 0u) << BASS_ErrorGetCode();
    BASS_CHANNELINFO info {};
    ASSERT_TRUE(BASS_ChannelGetInfo(stream, &info));
    const size_t chans = info.chans;
    const QWORD frameBytes = chans * sizeof(float);
    const auto reference = PullFloats(stream, size_t(1) << 31);
    const size_t frames = reference.size() / chans;
    ASSERT_GT(frames, kCompareFrames);
    // Once the end was decoded the length is exact.
    EXPECT_EQ(BASS_ChannelGetLength(stream, BASS_POS_BYTE), QWORD(frames) * frameBytes);

    std::mt19937 random(20240613);
    std::vector<size_t> targets = {0, 1, frames / 2, frames - 1};
    for (int i = 0; i < 25; ++i)
        targets.push_back(random() % frames);
    for (size_t target : targets) {
        SCOPED_TRACE(target);
        ASSERT_TRUE(BASS_ChannelSetPosition(stream, QWORD(target) * frameBytes, BASS_POS_BYTE))
            << BASS_ErrorGetCode();
        EXPECT_EQ(BASS_ChannelGetPosition(stream, BASS_POS_BYTE), QWORD(target) * frameBytes);
        const size_t want = std::min(kCompareFrames, frames - target);
        const auto got = PullFloats(stream, want * chans);
        ASSERT_EQ(got.size(), want * chans);
        const float* expected = reference.data() + target * chans;
        if (c.tolerance == 0.0f) {
            EXPECT_TRUE(std::equal(got.begin(), got.end(), expected));
        } else {
            float worst = 0.0f;
            for (size_t i = 0; i < got.size(); ++i)
                worst = std::max(worst, std::fabs(got[i] - expected[i]));
            EXPECT_LE(worst, c.tolerance);
        }
    }
    BASS_StreamFree(stream);
}

INSTANTIATE_TEST_SUITE_P(Formats, ExactSeek,
    ::testing::Values(SeekCase {"wav16", Format::Wav16, 44100, 0.0f},
        SeekCase {"wav24", Format::Wav24, 48000, 0.0f}, SeekCase {"wavfloat", Format::WavFloat, 44100, 0.0f},
        SeekCase {"aiff", Format::Aiff, 44100, 0.0f}, SeekCase {"flac", Format::Flac, 44100, 0.0f},
        SeekCase {"flac24", Format::Flac24, 96000, 0.0f}, SeekCase {"alac", Format::AlacM4a, 44100, 0.0f},
        SeekCase {"mp3", Format::Mp3, 44100, 0.0f}, SeekCase {"mp2", Format::Mp2, 48000, 0.0f},
        SeekCase {"vorbis", Format::Vorbis, 44100, 0.0f},
        SeekCase {"vorbis_20ms_pages", Format::Vorbis, 44100, 0.0f, true},
        SeekCase {"aac_m4a", Format::AacM4a, 44100, 1e-4f},
        SeekCase {"aac_adts", Format::AacAdts, 44100, 1e-4f},
        SeekCase {"musepack", Format::Musepack, 44100, 0.0f}, SeekCase {"dsf", Format::Dsf, 44100, 0.0f},
        SeekCase {"opus_addon", Format::Opus, 48000, 0.0f}),
    [](const auto& info) { return std::string(info.param.name); });
