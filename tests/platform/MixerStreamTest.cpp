/*
 * Checks mixer streams by pulling decoded float samples out of them on the test's own thread and
 * comparing those samples with what generated sources must give. A test usually creates a mixer
 * and one or more sources, adds the sources, pulls frames, compares them and frees the handles.
 * Most signals are constants or functions of frame and channel, so the expected output can be
 * worked out exactly or within a small tolerance. Stalls and slide ends are seen through a log
 * filled by sync callbacks, and slides are read at chosen moments by opening a render clock scope
 * around the pull.
 */
#include "platform/audio/MixerStream.h"
#include "platform/audio/RenderClock.h"
#include "platform/audio/bass.h"
#include "tests/platform/MixerTestSignals.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <numbers>
#include <thread>
#include <utility>

namespace {

// A decoding stream has no output of its own, so its data moves when a test pulls it. Float
// samples take 4 bytes, which is where the factors 4 and 8 in the byte offsets below come from.
constexpr DWORD kDecodeFloat = BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT;

// Collects the data value of each sync callback that is given its address as the user pointer. The
// mutex is there because a callback may run on another thread while the test polls. The log must
// outlive the syncs that point to it.
struct SyncLog {
    std::mutex mutex;
    std::vector<DWORD> data;
    // Static, so that it fits the plain callback type; the log comes back through the user
    // pointer. For a stall sync the value is 0 when data runs out and 1 when it flows again.
    static void Proc(HSYNC, DWORD, DWORD value, void* user)
    {
        auto* self = static_cast<SyncLog*>(user);
        std::lock_guard<std::mutex> guard(self->mutex);
        self->data.push_back(value);
    }
    // Returns a copy made under the lock, so the caller can compare it while further callbacks
    // arrive.
    std::vector<DWORD> seen()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return data;
    }
};

TEST(MixerStream, SourceWithStartDelayBeginsExactlyThatManyFramesLater)
{
    // With pieces of 777 frames, a delay of 999 ends 222 frames into the second piece, and 4097
    // ends 212 frames into the sixth.
    for (const uint64_t delay : {0ull, 1ull, 999ull, 1000ull, 4097ull, 12345ull}) {
        SCOPED_TRACE(delay);
        HSTREAM mixer = BASS_Mixer_StreamCreate(44100, 2, kDecodeFloat);
        ASSERT_NE(mixer, 0u);
        SignalSource source;
        source.channels = 2;
        source.value = CounterValue;
        ASSERT_NE(source.create(44100), 0u);
        // The start is given in bytes of the mixer's format: two float channels make 8 bytes a
        // frame, so 1000 frames are 8000 bytes. The length of 0 sets no limit.
        ASSERT_TRUE(BASS_Mixer_StreamAddChannelEx(mixer, source.handle, BASS_MIXER_NORAMPIN, delay * 8, 0));

        // Odd piece sizes make the delay end inside a block.
        const std::vector<float> out = PullFrames(mixer, 2, delay + 3000, 777);
        ASSERT_EQ(out.size(), (delay + 3000) * 2);
        for (uint64_t f = 0; f < delay; ++f)
            ASSERT_EQ(out[f * 2], 0.0f) << "frame " << f;
        // The source's own frame 0 must come out at frame `delay`: waiting uses up none of its
        // data. Exact equality works because the rates match and the ramp is switched off.
        for (uint64_t f = delay; f < delay + 3000; ++f) {
            ASSERT_EQ(out[f * 2], CounterValue(f - delay, 0)) << "frame " << f;
            ASSERT_EQ(out[f * 2 + 1], CounterValue(f - delay, 1)) << "frame " << f;
        }
        BASS_StreamFree(mixer);
        BASS_StreamFree(source.handle);
    }
}

TEST(MixerStream, SameRateSourceIsBitExactAndRampsInOnlyWhenAsked)
{
    HSTREAM mixer = BASS_Mixer_StreamCreate(48000, 2, kDecodeFloat);
    SignalSource plain;
    plain.channels = 2;
    // The channel number shifts the phase, so swapped or merged channels would not compare equal.
    plain.value = [](uint64_t f, unsigned c) { return float(std::sin(double(f) * 0.37 + c)) * 0.9f; };
    ASSERT_NE(plain.create(48000), 0u);
    ASSERT_TRUE(BASS_Mixer_StreamAddChannel(mixer, plain.handle, BASS_MIXER_NORAMPIN));
    const std::vector<float> out = PullFrames(mixer, 2, 5000);
    ASSERT_EQ(out.size(), 10000u);
    for (size_t i = 0; i < out.size(); ++i)
        ASSERT_EQ(out[i], plain.value(i / 2, unsigned(i % 2))) << i;

    // Without the flag the first 2 ms rise from near 0, then the source is exact;
    // a reposition ramps it in again.
    HSTREAM rampMixer = BASS_Mixer_StreamCreate(48000, 1, kDecodeFloat);
    // A constant 1 makes every output sample equal to the gain that the mixer applied.
    SignalSource ones;
    ones.value = [](uint64_t, unsigned) { return 1.0f; };
    ASSERT_NE(ones.create(48000), 0u);
    ASSERT_TRUE(BASS_Mixer_StreamAddChannel(rampMixer, ones.handle, 0));
    std::vector<float> ramp = PullFrames(rampMixer, 1, 200);
    ASSERT_EQ(ramp.size(), 200u);
    EXPECT_LT(ramp[0], 0.05f);
    // At 48000 Hz, 2 ms are 96 frames, so indices 0 to 95 may still be rising and index 96 must
    // have reached full level.
    for (size_t i = 1; i < 96; ++i)
        EXPECT_GE(ramp[i], ramp[i - 1]);
    for (size_t i = 96; i < 200; ++i)
        ASSERT_EQ(ramp[i], 1.0f) << i;
    // The position is set on the source, not on the mixer. As the signal is constant, a low first
    // sample can come from nothing but a new ramp.
    ASSERT_TRUE(BASS_ChannelSetPosition(ones.handle, 0, BASS_POS_BYTE));
    ramp = PullFrames(rampMixer, 1, 10);
    ASSERT_EQ(ramp.size(), 10u);
    EXPECT_LT(ramp[0], 0.05f);

    for (HSTREAM h : {mixer, plain.handle, rampMixer, ones.handle})
        BASS_StreamFree(h);
}

TEST(MixerStream, PausedSourceGivesNothingAndResumesWhereItStopped)
{
    // NONSTOP makes the mixer fill with silence when no source gives data. Without it the pull
    // during the pause would come back short instead of giving 1500 silent frames.
    HSTREAM mixer = BASS_Mixer_StreamCreate(44100, 2, kDecodeFloat | BASS_MIXER_NONSTOP);
    SignalSource source;
    source.channels = 2;
    source.value = CounterValue;
    ASSERT_NE(source.create(44100), 0u);
    ASSERT_TRUE(BASS_Mixer_StreamAddChannel(mixer, source.handle, BASS_MIXER_NORAMPIN));

    std::vector<float> first = PullFrames(mixer, 2, 1000);
    // The second argument holds the new bits and the third says which bits may change. The result
    // is the full set of flags afterwards, so NORAMPIN shows up although it was not in the mask.
    EXPECT_EQ(BASS_Mixer_ChannelFlags(source.handle, BASS_MIXER_PAUSE, BASS_MIXER_PAUSE),
        DWORD(BASS_MIXER_PAUSE | BASS_MIXER_NORAMPIN));
    // An empty mask changes nothing and just reads the flags.
    EXPECT_EQ(BASS_Mixer_ChannelFlags(source.handle, 0, 0) & BASS_MIXER_PAUSE, DWORD(BASS_MIXER_PAUSE));
    std::vector<float> paused = PullFrames(mixer, 2, 1500);
    ASSERT_EQ(paused.size(), 3000u);
    for (float v : paused)
        ASSERT_EQ(v, 0.0f);
    EXPECT_EQ(source.next.load(), 1000u) << "a paused source is not pulled";

    EXPECT_EQ(BASS_Mixer_ChannelFlags(source.handle, 0, BASS_MIXER_PAUSE), DWORD(BASS_MIXER_NORAMPIN));
    std::vector<float> resumed = PullFrames(mixer, 2, 1000);
    ASSERT_EQ(resumed.size(), 2000u);
    // The first pull took source frames 0 to 999, so the resumed output starts at 1000. Its last
    // sample, index 1999, is frame 999 of this pull on channel 1, which is source frame 1999.
    EXPECT_EQ(resumed[0], CounterValue(1000, 0));
    EXPECT_EQ(resumed[1999], CounterValue(1999, 1));

    BASS_StreamFree(mixer);
    BASS_StreamFree(source.handle);
}

TEST(MixerStream, ChannelMapping)
{
    struct Case {
        const char* name;
        unsigned sourceChannels;
        unsigned mixerChannels;
        DWORD flags;
        std::vector<float> expected; // one mixer frame
    };
    // The square root of one half, the weight that the centre and rear channels get in a down-mix.
    const float h = 0.70710678f;
    // Source channel c gives (c + 1) / 10.
    const std::vector<Case> cases = {
        {"mono to every output", 1, 2, 0, {0.1f, 0.1f}},
        {"5.1 down-mix to stereo", 6, 2, BASS_MIXER_DOWNMIX,
            {0.1f + h * 0.3f + h * 0.5f, 0.2f + h * 0.3f + h * 0.6f}},
        {"5.1 down-mix to mono", 6, 1, BASS_MIXER_DOWNMIX,
            {0.5f * (0.1f + h * 0.3f + h * 0.5f + 0.2f + h * 0.3f + h * 0.6f)}},
        {"stereo down-mix to mono", 2, 1, BASS_MIXER_DOWNMIX, {0.15f}},
        {"5.1 one to one without the flag", 6, 2, 0, {0.1f, 0.2f}},
        {"stereo into 5.1 one to one", 2, 6, BASS_MIXER_DOWNMIX, {0.1f, 0.2f, 0.0f, 0.0f, 0.0f, 0.0f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HSTREAM mixer = BASS_Mixer_StreamCreate(44100, c.mixerChannels, kDecodeFloat);
        SignalSource source;
        source.channels = c.sourceChannels;
        // A different level on each channel makes a wrongly routed or wrongly weighted channel
        // visible in the sum.
        source.value = [](uint64_t, unsigned ch) { return float(ch + 1) / 10.0f; };
        ASSERT_NE(source.create(44100), 0u);
        ASSERT_TRUE(BASS_Mixer_StreamAddChannel(mixer, source.handle, c.flags | BASS_MIXER_NORAMPIN));
        const std::vector<float> out = PullFrames(mixer, c.mixerChannels, 100);
        ASSERT_EQ(out.size(), 100u * c.mixerChannels);
        for (unsigned ch = 0; ch < c.mixerChannels; ++ch)
            EXPECT_NEAR(out[50 * c.mixerChannels + ch], c.expected[ch], 1e-6f) << "channel " << ch;
        BASS_StreamFree(mixer);
        BASS_StreamFree(source.handle);
    }
}

// Distortion and noise of a 48 kHz sine taken into a 44.1 kHz mixer, in dB
// below the sine (a least-squares fit at the exact frequency, so a shifted
// frequency counts as distortion), and the fitted amplitude.
std::pair<double, double> ResampledSineDistortion(int quality, double frequency)
{
    // This is the default quality for channels made later, so it is set before the mixer and the
    // source exist. The checks here are EXPECT because gtest's ASSERT macros cannot be used in a
    // function that returns a value.
    EXPECT_TRUE(BASS_SetConfig(BASS_CONFIG_SRC, DWORD(quality)));
    HSTREAM mixer = BASS_Mixer_StreamCreate(44100, 1, kDecodeFloat);
    SignalSource source;
    source.value = Sine(frequency, 48000.0, 0.5f);
    EXPECT_NE(source.create(48000), 0u);
    EXPECT_TRUE(BASS_Mixer_StreamAddChannel(mixer, source.handle, BASS_MIXER_NORAMPIN));
    const std::vector<float> out = PullFrames(mixer, 1, 44100);
    BASS_StreamFree(mixer);
    BASS_StreamFree(source.handle);
    if (out.size() != 44100u)
        return {0.0, 0.0};

    // Leaves out the first 0.1 s, which keeps 39690 frames for the fit.
    const size_t begin = 4410; // after the filter's start-up
    // Sums for fitting a * sin + b * cos to the output. The cosine part takes up whatever phase
    // shift the resampler's delay causes, so a delay alone does not count as distortion.
    double ss = 0, cc = 0, sc = 0, ys = 0, yc = 0;
    for (size_t i = begin; i < out.size(); ++i) {
        // The phase runs on the mixer's frame count and rate. An output that drifted in frequency
        // would move away from this reference over the 0.9 s and end up in the residual.
        const double phase = 2.0 * std::numbers::pi * frequency * double(i) / 44100.0;
        const double s = std::sin(phase), c = std::cos(phase);
        ss += s * s, cc += c * c, sc += s * c, ys += out[i] * s, yc += out[i] * c;
    }
    // Solves the two equations ss*a + sc*b = ys and sc*a + cc*b = yc by Cramer's rule. Over this
    // many whole periods ss and cc are each about 19845 and sc is about 0, so the determinant is
    // far from zero.
    const double det = ss * cc - sc * sc;
    const double a = (ys * cc - yc * sc) / det;
    const double b = (yc * ss - ys * sc) / det;
    // A second pass is needed because the residual can be taken only once a and b are known.
    double signal = 0, residual = 0;
    for (size_t i = begin; i < out.size(); ++i) {
        const double phase = 2.0 * std::numbers::pi * frequency * double(i) / 44100.0;
        const double fit = a * std::sin(phase) + b * std::cos(phase);
        signal += fit * fit;
        residual += (out[i] - fit) * (out[i] - fit);
    }
    // These are sums of squares, hence 10 and not 20 times the logarithm: -90 dB means that the
    // residual holds a thousand-millionth of the sine's power.
    return {10.0 * std::log10(residual / signal), std::sqrt(a * a + b * b)};
}

TEST(MixerStream, ResampledSineKeepsItsFrequencyWithDistortionBelowMinus90dB)
{
    for (const double frequency : {1000.0, 7000.0}) {
        SCOPED_TRACE(frequency);
        const auto [distortion, amplitude] = ResampledSineDistortion(4, frequency);
        EXPECT_LT(distortion, -90.0);
        // The fitted amplitude must stay within 1 % of the 0.5 that went in, so a clean but
        // attenuated sine fails too.
        EXPECT_NEAR(amplitude, 0.5, 0.005);
    }
    // The setting reaches the mixer: the quickest quality cannot do that.
    EXPECT_GT(ResampledSineDistortion(0, 7000.0).first, -90.0);
}

TEST(MixerStream, SpectrumOfA1kHzSinePeaksInItsBin)
{
    HSTREAM mixer = BASS_Mixer_StreamCreate(44100, 2, kDecodeFloat);
    SignalSource sine;
    sine.value = Sine(1000.0, 44100.0, 1.0f);
    ASSERT_NE(sine.create(44100), 0u);
    ASSERT_TRUE(BASS_Mixer_StreamAddChannel(mixer, sine.handle, BASS_MIXER_NORAMPIN));
    // Fills the mixer with far more than the 512 frames the transform looks at, so the spectrum
    // holds no part of the start. 4096 stereo frames are 8192 samples.
    ASSERT_EQ(PullFrames(mixer, 2, 4096).size(), 8192u);

    // A 512-point transform gives 256 bins, which as floats are the 1024 bytes expected below.
    std::vector<float> bins(256, -1.0f);
    ASSERT_EQ(BASS_ChannelGetData(mixer, bins.data(), BASS_DATA_FFT512 | BASS_DATA_FFT_REMOVEDC), 1024u);
    const size_t peak = size_t(std::max_element(bins.begin(), bins.end()) - bins.begin());
    // The bins lie 44100 / 512 = 86.13 Hz apart, so 1000 Hz falls at 11.61 and the nearest bin is
    // 12.
    EXPECT_EQ(peak, size_t(std::lround(1000.0 * 512 / 44100.0)));
    // The tone lies about 0.39 of a bin away from the centre of bin 12, so the peak reads somewhat
    // below the sine's amplitude of 1.
    EXPECT_GT(bins[peak], 0.8f);
    EXPECT_LT(bins[peak], 1.05f);
    // Taking the spectrum consumes nothing.
    EXPECT_EQ(sine.next.load(), 4096u);

    // A sine centred on a bin reads its amplitude there; a DC offset shows in
    // bin 0 unless it is removed.
    HSTREAM centred = BASS_Mixer_StreamCreate(44100, 1, kDecodeFloat);
    SignalSource exact;
    // Twenty bin widths, 1722.66 Hz, put the tone exactly on bin 20, where its amplitude of 0.5
    // can be read without loss.
    const auto tone = Sine(44100.0 * 20 / 512, 44100.0, 0.5f);
    exact.value = [tone](uint64_t f, unsigned c) { return 0.25f + tone(f, c); };
    ASSERT_NE(exact.create(44100), 0u);
    ASSERT_TRUE(BASS_Mixer_StreamAddChannel(centred, exact.handle, BASS_MIXER_NORAMPIN));
    ASSERT_EQ(PullFrames(centred, 1, 2048).size(), 2048u);
    ASSERT_EQ(BASS_ChannelGetData(centred, bins.data(), BASS_DATA_FFT512), 1024u);
    EXPECT_NEAR(bins[20], 0.5f, 0.005f);
    // The bins are scaled so that a sine reads its amplitude, which makes a constant read double:
    // the offset of 0.25 shows as 0.5.
    EXPECT_NEAR(bins[0], 0.5f, 0.01f);
    // The same frames are transformed again, so the one thing that may differ is bin 0; bin 20
    // must keep its value.
    ASSERT_EQ(BASS_ChannelGetData(centred, bins.data(), BASS_DATA_FFT512 | BASS_DATA_FFT_REMOVEDC), 1024u);
    EXPECT_NEAR(bins[20], 0.5f, 0.005f);
    EXPECT_LT(bins[0], 0.001f);

    for (HSTREAM h : {mixer, sine.handle, centred, exact.handle})
        BASS_StreamFree(h);
}

TEST(MixerStream, StallSyncsOnSourceAndMixerAndEndOfSources)
{
    HSTREAM mixer = BASS_Mixer_StreamCreate(44100, 1, kDecodeFloat);
    SignalSource source;
    source.value = [](uint64_t, unsigned) { return 0.25f; };
    // Three blocks of 1000 frames. The starved pull between them takes none, so the source runs
    // out exactly with the third block that is delivered.
    source.totalFrames = 3000;
    ASSERT_NE(source.create(44100), 0u);
    ASSERT_TRUE(BASS_Mixer_StreamAddChannel(mixer, source.handle, BASS_MIXER_NORAMPIN));
    SyncLog sourceLog, mixerLog;
    // The source's stall sync is set through the mixer, since it is the mixer's pull that finds
    // the source without data. The mixer's own stall sync goes through the ordinary call.
    ASSERT_NE(BASS_Mixer_ChannelSetSync(
                  source.handle, BASS_SYNC_STALL | BASS_SYNC_MIXTIME, 0, SyncLog::Proc, &sourceLog),
        0u);
    ASSERT_NE(BASS_ChannelSetSync(mixer, BASS_SYNC_STALL, 0, SyncLog::Proc, &mixerLog), 0u);

    float buffer[1000];
    EXPECT_EQ(BASS_ChannelGetData(mixer, buffer, sizeof(buffer) | BASS_DATA_FLOAT), sizeof(buffer));
    // The source now has nothing to give but has not ended. As this mixer was created without
    // NONSTOP, it returns 0 bytes and counts as stalled instead of filling with silence.
    source.starve = true;
    EXPECT_EQ(BASS_ChannelGetData(mixer, buffer, sizeof(buffer) | BASS_DATA_FLOAT), 0u);
    EXPECT_EQ(BASS_ChannelIsActive(mixer), DWORD(BASS_ACTIVE_STALLED));
    source.starve = false;
    EXPECT_EQ(BASS_ChannelGetData(mixer, buffer, sizeof(buffer) | BASS_DATA_FLOAT), sizeof(buffer));
    // One stall and one resume, in that order, and the same pair for source and mixer.
    EXPECT_EQ(sourceLog.seen(), (std::vector<DWORD> {0, 1}));
    EXPECT_EQ(mixerLog.seen(), (std::vector<DWORD> {0, 1}));

    // The source ends inside the next block: the mixer gives only what it had,
    // then nothing (it never ends without BASS_MIXER_END).
    EXPECT_EQ(BASS_ChannelGetData(mixer, buffer, sizeof(buffer) | BASS_DATA_FLOAT), sizeof(buffer));
    EXPECT_EQ(BASS_ChannelGetData(mixer, buffer, sizeof(buffer) | BASS_DATA_FLOAT), 0u);
    EXPECT_NE(BASS_ChannelIsActive(mixer), DWORD(BASS_ACTIVE_STOPPED));

    HSTREAM ending = BASS_Mixer_StreamCreate(44100, 1, kDecodeFloat | BASS_MIXER_END);
    SignalSource shortSource;
    shortSource.value = [](uint64_t, unsigned) { return 0.5f; };
    shortSource.totalFrames = 700;
    ASSERT_NE(shortSource.create(44100), 0u);
    ASSERT_TRUE(BASS_Mixer_StreamAddChannel(ending, shortSource.handle, 0));
    // Just 700 of the 1000 frames asked for exist, so the call returns 2800 bytes. The end is
    // reported by the next call, as a failure and not as 0 bytes.
    EXPECT_EQ(BASS_ChannelGetData(ending, buffer, sizeof(buffer) | BASS_DATA_FLOAT), 700u * sizeof(float));
    EXPECT_EQ(BASS_ChannelGetData(ending, buffer, sizeof(buffer) | BASS_DATA_FLOAT), 0xFFFFFFFFu);
    // The error code belongs to the latest call, so it has to be read before another BASS call is
    // made.
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_ENDED);

    for (HSTREAM h : {mixer, source.handle, ending, shortSource.handle})
        BASS_StreamFree(h);
}

TEST(MixerStream, SourceCallsAndTheirErrors)
{
    HSTREAM mixer = BASS_Mixer_StreamCreate(44100, 2, kDecodeFloat);
    HSTREAM other = BASS_Mixer_StreamCreate(44100, 2, kDecodeFloat);
    SignalSource a, b;
    a.value = b.value = [](uint64_t, unsigned) { return 0.5f; };
    ASSERT_NE(a.create(44100), 0u);
    ASSERT_NE(b.create(22050), 0u);

    EXPECT_FALSE(BASS_Mixer_StreamAddChannel(mixer, 0x7777, 0));
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
    // Mixers and user streams share the type HSTREAM, so this mix-up compiles and has to be
    // refused at run time.
    EXPECT_FALSE(BASS_Mixer_StreamAddChannel(a.handle, b.handle, 0)) << "a user stream is no mixer";
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
    EXPECT_EQ(BASS_Mixer_ChannelFlags(a.handle, 0, 0), 0xFFFFFFFFu) << "not in a mixer yet";
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);

    ASSERT_TRUE(BASS_Mixer_StreamAddChannel(mixer, a.handle, BASS_MIXER_PAUSE));
    ASSERT_TRUE(BASS_Mixer_StreamAddChannel(mixer, b.handle, 0));
    EXPECT_FALSE(BASS_Mixer_StreamAddChannel(other, a.handle, 0)) << "one mixer at a time";
    // With no array and a count of 0 the call just tells how many sources there are. Paused
    // sources count as well.
    EXPECT_EQ(BASS_Mixer_StreamGetChannels(mixer, nullptr, 0), 2u);
    DWORD handles[4] = {};
    EXPECT_EQ(BASS_Mixer_StreamGetChannels(mixer, handles, 4), 2u);
    // The handles come in the order in which the sources were added.
    EXPECT_EQ(handles[0], a.handle);
    EXPECT_EQ(handles[1], b.handle);

    EXPECT_TRUE(BASS_Mixer_ChannelRemove(a.handle));
    EXPECT_FALSE(BASS_Mixer_ChannelRemove(a.handle));
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
    EXPECT_TRUE(BASS_Mixer_StreamAddChannel(other, a.handle, 0)) << "free to join another mixer once removed";

    // A freed source leaves its mixer.
    ASSERT_TRUE(BASS_StreamFree(b.handle));
    float buffer[64];
    // Mixing once before counting lets the test hold whether the freed source is dropped at once
    // or at the next pull. The expected count is 0 because the other source was removed above.
    BASS_ChannelGetData(mixer, buffer, sizeof(buffer) | BASS_DATA_FLOAT);
    EXPECT_EQ(BASS_Mixer_StreamGetChannels(mixer, nullptr, 0), 0u);
    EXPECT_EQ(BASS_Mixer_StreamCreate(0, 2, kDecodeFloat), 0u);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_ILLPARAM);

    // Freeing a mixer lets its sources go.
    ASSERT_TRUE(BASS_StreamFree(other));
    // The source itself still exists but belongs to no mixer, so the mixer call fails while its
    // handle still has to be freed below.
    EXPECT_EQ(BASS_Mixer_ChannelFlags(a.handle, 0, 0), 0xFFFFFFFFu);
    BASS_StreamFree(mixer);
    BASS_StreamFree(a.handle);
}

TEST(MixerStream, SourceWithALengthGivesThatManyFramesAfterItsDelay)
{
    HSTREAM mixer = BASS_Mixer_StreamCreate(44100, 1, kDecodeFloat);
    SignalSource source;
    source.value = CounterValue;
    ASSERT_NE(source.create(44100), 0u);
    // Start and length are in bytes, 4 to a mono float frame: 50 frames of silence, then 300 of
    // signal. The source has no end of its own here, so the cut comes from the mixer.
    ASSERT_TRUE(BASS_Mixer_StreamAddChannelEx(mixer, source.handle, BASS_MIXER_NORAMPIN, 50 * 4, 300 * 4));
    // In pieces of 128 frames the source starts inside the first piece and stops 94 frames into
    // the third, since 350 = 2 * 128 + 94.
    const std::vector<float> out = PullFrames(mixer, 1, 1000, 128);
    ASSERT_EQ(out.size(), 350u) << "the delay, then the length, then nothing";
    EXPECT_EQ(out[49], 0.0f);
    EXPECT_EQ(out[50], CounterValue(0, 0));
    EXPECT_EQ(out[349], CounterValue(299, 0));
    BASS_StreamFree(mixer);
    BASS_StreamFree(source.handle);
}

TEST(MixerStream, SourceVolumeIsAppliedByTheMixer)
{
    HSTREAM mixer = BASS_Mixer_StreamCreate(44100, 1, kDecodeFloat);
    SignalSource source;
    source.value = [](uint64_t, unsigned) { return 0.8f; };
    ASSERT_NE(source.create(44100), 0u);
    // The volume is set on the source, and the mixer has to multiply it in: 0.8 * 0.5 = 0.4.
    ASSERT_TRUE(BASS_ChannelSetAttribute(source.handle, BASS_ATTRIB_VOL, 0.5f));
    ASSERT_TRUE(BASS_Mixer_StreamAddChannel(mixer, source.handle, BASS_MIXER_NORAMPIN));
    const std::vector<float> out = PullFrames(mixer, 1, 500);
    ASSERT_EQ(out.size(), 500u);
    EXPECT_FLOAT_EQ(out[499], 0.4f);
    BASS_StreamFree(mixer);
    BASS_StreamFree(source.handle);
}

// An output that renders late reads a source's slide at the moment its frames
// stand for, also once the slide has ended in real time.
TEST(MixerStream, ALateRenderReadsASlideAlongItsCourse)
{
    HSTREAM mixer = BASS_Mixer_StreamCreate(44100, 1, kDecodeFloat);
    SignalSource source;
    source.value = [](uint64_t, unsigned) { return 1.0f; };
    ASSERT_NE(source.create(44100), 0u);
    ASSERT_TRUE(BASS_Mixer_StreamAddChannel(mixer, source.handle, BASS_MIXER_NORAMPIN));
    SyncLog ended;
    ASSERT_NE(BASS_ChannelSetSync(source.handle, BASS_SYNC_SLIDE, 0, &SyncLog::Proc, &ended), 0u);
    // The exact moment the slide starts is not known, but it lies between these two readings.
    const auto before = std::chrono::steady_clock::now();
    ASSERT_TRUE(BASS_ChannelSlideAttribute(source.handle, BASS_ATTRIB_VOL, 0.0f, 40));
    const auto after = std::chrono::steady_clock::now();
    // Limits the wait, so a slide sync that never comes fails the test instead of hanging it.
    const auto deadline = after + std::chrono::seconds(10);
    while (ended.seen().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    ASSERT_FALSE(ended.seen().empty());

    // Halfway through the slide, and before it began.
    const std::pair<std::chrono::steady_clock::time_point, float> moments[]
        = {{before + std::chrono::milliseconds(20), 0.5f}, {before - std::chrono::milliseconds(5), 1.0f}};
    for (const auto& [moment, gain] : moments) {
        std::vector<float> out;
        {
            // The scope sets the moment for pulls made while it lives; the inner braces end it
            // before the checks.
            RenderClock::Scope scope(moment);
            out = PullFrames(mixer, 1, 64);
        }
        ASSERT_EQ(out.size(), 64u);
        // The slide may have begun as late as `after`, which shifts the expected gain by that
        // gap's share of the 40 ms: a gap of 1 ms allows 0.025.
        const float slack = float(std::chrono::duration<double>(after - before).count() / 0.040) + 1e-3f;
        EXPECT_NEAR(out.back(), gain, slack);
    }
    // Outside a render the slide is over.
    const std::vector<float> now = PullFrames(mixer, 1, 64);
    ASSERT_EQ(now.size(), 64u);
    EXPECT_EQ(now.back(), 0.0f);

    // A later set replaces the slide's course for every moment.
    ASSERT_TRUE(BASS_ChannelSetAttribute(source.handle, BASS_ATTRIB_VOL, 0.25f));
    {
        // The same moment gave about 0.5 before. The new volume must now be read there, so no
        // trace of the slide may be kept.
        RenderClock::Scope scope(before + std::chrono::milliseconds(20));
        EXPECT_EQ(PullFrames(mixer, 1, 64).back(), 0.25f);
    }
    BASS_StreamFree(mixer);
    BASS_StreamFree(source.handle);
}

// A render that runs ahead of the clock (an output filling its device's
// buffer at once) reads a slide from its beginning with the first block that
// reads it, and on by the moments its blocks stand for, never back; a block
// read at its end starts the course where it began.
TEST(MixerStream, ARenderAheadOfTheClockReadsASlideFromItsBeginning)
{
    HSTREAM mixer = BASS_Mixer_StreamCreate(44100, 1, kDecodeFloat);
    SignalSource source;
    source.value = [](uint64_t, unsigned) { return 1.0f; };
    ASSERT_NE(source.create(44100), 0u);
    ASSERT_TRUE(BASS_Mixer_StreamAddChannel(mixer, source.handle, BASS_MIXER_NORAMPIN));
    using std::chrono::milliseconds;
    // Renders one short block as if ahead of the clock and returns its last sample, which is the
    // gain because the source is a constant 1. An empty pull gives -1, which fails the checks
    // below.
    const auto gainAt = [&](std::chrono::steady_clock::time_point moment,
                            std::chrono::steady_clock::time_point blockStart) {
        RenderClock::Scope scope(moment, true, blockStart);
        const std::vector<float> out = PullFrames(mixer, 1, 64);
        return out.empty() ? -1.0f : out.back();
    };
    constexpr float kSlack = 0.03f; // the 64 frames' own share of the course

    ASSERT_TRUE(BASS_ChannelSlideAttribute(source.handle, BASS_ATTRIB_VOL, 0.0f, 200));
    // Half a second from now is well past the slide's 200 ms by the clock, so a slide read by real
    // time would already give 0 in all the blocks below.
    const auto ahead = std::chrono::steady_clock::now() + milliseconds(500);
    // The course is laid from the block's start, `ahead`. The moment is 50 of 200 ms further on,
    // so the gain is 1 - 0.25 = 0.75.
    EXPECT_NEAR(gainAt(ahead + milliseconds(50), ahead), 0.75f, kSlack);
    EXPECT_NEAR(gainAt(ahead + milliseconds(100), ahead + milliseconds(100)), 0.5f, kSlack);
    // Taken by itself, 20 ms into the course would give 0.9. The slide has already been read at
    // 100 ms and may not go back, so it stays at 0.5.
    EXPECT_NEAR(gainAt(ahead + milliseconds(20), ahead + milliseconds(20)), 0.5f, kSlack);
    EXPECT_EQ(gainAt(ahead + milliseconds(200), ahead + milliseconds(200)), 0.0f);

    // A render that does not run ahead reads the slide as the clock has it.
    ASSERT_TRUE(BASS_ChannelSlideAttribute(source.handle, BASS_ATTRIB_VOL, 1.0f, 200));
    {
        // Without the second argument the moment is taken as real time. The new slide began
        // shortly after the first and lasts 200 ms, so by `ahead` it has reached 1.
        RenderClock::Scope scope(ahead);
        EXPECT_EQ(PullFrames(mixer, 1, 64).back(), 1.0f);
    }
    BASS_StreamFree(mixer);
    BASS_StreamFree(source.handle);
}

// A source's end sync runs inside the pull that ends it; a listener that
// takes the source out of the mixer right there still hears its last frames.
TEST(MixerStream, TheLastFramesOfASourceRemovedByItsEndSyncArePlayed)
{
    HSTREAM mixer = BASS_Mixer_StreamCreate(44100, 2, kDecodeFloat);
    SignalSource source;
    source.channels = 2;
    source.value = CounterValue;
    source.totalFrames = 1000;
    ASSERT_NE(source.create(44100), 0u);
    ASSERT_TRUE(BASS_Mixer_StreamAddChannel(mixer, source.handle, BASS_MIXER_NORAMPIN));
    // The callback removes the source while the mixer is still in the pull that read its last
    // data, so those frames must already be kept for the output.
    ASSERT_NE(BASS_ChannelSetSync(
                  source.handle, BASS_SYNC_END, 0,
                  [](HSYNC, DWORD channel, DWORD, void*) { BASS_Mixer_ChannelRemove(channel); }, nullptr),
        0u);
    // One piece larger than the whole request makes the end of the source fall inside a block.
    const std::vector<float> out = PullFrames(mixer, 2, 1500, 4096);
    // The length after the source's end is left open; what counts is that all 1000 source frames
    // arrive.
    ASSERT_GE(out.size(), 1000u * 2);
    for (uint64_t f = 0; f < 1000; ++f)
        ASSERT_EQ(out[f * 2], CounterValue(f, 0)) << "frame " << f;
    EXPECT_EQ(BASS_Mixer_ChannelFlags(source.handle, 0, 0), 0xFFFFFFFFu) << "removed";
    BASS_StreamFree(mixer);
    BASS_StreamFree(source.handle);
}

// A resampled source removed by its own end sync still plays what the
// resampler holds of it, and a paused source set to start after it begins on
// the next frame: neither a frame of the first lost, nor the two overlapping,
// nor a rest between them (a unpause asked for meanwhile waits for the end).
TEST(MixerStream, ASourceStartedAfterAnotherFollowsItsResampledTailWithoutARest)
{
    HSTREAM mixer = BASS_Mixer_StreamCreate(44100, 2, kDecodeFloat);
    SignalSource first;
    first.channels = 2;
    first.value = [](uint64_t, unsigned) { return 0.5f; };
    // 4800 frames at 48000 Hz last 0.1 s, which is 4410 frames at the mixer's rate.
    first.totalFrames = 4800;
    ASSERT_NE(first.create(48000), 0u);
    SignalSource second;
    second.channels = 2;
    second.value = [](uint64_t, unsigned) { return 0.25f; };
    ASSERT_NE(second.create(44100), 0u);
    ASSERT_TRUE(BASS_Mixer_StreamAddChannel(mixer, first.handle, BASS_MIXER_NORAMPIN));
    ASSERT_TRUE(BASS_Mixer_StreamAddChannel(mixer, second.handle, BASS_MIXER_NORAMPIN | BASS_MIXER_PAUSE));
    ASSERT_TRUE(BASS_Mixer_ChannelStartAfter(second.handle, first.handle));
    // A lambda without captures, as the callback type needs, can still reach a static. It is
    // assigned in a separate statement because a static's initialiser runs once, while a repeated
    // test gets a new handle.
    static DWORD follower;
    follower = second.handle;
    ASSERT_NE(BASS_ChannelSetSync(
                  first.handle, BASS_SYNC_END, 0,
                  [](HSYNC, DWORD channel, DWORD, void*) {
                      // Both calls come while the resampler still holds the end of the first
                      // source. Clearing the pause here must not start the second source at once,
                      // or the two would sound together.
                      BASS_Mixer_ChannelRemove(channel);
                      BASS_Mixer_ChannelFlags(follower, 0, BASS_MIXER_PAUSE);
                  },
                  nullptr),
        0u);
    // In blocks of 1024 frames the change at about 4410 falls inside the fifth, so the second
    // source has to start in the middle of a block.
    const std::vector<float> out = PullFrames(mixer, 2, 8192, 1024);
    size_t f = 0;
    // The lower bound lies halfway between the two levels, the upper one equally far above 0.5. An
    // overlap would add up to 0.75 and a gap would drop towards 0, and both end this count.
    while (f < out.size() / 2 && out[f * 2] > 0.375f && out[f * 2] < 0.625f)
        ++f;
    EXPECT_NEAR(double(f), 4410.0, 8.0) << "the first source's length at the mixer's rate";
    size_t between = 0;
    // Counts the frames that belong to neither level, such as the resampler's fading end or
    // silence.
    while (f < out.size() / 2 && std::fabs(out[f * 2] - 0.25f) > 0.01f) {
        ++between;
        ++f;
    }
    EXPECT_LE(between, 8u) << "frames between the two";
    size_t second_ = 0;
    // The second source runs at the mixer's own rate with no ramp, so it must be exactly 0.25 from
    // here on.
    while (f < out.size() / 2 && out[f * 2] == 0.25f) {
        ++second_;
        ++f;
    }
    EXPECT_EQ(f, out.size() / 2) << "the second source plays on alone";
    // About 8192 - 4410 = 3782 frames are left for the second source, so this also catches a pull
    // that stopped early.
    EXPECT_GT(second_, 3000u);
    BASS_StreamFree(mixer);
    BASS_StreamFree(first.handle);
    BASS_StreamFree(second.handle);
}

} // namespace
