// Seeks in every format the engine decodes: a seek to frame N gives what a
// decode from the start gives from frame N on, for the built-in decoders of
// the audio layer and the engine's own Opus add-on alike; and a seek to a time
// in milliseconds through a queued item's stream (its decoder reading through
// the caching reader while the file downloads) lands on that time's frame.

#include "platform/audio/bass.h"
#include "streams/OpusStreamPlugin.h"
#include "tests/streams/CachingAudioStreamTestSupport.h"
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
    // The words a server gives the file's part.
    const char* container = "";
    const char* codec = "";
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

const SeekCase kCases[] = {
    {"wav16", Format::Wav16, 44100, 0.0f, false, "wav", "pcm"},
    {"wav24", Format::Wav24, 48000, 0.0f, false, "wav", "pcm"},
    {"wavfloat", Format::WavFloat, 44100, 0.0f, false, "wav", "pcm"},
    {"aiff", Format::Aiff, 44100, 0.0f, false, "aiff", "pcm"},
    {"flac", Format::Flac, 44100, 0.0f, false, "flac", "flac"},
    {"flac24", Format::Flac24, 96000, 0.0f, false, "flac", "flac"},
    {"alac", Format::AlacM4a, 44100, 0.0f, false, "mp4", "alac"},
    {"mp3", Format::Mp3, 44100, 0.0f, false, "mp3", "mp3"},
    {"mp2", Format::Mp2, 48000, 0.0f, false, "mp2", "mp3"},
    {"vorbis", Format::Vorbis, 44100, 0.0f, false, "ogg", "vorbis"},
    {"vorbis_20ms_pages", Format::Vorbis, 44100, 0.0f, true, "ogg", "vorbis"},
    {"aac_m4a", Format::AacM4a, 44100, 1e-4f, false, "mp4", "aac"},
    {"aac_adts", Format::AacAdts, 44100, 1e-4f, false, "aac", "aac"},
    {"musepack", Format::Musepack, 44100, 0.0f, false, "mpc", "ape"},
    {"dsf", Format::Dsf, 44100, 0.0f, false, "dsf", "dsd"},
    {"opus_addon", Format::Opus, 48000, 0.0f, false, "ogg", "opus"},
};

INSTANTIATE_TEST_SUITE_P(Formats, ExactSeek, ::testing::ValuesIn(kCases),
    [](const auto& info) { return std::string(info.param.name); });

// A queued item as the player opens it: its stream over a caching reader that
// is still downloading the file, so the decoder reads through the reader's
// file procedures and knows the file's length only as far as it can guess it.
class ExactSeekThroughTheReader : public CachingAudioStreamTest,
                                  public ::testing::WithParamInterface<SeekCase> {
protected:
    // Up to `frames` frames read as the gapless channel reads them.
    std::vector<float> readFrames(CachingAudioStream& stream, size_t frames, size_t chans)
    {
        std::vector<float> out;
        std::vector<float> buffer(4096 * chans);
        for (int idle = 0; out.size() < frames * chans && idle < 2000;) {
            const size_t want = std::min(buffer.size(), frames * chans - out.size());
            const DWORD n = stream.readData(buffer.data(), DWORD(want * sizeof(float)));
            if (n == 0xFFFFFFFFu)
                break;
            if (n == 0) {
                ++idle;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            out.insert(out.end(), buffer.begin(), buffer.begin() + n / sizeof(float));
        }
        return out;
    }
};

// Targets are times in milliseconds, most of them not whole seconds: each
// lands on the frame ms × rate / 1000 (rounded down), in the file's whole
// length and not only in the part the decoder could guess before it had it.
TEST_P(ExactSeekThroughTheReader, AMillisecondTargetLandsOnItsFrame)
{
    ASSERT_NE(BASS_PluginLoad(reinterpret_cast<const char*>(&BASSOpusplugin), BASS_PLUGIN_PROC), 0u);
    const SeekCase& c = GetParam();
    const std::string path = FileFor(c);
    ASSERT_FALSE(path.empty()) << "could not make the file";
    const HSTREAM whole = BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, kFlags);
    ASSERT_NE(whole, 0u) << BASS_ErrorGetCode();
    BASS_CHANNELINFO info {};
    ASSERT_TRUE(BASS_ChannelGetInfo(whole, &info));
    const size_t chans = info.chans;
    const auto reference = PullFloats(whole, size_t(1) << 31);
    BASS_StreamFree(whole);
    const size_t frames = reference.size() / chans;

    // Downloaded in about a second, so the open finds the download going and
    // later seeks wait for what they need.
    const std::string data = ReadWholeFile(path);
    m_server.serve("/media", FileResponse(data, std::max<uint64_t>(data.size(), 65536)));
    m_mixer = std::make_shared<TestMixer>(info.freq, info.chans);
    auto part
        = std::make_shared<MediaPart>("/media", 320, c.container, c.codec, int(info.freq), int(chans), false);
    auto stream = openStream(makeItem(c.name, part, kSeconds * 1000));
    ASSERT_NE(stream->sourceChannel(), 0u);
    ASSERT_FALSE(LogCapture::Contains("just reading from disk")) << "the file was whole before the open";
    readFrames(*stream, 4096, chans);

    std::mt19937 random(20240614);
    std::vector<int> targets = {2500, 2082, 7777, 1, 9001, 4321, 0, kSeconds * 1000 - 100, 333};
    for (int i = 0; i < 8; ++i)
        targets.push_back(int(random() % (kSeconds * 1000)));
    for (int ms : targets) {
        SCOPED_TRACE(ms);
        const size_t target = size_t(int64_t(ms) * info.freq / 1000);
        ASSERT_LT(target, frames);
        ASSERT_TRUE(stream->seekTime(ms / 1000.0));
        EXPECT_EQ(BASS_ChannelGetPosition(stream->sourceChannel(), BASS_POS_BYTE), QWORD(target) * chans * 4);
        const size_t want = std::min(kCompareFrames, frames - target);
        const auto got = readFrames(*stream, want, chans);
        ASSERT_EQ(got.size(), want * chans);
        const float* expected = reference.data() + target * chans;
        float worst = 0.0f;
        for (size_t i = 0; i < got.size(); ++i)
            worst = std::max(worst, std::fabs(got[i] - expected[i]));
        EXPECT_LE(worst, c.tolerance);
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, ExactSeekThroughTheReader, ::testing::ValuesIn(kCases),
    [](const auto& info) { return std::string(info.param.name); });

// A mixer that plays the item at another rate keeps some of the item's frames
// in its converter: a seek starts that afresh, so what comes out after the
// seek is what a stream opened at the target gives, with nothing of the old
// position in front of it.
TEST_F(CachingAudioStreamTest, ASeekUnderAResamplingMixerLeavesNothingOfTheOldPosition)
{
    const std::string path = AudioFixtures::Make(Format::Flac, 44100, 2, 44100 * 4);
    ASSERT_FALSE(path.empty()) << "could not make the file";
    const auto item = [&](const std::string& id) {
        auto part = std::make_shared<MediaPart>("file://" + path, 900, "flac", "flac", 44100, 2, false);
        return makeItem(id, part, 4000);
    };
    constexpr size_t kBytes = 48000 / 10 * 2 * sizeof(float); // 100 ms at the mixer's rate
    const double target = 2.5;

    // The reference: a stream sought before anything was mixed.
    m_mixer = std::make_shared<TestMixer>(48000, 2);
    auto fresh = openStream(item("fresh"));
    ASSERT_TRUE(fresh->seekTime(target));
    const std::string expected = m_mixer->pull(kBytes);

    m_mixer = std::make_shared<TestMixer>(48000, 2);
    auto played = openStream(item("played"));
    ASSERT_EQ(m_mixer->pull(kBytes * 5).size(), kBytes * 5);
    ASSERT_TRUE(played->seekTime(target));
    const std::string heard = m_mixer->pull(kBytes);
    ASSERT_EQ(heard.size(), expected.size());
    EXPECT_TRUE(heard == expected) << "the first bytes after the seek are not the target's";
}
