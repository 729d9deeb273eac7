// Seeks heard on a private PulseAudio server: the sink's monitor is recorded
// while the player seeks a local file back and forth, and the recording is
// compared frame by frame with the file's own decode. After each seek the
// audio goes on from the target's frame with nothing of it lost and no
// silence put into it, and the old audio gives way to it at once.
//
// The player is a process-wide singleton that is never destroyed: each case
// runs in a process of its own (as CTest runs them); the binary run whole
// does not pass.

#include "streams/OpusStreamPlugin.h"
#include "tests/player/PlaybackTestSupport.h"
#include "tests/support/ChannelPull.h"
#include "tests/support/PulseFixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <string>
#include <vector>

using Format = AudioFixtures::Format;

namespace {

constexpr int kChans = 2;
constexpr int kSeconds = 10;
// The null sink holds 16-bit samples.
constexpr float kTolerance = 2.0f / 32768.0f;
// How far into a seek's audio it is first looked for, and how long it must
// then go on unbroken.
constexpr double kProbeSeconds = 0.1;
constexpr double kHeardSeconds = 0.3;

struct HeardCase {
    const char* name;
    Format format;
    int rate;
    const char* container;
    const char* codec;
};

void PrintTo(const HeardCase& c, std::ostream* out)
{
    *out << c.name;
}

// Frames [from, from + count) of the decode are heard at `at`.
bool HeardAt(
    const std::vector<float>& decode, size_t from, const std::vector<float>& heard, size_t at, size_t count)
{
    if ((from + count) * kChans > decode.size() || (at + count) * kChans > heard.size())
        return false;
    for (size_t i = 0; i < count * kChans; ++i)
        if (std::fabs(decode[from * kChans + i] - heard[at * kChans + i]) > kTolerance)
            return false;
    return true;
}

// Where one seek was heard: the run of the decode that the recording plays
// unbroken around the point kProbeSeconds after the target.
struct Landing {
    long recording = -1; // first frame of the run in the recording
    long decode = -1; // the decode's frame there: the target when nothing was lost
    size_t length = 0; // frames of the run from there on
    size_t silenceBefore = 0; // silent frames just before it
};

Landing FindLanding(
    const std::vector<float>& decode, const std::vector<float>& heard, size_t target, size_t from, int rate)
{
    Landing landing;
    const size_t probe = target + size_t(kProbeSeconds * rate);
    const size_t heardFrames = heard.size() / kChans;
    long at = -1;
    for (size_t f = from; f + 64 <= heardFrames && at < 0; ++f)
        if (HeardAt(decode, probe, heard, f, 64))
            at = long(f);
    if (at < 0)
        return landing;
    size_t back = 0;
    while (back < probe && size_t(at) > back
        && HeardAt(decode, probe - back - 1, heard, size_t(at) - back - 1, 1))
        ++back;
    landing.recording = at - long(back);
    landing.decode = long(probe - back);
    while (HeardAt(decode, size_t(landing.decode) + landing.length, heard,
        size_t(landing.recording) + landing.length, 1))
        ++landing.length;
    for (long f = landing.recording - 1;
         f >= 0 && heard[size_t(f) * kChans] == 0.0f && heard[size_t(f) * kChans + 1] == 0.0f; --f)
        ++landing.silenceBefore;
    return landing;
}

} // namespace

class PlayerSeekPulse : public PlaybackTest, public ::testing::WithParamInterface<HeardCase> {
protected:
    void SetUp() override
    {
        PlaybackTest::SetUp();
        ASSERT_TRUE(m_pulse.start({"test_sink"})) << "pulseaudio did not start";
        // The output plays at the file's rate, so nothing is resampled on the
        // way and the recording can be compared with the decode.
        if (GetParam().rate != 44100) {
            m_sink = "rate_sink";
            ASSERT_EQ(m_pulse.pactl("load-module module-null-sink norewinds=1 sink_name=" + m_sink
                          + " rate=" + std::to_string(GetParam().rate)),
                0);
            ASSERT_EQ(m_pulse.pactl("set-default-sink " + m_sink), 0);
        }
    }

    PulseFixture m_pulse;
    std::string m_sink = "test_sink";
};

TEST_P(PlayerSeekPulse, EachSeekIsHeardFromItsTargetWithoutAGap)
{
    const HeardCase& c = GetParam();
    const std::string path = AudioFixtures::Make(c.format, c.rate, kChans, c.rate * kSeconds);
    ASSERT_FALSE(path.empty()) << "could not make the file";
    // The engine's own Opus add-on, for the decode made before the player exists.
    ASSERT_NE(BASS_PluginLoad(reinterpret_cast<const char*>(&BASSOpusplugin), BASS_PLUGIN_PROC), 0u);
    const std::vector<float> decode = DecodeWholeFile(path);
    ASSERT_GE(decode.size(), size_t(c.rate) * kSeconds * kChans);

    auto recorder = m_pulse.record(m_sink, unsigned(c.rate), kChans);
    ASSERT_TRUE(recorder->recording());
    player().enqueue(fileItem("a", path, c.container, c.codec, c.rate, kChans, kSeconds * 1000), false);
    ASSERT_TRUE(recorder->waitForTone(size_t(c.rate) / 5 * kChans)) << "nothing was heard";

    // Whole and fractional seconds, back and forth, each more than the audio
    // heard after a seek away from every other.
    const std::vector<int> targets = {2082, 5500, 1250, 7321, 3000, 8111, 4567, 6001, 500, 2500};
    const size_t heardAfter = size_t(c.rate * (kProbeSeconds + kHeardSeconds + 0.05)) * kChans;
    for (int ms : targets) {
        LogCapture::Clear();
        player().seekTime(ms);
        ASSERT_TRUE(LogCapture::WaitFor("BASS: Asking to seek stream a to"));
        ASSERT_TRUE(recorder->waitForSamples(recorder->recorded() + heardAfter));
    }
    const std::vector<float> heard = recorder->stop();

    size_t from = 0;
    for (int ms : targets) {
        SCOPED_TRACE(ms);
        const size_t target = size_t(int64_t(ms) * c.rate / 1000);
        const Landing landing = FindLanding(decode, heard, target, from, c.rate);
        ASSERT_GE(landing.recording, 0) << "the seek's audio was not heard";
        EXPECT_EQ(landing.decode, long(target)) << "heard from another frame: lost, or silence in its place";
        EXPECT_GE(landing.length, size_t(c.rate * kHeardSeconds)) << "broken off (silence put in)";
        // The old audio gives way within a period of the output (the server
        // plays its own buffer of nothing while the first one comes).
        EXPECT_LE(landing.silenceBefore, size_t(c.rate) / 40) << "silence before it";
        from = size_t(landing.recording) + 1;
    }
}

const HeardCase kHeardCases[] = {
    {"wav", Format::Wav16, 44100, "wav", "pcm"},
    {"flac", Format::Flac, 44100, "flac", "flac"},
    {"mp3", Format::Mp3, 44100, "mp3", "mp3"},
    {"vorbis", Format::Vorbis, 44100, "ogg", "vorbis"},
    {"aac", Format::AacM4a, 44100, "mp4", "aac"},
    {"opus", Format::Opus, 48000, "ogg", "opus"},
};

INSTANTIATE_TEST_SUITE_P(Formats, PlayerSeekPulse, ::testing::ValuesIn(kHeardCases),
    [](const auto& info) { return std::string(info.param.name); });
