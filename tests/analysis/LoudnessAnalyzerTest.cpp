/*
 * Tests the loudness analysis at two levels. The first tests feed hand-made values to the static
 * helpers: SubsampleWaveform, which folds a loudness curve into at most 128 points, and
 * ExtractRamps, which finds where a track's start and end pass a ladder of levels. The
 * LoudnessFileTest cases write real audio files into a temporary folder, run analyzeFile on them
 * and check the result and the captured log lines. Expected values follow from the tone's level
 * and from blocks of 1102 frames at 11025 Hz, about 0.1 s each.
 */
#include "AnalysisTestSupport.h"

#include "analysis/LoudnessAnalyzer.h"
#include "tests/support/AudioFixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A 1 kHz sine with an RMS of -23 dBFS reads -23 LUFS on one channel.
constexpr double kTonePeakDbfs = -20.0;
// A sine's RMS lies 3.01 dB below its peak, so the peak of -20 dBFS gives about -23.
constexpr float kToneLufs = -23.0f;

AnalysisResult Analyze(const std::string& path)
{
    // Nothing sets this flag, so an invalid result from this helper is never due to a cancel.
    std::atomic<bool> cancel {false};
    return LoudnessAnalyzer().analyzeFile(path, cancel);
}

void ExpectRamp(const std::vector<RampPoint>& actual, const std::vector<RampPoint>& expected)
{
    // A fatal failure leaves this helper, so the loop never indexes past the shorter vector.
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < actual.size(); ++i) {
        // The expected times are float sums such as 0.8f - 7 * step, so the comparison allows for
        // rounding in the last digits.
        EXPECT_FLOAT_EQ(actual[i].t, expected[i].t) << "point " << i;
        EXPECT_FLOAT_EQ(actual[i].db, expected[i].db) << "point " << i;
    }
}

} // namespace

TEST(LoudnessAnalyzerTest, SubsampleWaveformKeepsRunMaximaAndOnlyFiniteValues)
{
    EXPECT_TRUE(LoudnessAnalyzer::SubsampleWaveform({}, 128).empty());

    // Up to 128 values: one value per block; silence and junk become -200.
    const std::vector<float> few
        = LoudnessAnalyzer::SubsampleWaveform({-kInf, kNaN, -300.0f, -10.0f, kInf}, 128);
    EXPECT_EQ(few, (std::vector<float> {-200.0f, -200.0f, -200.0f, -10.0f, -200.0f}));

    std::vector<float> exact(128);
    for (size_t i = 0; i < exact.size(); ++i) {
        exact[i] = -static_cast<float>(i);
    }
    // At exactly 128 values nothing is folded, so the output must equal the input.
    EXPECT_EQ(LoudnessAnalyzer::SubsampleWaveform(exact, 128), exact);

    // 129 values: step 1.0078125, only the last run holds two values.
    std::vector<float> ramp129(129);
    for (size_t i = 0; i < ramp129.size(); ++i) {
        ramp129[i] = static_cast<float>(i);
    }
    const std::vector<float> out129 = LoudnessAnalyzer::SubsampleWaveform(ramp129, 128);
    ASSERT_EQ(out129.size(), 128u);
    for (size_t i = 0; i < 127; ++i) {
        EXPECT_EQ(out129[i], static_cast<float>(i));
    }
    // The last run covers values 127 and 128, and its maximum is 128.
    EXPECT_EQ(out129[127], 128.0f);

    // 256 values: each run is a pair, and its louder value wins.
    std::vector<float> pairs(256);
    for (size_t i = 0; i < pairs.size(); ++i) {
        // The odd neighbour is -infinity, so the even value must win: run 3 holds values 6 and 7
        // and gives -6 / 4 = -1.5.
        pairs[i] = i % 2 == 0 ? -static_cast<float>(i) / 4.0f : -kInf;
    }
    const std::vector<float> out256 = LoudnessAnalyzer::SubsampleWaveform(pairs, 128);
    ASSERT_EQ(out256.size(), 128u);
    for (size_t i = 0; i < 128; ++i) {
        EXPECT_EQ(out256[i], -static_cast<float>(2 * i) / 4.0f);
    }
}

TEST(LoudnessAnalyzerTest, ExtractRampsFollowsTheLadder)
{
    struct Case {
        const char* name;
        std::vector<float> values;
        float duration;
        std::vector<RampPoint> start;
        std::vector<RampPoint> end;
    };
    // In the table an audible level is its LUFS value plus 15 (-50 gives -35), held within -51 and
    // 51, so the value 100 gives 51. Start times are index * step. End times are the duration
    // minus index * step: the last of three blocks in 0.3 s gives 0.1 s. A ramp gains a point only
    // when a block passes a threshold not yet met, so the fall after -14 adds nothing to the start
    // ramp.
    const float step = 0.1f;
    const std::vector<Case> cases = {
        {"empty", {}, 1.0f, {}, {}},
        {"no duration", {-20.0f}, 0.0f, {}, {}},
        // Silence counts as -90 LUFS, relative -51, whatever form it takes.
        {"silence", {-kInf, kNaN, kInf, -kInf}, 0.4f, {{0.0f, -51.0f}}, {{0.4f - 3 * step, -51.0f}}},
        // Loud from the first block: every threshold is met there.
        {"loud", {-5.0f, -4.0f, 100.0f}, 0.3f, {{0.0f, 10.0f}}, {{0.3f - 2 * step, 51.0f}}},
        {"rise and fall", {-kInf, -50.0f, -30.0f, -20.0f, -14.0f, -20.0f, -50.0f, -kInf}, 0.8f,
            {{0.0f, -51.0f}, {1 * step, -35.0f}, {2 * step, -15.0f}, {3 * step, -5.0f}, {4 * step, 1.0f}},
            {{0.8f - 7 * step, -51.0f}, {0.8f - 6 * step, -35.0f}, {0.8f - 5 * step, -5.0f},
                {0.8f - 4 * step, 1.0f}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both vectors begin with a stale point, so a case that expects an empty ramp also proves
        // that ExtractRamps clears its outputs.
        std::vector<RampPoint> start {{9.0f, 9.0f}};
        std::vector<RampPoint> end {{9.0f, 9.0f}};
        LoudnessAnalyzer::ExtractRamps(c.values, step, c.duration, start, end);
        ExpectRamp(start, c.start);
        ExpectRamp(end, c.end);
    }
}

// Blocks of 1102 frames are timed as 0.1 s (1102.5 frames), so times run
// ahead by 0.045 %: from about 220 s on the last block's time passes the
// duration. Such an end ramp time is 0, never negative; shorter tracks keep
// their times.
TEST(LoudnessAnalyzerTest, EndRampTimesAreNeverNegative)
{
    struct Case {
        float seconds;
        float endTime;
    };
    // 600 s give 6002 blocks; the last one is timed at 600.1 s, past the duration, so its end time
    // is 0. 200 s give 2000 blocks, the last at 199.9 s, which leaves 0.1 s.
    for (const Case& c : {Case {600.0f, 0.0f}, Case {200.0f, 200.0f - 1999 * 0.1f}}) {
        SCOPED_TRACE(c.seconds);
        // As many blocks as the decode of that duration gives, all at -15 LUFS.
        const std::vector<float> values(size_t(c.seconds * 11025.0f / 1102.0f), -15.0f);
        std::vector<RampPoint> start;
        std::vector<RampPoint> end;
        LoudnessAnalyzer::ExtractRamps(values, 0.1f, c.seconds, start, end);
        // The constant -15 LUFS is 0 dB relative and meets its thresholds in the first block seen
        // from either side, hence one point per ramp.
        ExpectRamp(start, {{0.0f, 0.0f}});
        ExpectRamp(end, {{c.endTime, 0.0f}});
    }
}

// Each test gets a new folder and a new log capture, so the tests can demand exact counts of log
// lines.
class LoudnessFileTest : public ::testing::Test {
protected:
    TempDir m_dir {"tavrin-analysis"};
    LogCapture m_log;
};

TEST_F(LoudnessFileTest, ToneReadsItsLoudnessInEveryFormat)
{
    struct Case {
        const char* format;
        int chans;
        float tolerance;
    };
    // The mp3 case gets a wider tolerance because its encoding is lossy.
    const Case cases[] = {{"wav", 1, 0.3f}, {"wav", 2, 0.3f}, {"flac", 1, 0.3f}, {"mp3", 2, 0.6f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.format) + " " + std::to_string(c.chans) + " channels");
        const std::string wav = WriteWav16((m_dir / "tone" + std::to_string(c.chans) + ".wav"),
            Tone(44100, c.chans, 3.0, kTonePeakDbfs), 44100, c.chans);
        ASSERT_FALSE(wav.empty());
        const std::string path = std::string(c.format) == "wav" ? wav : Encode(wav, c.format);
        ASSERT_FALSE(path.empty());

        const AnalysisResult result = Analyze(path);
        ASSERT_TRUE(result.valid);
        EXPECT_EQ(result.analysisVersion, 1u);
        // 3 s give 30 values of 1102 frames at 11025 Hz, all kept.
        ASSERT_GE(result.seekprint.size(), 29u);
        ASSERT_LE(result.seekprint.size(), 30u);
        // Past the meter's 400 ms window the level is steady.
        for (size_t i = 5; i < result.seekprint.size(); ++i) {
            EXPECT_NEAR(result.seekprint[i], kToneLufs, c.tolerance) << "value " << i;
        }
        // The tone meets every threshold up to -9 dB in its first block and
        // keeps it to its last: one point each.
        ASSERT_EQ(result.startRamp.size(), 1u);
        EXPECT_EQ(result.startRamp[0].t, 0.0f);
        // The expected level is -23 + 15 = -8 dB. The tolerance is wider than at the end because
        // the first block comes before the meter's window has filled.
        EXPECT_NEAR(result.startRamp[0].db, kToneLufs + 15.0f, 0.7f);
        ASSERT_EQ(result.endRamp.size(), 1u);
        EXPECT_GE(result.endRamp[0].t, 0.0f);
        // With 30 blocks the last starts at 2.9 s, 0.1 s before the end; the bound leaves room for
        // one block more.
        EXPECT_LE(result.endRamp[0].t, 0.2f);
        EXPECT_NEAR(result.endRamp[0].db, kToneLufs + 15.0f, c.tolerance);
    }
}

TEST_F(LoudnessFileTest, FadesGiveRampsAtTheirTimesAndAFingerprintThatFollowsThem)
{
    // 1 s silence, 5 s fade-in from -48 dB, 3 s hold, 5 s fade-out to -48 dB,
    // 1 s silence: 15 s, so 150 loudness values to fold into 128.
    const int rate = 22050;
    const double peakDbfs = -10.0;
    const float holdLufs = static_cast<float>(peakDbfs - 3.0103);
    // Gives the gain in dB at a time in seconds, linear in dB within the fades: at 3.5 s, halfway
    // through the fade-in, it is -24. Every return is a float, as the deduced return type demands.
    auto gainDb = [](double t) {
        if (t < 1.0 || t >= 14.0) {
            return -kInf;
        }
        if (t < 6.0) {
            return static_cast<float>(-48.0 + 48.0 * (t - 1.0) / 5.0);
        }
        if (t < 9.0) {
            return 0.0f;
        }
        return static_cast<float>(-48.0 * (t - 9.0) / 5.0);
    };
    std::vector<float> samples = Tone(rate, 1, 15.0, peakDbfs);
    for (size_t i = 0; i < samples.size(); ++i) {
        // A gain of -infinity becomes a factor of exactly 0, so the edges are digital silence.
        samples[i] *= std::pow(10.0f, gainDb(static_cast<double>(i) / rate) / 20.0f);
    }
    const std::string path = WriteWav16((m_dir / "fades.wav"), samples, rate, 1);
    ASSERT_FALSE(path.empty());

    const AnalysisResult result = Analyze(path);
    ASSERT_TRUE(result.valid);
    const float relativeHold = holdLufs + 15.0f;
    // Time after the start at which the fade-in, and time before the end at
    // which the fade-out, pass a relative loudness.
    auto fadeInTime = [&](float db) { return 1.0f + 5.0f * (db - relativeHold + 48.0f) / 48.0f; };
    // Both lambdas invert gainDb. A level 24 dB below the hold is passed at 1 + 2.5 = 3.5 s in the
    // fade-in, and at 9 + 2.5 = 11.5 s in the fade-out, which is 3.5 s before the end.
    auto fadeOutTimeBeforeEnd = [&](float db) { return 15.0f - (9.0f + 5.0f * (relativeHold - db) / 48.0f); };
    // The meter's window and read size blur a time by a few tenths of a second.
    const float timeTolerance = 0.6f;

    for (const std::vector<RampPoint>* ramp : {&result.startRamp, &result.endRamp}) {
        const bool isStart = ramp == &result.startRamp;
        SCOPED_TRACE(isStart ? "start ramp" : "end ramp");
        ASSERT_GE(ramp->size(), 6u);
        // The silent edge first, then one point per threshold up to 0 dB.
        EXPECT_EQ(ramp->front().db, -51.0f);
        // The last of the 150 blocks starts at 14.9 s, so the end ramp begins about 0.1 s before
        // the end instead of at 0.
        EXPECT_LE(ramp->front().t, isStart ? 0.0f : 0.2f);
        EXPECT_GE(ramp->back().db, 0.0f);
        EXPECT_LE(ramp->back().db, relativeHold + 0.5f);
        for (size_t i = 1; i < ramp->size(); ++i) {
            const RampPoint& point = (*ramp)[i];
            // Both ramps run from the silent edge inwards, so time may not go back and the level
            // must rise from point to point.
            EXPECT_GE(point.t, (*ramp)[i - 1].t);
            EXPECT_GT(point.db, (*ramp)[i - 1].db);
            const float expected = isStart ? fadeInTime(point.db) : fadeOutTimeBeforeEnd(point.db);
            EXPECT_NEAR(point.t, expected, timeTolerance) << "point " << i << " at " << point.db << " dB";
        }
    }

    ASSERT_EQ(result.seekprint.size(), 128u);
    // Each point covers 150 / 128 = 1.17 blocks, about 0.117 s, so point 64 lies at 7.5 s, within
    // the hold.
    const float secondsPerPoint = 150.0f / 128.0f * 0.1f;
    EXPECT_NEAR(*std::max_element(result.seekprint.begin(), result.seekprint.end()), holdLufs, 0.3f);
    for (size_t k = 0; k < result.seekprint.size(); ++k) {
        const float t = static_cast<float>(k) * secondsPerPoint;
        const float value = result.seekprint[k];
        ASSERT_TRUE(std::isfinite(value));
        // The silence lasts 1 s, but the check stops at 0.6 s to keep clear of blur from the
        // fade-in.
        if (t < 0.6f) {
            EXPECT_EQ(value, -200.0f) << "point " << k;
        } else if (const float expected = holdLufs + gainDb(t); expected > holdLufs - 40.0f) {
            // The fades move 9.6 dB per second, so 6 dB allows a shift of about 0.6 s. Points
            // expected 40 dB or more below the hold, the silent end included, need only be finite.
            EXPECT_NEAR(value, expected, 6.0f) << "point " << k << " at " << t << " s";
        }
    }
}

TEST_F(LoudnessFileTest, SilenceAndVeryShortFiles)
{
    // The vector's samples start at zero: 2 s of one channel, which give 20 blocks. Silence is a
    // valid result, unlike a file too short for one block.
    const std::string silence = WriteWav16((m_dir / "silence.wav"), std::vector<float>(2 * 44100), 44100, 1);
    const AnalysisResult quiet = Analyze(silence);
    ASSERT_TRUE(quiet.valid);
    ASSERT_EQ(quiet.startRamp.size(), 1u);
    EXPECT_EQ(quiet.startRamp[0].t, 0.0f);
    EXPECT_EQ(quiet.startRamp[0].db, -51.0f);
    ASSERT_EQ(quiet.endRamp.size(), 1u);
    EXPECT_EQ(quiet.endRamp[0].db, -51.0f);
    EXPECT_GE(quiet.endRamp[0].t, 0.0f);
    EXPECT_LE(quiet.endRamp[0].t, 0.2f);
    EXPECT_EQ(quiet.seekprint.size(), 20u);
    EXPECT_TRUE(
        std::all_of(quiet.seekprint.begin(), quiet.seekprint.end(), [](float v) { return v == -200.0f; }));

    // 0.2 s: two blocks of 1102 frames.
    const AnalysisResult shortTone
        = Analyze(WriteWav16((m_dir / "short.wav"), Tone(44100, 1, 0.2, -20.0), 44100, 1));
    ASSERT_TRUE(shortTone.valid);
    // 0.2 s are 2205 frames at 11025 Hz, just enough for two blocks of 1102.
    EXPECT_EQ(shortTone.seekprint.size(), 2u);

    // Less than one block gives no value at all.
    const std::string tiny = WriteWav16((m_dir / "tiny.wav"), Tone(44100, 1, 0.05, -20.0), 44100, 1);
    // 0.05 s are about 551 frames, half a block.
    const AnalysisResult none = Analyze(tiny);
    EXPECT_FALSE(none.valid);
    EXPECT_TRUE(none.seekprint.empty() && none.startRamp.empty() && none.endRamp.empty());
    EXPECT_EQ(none.analysisVersion, 0u);
    EXPECT_EQ(m_log.count("Analyzer: No samples produced for " + tiny + "."), 1u);
}

// A second of samples whose header claims 1 Hz is refused at once, instead
// of a day of audio resampled for half a minute.
TEST_F(LoudnessFileTest, AnAbsurdSampleRateIsRefusedAtOnce)
{
    // The 44100 frames would last 44100 s, over 12 hours, at the rate the header claims.
    const std::string path = WriteWav16((m_dir / "one-hertz.wav"), Tone(44100, 2, 1.0, -20.0), 1, 2);
    ASSERT_FALSE(path.empty());
    const AnalysisResult result = Analyze(path);
    EXPECT_FALSE(result.valid);
    EXPECT_EQ(m_log.count("Analyzer: Failed to open file " + path + " for analysis (BASS error 6)."), 1u);
}

TEST_F(LoudnessFileTest, DamagedFilesNeverCrashTheAnalysis)
{
    const std::string missing = (m_dir / "missing.flac");
    const std::string text = (m_dir / "text.mp3");
    {
        // The inner scope closes the stream, so the whole text is on disk before the analysis
        // opens it.
        std::ofstream out(text);
        for (int i = 0; i < 2000; ++i) {
            out << "this is not audio at all\n";
        }
    }
    for (const std::string& path : {missing, text, (m_dir / "")}) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(Analyze(path).valid);
        // The prefix stops before the error number, so the test does not depend on which one BASS
        // reports.
        EXPECT_GE(m_log.find("Analyzer: Failed to open file " + path + " for analysis (BASS error "), 0);
    }

    // Cut short, or with junk in the middle: what decodes is measured.
    const std::string wav = WriteWav16((m_dir / "whole.wav"), Tone(44100, 2, 3.0, -20.0), 44100, 2);
    const std::string flac = Encode(wav, "flac");
    const std::string mp3 = Encode(wav, "mp3");
    ASSERT_FALSE(flac.empty());
    ASSERT_FALSE(mp3.empty());
    // Makes a damaged copy: either the first third of the bytes, or the full length with the bytes
    // from one third to one half overwritten. The start of the file, and with it the header, stays
    // intact in both.
    auto damaged = [&](const std::string& source, const std::string& name, bool cut) {
        std::ifstream in(source, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (cut) {
            bytes.resize(bytes.size() / 3 + 1);
        } else {
            for (size_t i = bytes.size() / 3; i < bytes.size() / 2; ++i) {
                // The junk depends on the index alone, so each run damages a file in the same way.
                bytes[i] = static_cast<char>((i * 7919) & 0xFF);
            }
        }
        const std::string path = (m_dir / name);
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before its path is used.
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    };
    const std::string cutWav = damaged(wav, "cut.wav", true);
    const std::string cutMp3 = damaged(mp3, "cut.mp3", true);
    const std::string junkFlac = damaged(flac, "junk.flac", false);
    const std::string junkMp3 = damaged(mp3, "junk.mp3", false);
    for (const std::string& path : {cutWav, cutMp3, junkFlac, junkMp3}) {
        SCOPED_TRACE(path);
        const AnalysisResult result = Analyze(path);
        for (float value : result.seekprint) {
            EXPECT_TRUE(std::isfinite(value));
        }
        // A third of 3 s is about 1 s, or 10 blocks, and the bounds allow for what the decoder
        // loses or adds at the cut. The files with junk may give any number of values, as long as
        // these are finite.
        if (path == cutWav || path == cutMp3) {
            ASSERT_TRUE(result.valid);
            EXPECT_GE(result.seekprint.size(), 8u);
            EXPECT_LE(result.seekprint.size(), 11u);
        }
    }
}

TEST_F(LoudnessFileTest, SamplesThatAreNotFiniteNeverReachTheResult)
{
    std::vector<float> samples = Tone(44100, 1, 2.0, -20.0);
    for (size_t i = 30000; i < 30100; ++i) {
        samples[i]
            = i % 2 == 0 ? std::numeric_limits<float>::infinity() : std::numeric_limits<float>::quiet_NaN();
    }
    const std::string path = (m_dir / "inf.wav");
    // Written with 32 bits instead of through WriteWav16, because 16-bit integer samples can hold
    // neither infinity nor NaN.
    ASSERT_TRUE(AudioFixtures::WriteWav(path, samples, 44100, 1, 32));
    const AnalysisResult result = Analyze(path);
    ASSERT_TRUE(result.valid);
    // Without this check an empty result would pass the loop below unnoticed.
    EXPECT_FALSE(result.seekprint.empty());
    for (float value : result.seekprint) {
        EXPECT_TRUE(std::isfinite(value));
    }
    for (const auto* ramp : {&result.startRamp, &result.endRamp}) {
        for (const RampPoint& point : *ramp) {
            EXPECT_TRUE(std::isfinite(point.t) && std::isfinite(point.db));
        }
    }
}

TEST_F(LoudnessFileTest, CancelGivesTheInvalidResult)
{
    const std::string path = WriteWav16((m_dir / "tone.wav"), Tone(44100, 1, 1.0, -20.0), 44100, 1);
    // The flag is set before the call and the file is a sound tone, so the cancel is what makes
    // the result invalid.
    std::atomic<bool> cancel {true};
    const AnalysisResult result = LoudnessAnalyzer().analyzeFile(path, cancel);
    EXPECT_FALSE(result.valid);
    EXPECT_TRUE(result.seekprint.empty());
    EXPECT_EQ(m_log.count("Analyzer: Cancelled during analysis of " + path + "."), 1u);
}
