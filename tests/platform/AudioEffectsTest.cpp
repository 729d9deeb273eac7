/*
 * Runs known samples through decode streams with effects attached and compares the result with a
 * formula, with a second stream or with the input itself. The usual path is to fill a Player, open
 * it, attach effects with BASS_ChannelSetFX, set their parameters, collect the output with PullAll
 * and free the stream. The stream keeps a raw pointer to its Player, which also holds the read
 * position, so a Player must outlive its stream and serves one stream for one pass.
 */
#include "platform/audio/bass.h"
#include "tests/platform/AudioTestUtil.h"
#include "tests/support/AudioFixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace {

constexpr DWORD kDecodeFloat = BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT;
constexpr int kRate = 48000;

// A user stream that plays the given samples once.
struct Player {
    // Interleaved: with two channels, frame i sits at indices 2 * i and 2 * i + 1. Stays unchanged
    // while the stream runs, so tests can also use it as the reference for the output.
    std::vector<float> samples;
    int chans = 1;
    // Counts floats already delivered, not frames. Nothing sets it back, so a second pass would
    // deliver no data.
    size_t at = 0;

    // Copies as many samples as fit and sets the end flag on the same call that hands over the
    // last of them. With 6 floats left and room for 4 (16 bytes), the first call returns 16 and
    // the next returns 8 with BASS_STREAMPROC_END.
    static DWORD Proc(HSTREAM, void* buffer, DWORD length, void* user)
    {
        auto* self = static_cast<Player*>(user);
        const size_t n = std::min<size_t>(length / sizeof(float), self->samples.size() - self->at);
        std::memcpy(buffer, self->samples.data() + self->at, n * sizeof(float));
        self->at += n;
        return static_cast<DWORD>(n * sizeof(float))
            | (self->at == self->samples.size() ? BASS_STREAMPROC_END : 0);
    }
    // Set `chans` first, because it is read here. The stream gets `this`, so the Player must not
    // move or go away while the stream is in use.
    HSTREAM open() { return BASS_StreamCreate(kRate, chans, kDecodeFloat, &Proc, this); }
};

// RMS level of a sine with the given peak, on the same scale as RmsDb, so that subtracting the two
// leaves the gain. A peak of 0.25 gives about -15.05 dB.
double SineDb(double amplitude)
{
    return 20.0 * std::log10(amplitude / std::sqrt(2.0));
}

} // namespace

TEST(AudioEffects, PeakingEqualiserGainAtTheCentre)
{
    struct Case {
        float centre, gain, q, bandwidth;
    };
    // The width of the band is given as a Q in three cases and as a bandwidth in the third, with
    // the other field at zero. The gains cover both boost and cut.
    for (const Case& c : {Case {1000.0f, 6.0f, 1.41f, 0.0f}, Case {1000.0f, -9.0f, 1.41f, 0.0f},
             Case {4000.0f, 3.5f, 0.0f, 1.0f}, Case {125.0f, 12.0f, 0.7f, 0.0f}}) {
        Player player;
        player.chans = 2;
        player.samples = AudioFixtures::Sine(kRate, 2, kRate, c.centre, 0.25);
        const HSTREAM stream = player.open();
        const HFX eq = BASS_ChannelSetFX(stream, BASS_FX_BFX_PEAKEQ, 1);
        ASSERT_NE(eq, 0u);
        const BASS_BFX_PEAKEQ band {0, c.bandwidth, c.q, c.centre, c.gain, BASS_BFX_CHANALL};
        ASSERT_TRUE(BASS_FXSetParameters(eq, &band));
        // Zeroed first, so the gain compared below can only come from the call.
        BASS_BFX_PEAKEQ read {0, 0, 0, 0, 0, 0};
        ASSERT_TRUE(BASS_FXGetParameters(eq, &read));
        EXPECT_EQ(read.fGain, c.gain);
        const auto out = PullAll(stream, 2);
        // The equaliser must neither add nor drop frames; the window measured below also relies on
        // this length.
        ASSERT_EQ(out.size(), size_t(kRate) * 2);
        // The window is the second half of the second, frames 24000 to 48000. With a gain of -9
        // dB, the sine at -15.05 dB should measure about -24.05 dB.
        for (int ch = 0; ch < 2; ++ch) {
            // After the filter has settled.
            EXPECT_NEAR(RmsDb(out, 2, ch, kRate / 2, kRate) - SineDb(0.25), c.gain, 0.1)
                << c.centre << " Hz, " << c.gain;
        }
        BASS_StreamFree(stream);
    }
}

TEST(AudioEffects, EqualiserLeavesFarFrequenciesAndOtherChannels)
{
    Player player;
    player.chans = 2;
    player.samples = AudioFixtures::Sine(kRate, 2, kRate, 100.0, 0.25);
    const HSTREAM stream = player.open();
    const HFX eq = BASS_ChannelSetFX(stream, BASS_FX_BFX_PEAKEQ, 1);
    // The band lies far above the 100 Hz tone, so even 12 dB there must hardly show in either
    // channel.
    const BASS_BFX_PEAKEQ high {0, 0.0f, 1.41f, 8000.0f, 12.0f, BASS_BFX_CHANALL};
    // lChannel is a bit mask, in which 1 stands for the first channel and 2 for the second. Band
    // index 1 keeps this band beside the one at index 0 instead of replacing it.
    const BASS_BFX_PEAKEQ low {1, 0.0f, 1.41f, 100.0f, 6.0f, 2}; // second channel only
    ASSERT_TRUE(BASS_FXSetParameters(eq, &high));
    ASSERT_TRUE(BASS_FXSetParameters(eq, &low));
    const auto out = PullAll(stream, 2);
    EXPECT_NEAR(RmsDb(out, 2, 0, kRate / 2, kRate) - SineDb(0.25), 0.0, 0.1);
    EXPECT_NEAR(RmsDb(out, 2, 1, kRate / 2, kRate) - SineDb(0.25), 6.0, 0.1);
    // Invalid bands are refused.
    const BASS_BFX_PEAKEQ bad {2, 0.0f, 0.0f, 1000.0f, 3.0f, BASS_BFX_CHANALL};
    // Q and bandwidth are both zero here, which leaves the band without a width.
    EXPECT_FALSE(BASS_FXSetParameters(eq, &bad));
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_ILLPARAM);
    // At 48000 Hz the highest usable centre is below 24000 Hz.
    const BASS_BFX_PEAKEQ aboveNyquist {2, 0.0f, 1.0f, 30000.0f, 3.0f, BASS_BFX_CHANALL};
    EXPECT_FALSE(BASS_FXSetParameters(eq, &aboveNyquist));
    EXPECT_TRUE(BASS_ChannelRemoveFX(stream, eq));
    // These parameters were accepted earlier, so the refusal comes from the removed effect's
    // handle and not from the values.
    EXPECT_FALSE(BASS_FXSetParameters(eq, &high));
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
    EXPECT_EQ(BASS_ChannelSetFX(stream, 0x7777, 0), 0u);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_ILLTYPE);
    BASS_StreamFree(stream);
}

// Ten bands on one effect give, sample for sample, what ten effects of one
// band each give one after the other (for 1, 2 and 6 channels, and with a
// band on some channels only); a band at 0 dB leaves the samples as they are.
TEST(AudioEffects, TenBandsInOnePassMatchBandAfterBand)
{
    for (int chans : {1, 2, 6}) {
        // With one channel, the partial case gives band 7 a mask that names no existing channel.
        // Both streams must still accept the band and agree.
        for (bool partial : {false, true}) {
            SCOPED_TRACE(
                std::to_string(chans) + (partial ? " channels, one band on channel 1 only" : " channels"));
            const auto signal = AudioFixtures::Signal(kRate, chans, kRate / 2);
            // Two players are needed because each stream moves its own read position.
            Player together;
            Player apart;
            together.chans = apart.chans = chans;
            together.samples = apart.samples = signal;
            const HSTREAM one = together.open();
            const HSTREAM ten = apart.open();
            const HFX eq = BASS_ChannelSetFX(one, BASS_FX_BFX_PEAKEQ, 1);
            for (int band = 0; band < 10; ++band) {
                // The centres double from 31.25 Hz to 16000 Hz, which stays below half the sample
                // rate. Odd bands boost and even bands cut: band 3 gets 6 dB and band 8 gets -8
                // dB, while bands 0 and 4 come out at 0 dB.
                BASS_BFX_PEAKEQ param {band, 0.0f, 1.41f, float(31.25 * std::pow(2.0, band)),
                    band == 4 ? 0.0f : float(band % 2 ? 3 + band : -band), BASS_BFX_CHANALL};
                if (partial && band == 7)
                    param.lChannel = 2;
                ASSERT_TRUE(BASS_FXSetParameters(eq, &param));
                // A single effect holds its one band at index 0. The index changes only after the
                // shared effect has taken the band under its own number.
                param.lBand = 0;
                // Same priority: effects set later run later.
                const HFX single = BASS_ChannelSetFX(ten, BASS_FX_BFX_PEAKEQ, 1);
                ASSERT_TRUE(BASS_FXSetParameters(single, &param));
            }
            const auto a = PullAll(one, chans);
            const auto b = PullAll(ten, chans);
            // The lengths must be known to match before memcmp reads a.size() floats from all
            // three buffers.
            ASSERT_EQ(a.size(), signal.size());
            ASSERT_EQ(b.size(), signal.size());
            EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0);
            // Guards against a hollow match in which neither stream filtered anything.
            EXPECT_NE(std::memcmp(a.data(), signal.data(), a.size() * sizeof(float)), 0);
            BASS_StreamFree(one);
            BASS_StreamFree(ten);
        }
    }
    // Only bands at 0 dB: the samples pass exactly.
    Player flat;
    flat.chans = 2;
    flat.samples = AudioFixtures::Signal(kRate, 2, kRate / 4);
    const HSTREAM stream = flat.open();
    const HFX eq = BASS_ChannelSetFX(stream, BASS_FX_BFX_PEAKEQ, 1);
    for (int band = 0; band < 10; ++band) {
        const BASS_BFX_PEAKEQ param {
            band, 0.0f, 1.41f, float(31.25 * std::pow(2.0, band)), 0.0f, BASS_BFX_CHANALL};
        ASSERT_TRUE(BASS_FXSetParameters(eq, &param));
    }
    const auto out = PullAll(stream, 2);
    ASSERT_EQ(out.size(), flat.samples.size());
    // Compares bits, not values within a tolerance, so even a rounding step in an idle band would
    // fail.
    EXPECT_EQ(std::memcmp(out.data(), flat.samples.data(), out.size() * sizeof(float)), 0);
    BASS_StreamFree(stream);
}

TEST(AudioEffects, CompressorFollowsItsStaticCurve)
{
    // The dynamic boost's settings: gain 9 dB, threshold -24 dB, ratio 2.5.
    const BASS_BFX_COMPRESSOR2 params {9.0f, -24.0f, 2.5f, 2.0f, 12.0f, BASS_BFX_CHANALL};
    // The levels lie on both sides of the -24 dB threshold and on it.
    for (double inputDb : {-40.0, -30.0, -24.0, -18.0, -12.0, -6.0, -1.0}) {
        const double amplitude = std::pow(10.0, inputDb / 20.0); // peak level
        Player player;
        player.samples = AudioFixtures::Sine(kRate, 1, kRate, 1000.0, amplitude);
        const HSTREAM stream = player.open();
        const HFX compressor = BASS_ChannelSetFX(stream, BASS_FX_BFX_COMPRESSOR2, 10);
        ASSERT_TRUE(BASS_FXSetParameters(compressor, &params));
        const auto out = PullAll(stream, 1);
        // Above the threshold, the excess is divided by the ratio: -12 dB in gives -24 + 12 / 2.5
        // = -19.2, and with 9 dB of gain -10.2 dB out. Below it only the gain counts: -30 dB gives
        // -21 dB.
        const double expectedDb
            = (inputDb > -24.0 ? -24.0 + (inputDb + 24.0) / 2.5 : inputDb) + 9.0; // peak level out
        // Subtracting the RMS level of a full-scale sine turns the RMS reading into a peak level,
        // which is what expectedDb holds.
        const double measured = RmsDb(out, 1, 0, kRate / 2, kRate) - SineDb(1.0);
        EXPECT_NEAR(measured, expectedDb, 0.5) << "input " << inputDb << " dB";
        BASS_StreamFree(stream);
    }
}

// The compressor skips the logarithm for a quiet envelope and the power for
// a reduction that stands still; its output stays sample for sample that of
// the plain curve, on a signal that swells through the threshold and back,
// and under a threshold below the -180 dB the quietest level counts as.
TEST(AudioEffects, CompressorShortCutsLeaveItsOutputExact)
{
    // With the threshold at -200 dB, even silence counts as 20 dB over it, and a ratio of 2 then
    // asks for 10 dB of reduction.
    for (const BASS_BFX_COMPRESSOR2& params : {BASS_BFX_COMPRESSOR2 {0.0f, -1.0f, 10.0f, 5.0f, 100.0f, -1},
             BASS_BFX_COMPRESSOR2 {9.0f, -24.0f, 2.5f, 2.0f, 12.0f, -1},
             BASS_BFX_COMPRESSOR2 {3.0f, -200.0f, 2.0f, 1.0f, 50.0f, -1}}) {
        Player player;
        player.samples.resize(kRate);
        for (size_t i = 0; i < player.samples.size(); ++i) {
            const double swell = std::sin(3.14159265358979 * double(i) / double(player.samples.size()));
            // The swell peaks at 1.2, above full scale. The first 200 of every 4000 samples are
            // zero, which leaves the envelope gaps in which it can only decay.
            player.samples[i]
                = float(swell * 1.2 * std::sin(double(i) * 0.05) * (i % 4000 < 200 ? 0.0 : 1.0));
        }
        const HSTREAM stream = player.open();
        const HFX compressor = BASS_ChannelSetFX(stream, BASS_FX_BFX_COMPRESSOR2, 10);
        ASSERT_TRUE(BASS_FXSetParameters(compressor, &params));
        const auto out = PullAll(stream, 1);
        ASSERT_EQ(out.size(), player.samples.size());

        // Turns a time in milliseconds into a factor per sample: 5 ms is 240 samples at 48000 Hz,
        // which gives exp(-1 / 240), about 0.9958.
        const double attack = std::exp(-1.0 / (double(params.fAttack) * 1e-3 * kRate));
        const double release = std::exp(-1.0 / (double(params.fRelease) * 1e-3 * kRate));
        double envelope = 0.0;
        double reduction = 0.0;
        size_t differing = 0;
        for (size_t i = 0; i < out.size(); ++i) {
            const double peak = std::fabs(double(player.samples[i]));
            // The envelope jumps to a new peak at once and only its fall is smoothed. The attack
            // time acts later, on the reduction.
            envelope = peak > envelope ? peak : envelope * release;
            // The floor of 1e-9 is exactly -180 dB, so the level has no jump there and the
            // logarithm never sees zero.
            const double level = envelope > 1e-9 ? 20.0 * std::log10(envelope) : -180.0;
            const double wanted
                = level > params.fThreshold ? (level - params.fThreshold) * (1.0 - 1.0 / params.fRatio) : 0.0;
            // Moves towards the wanted reduction, with the attack factor while it grows and the
            // release factor while it shrinks.
            reduction = wanted + (reduction - wanted) * (wanted > reduction ? attack : release);
            // The gain is rounded to float before it is multiplied. The exact comparison below
            // depends on such details, so changing a type or the order of operations here can make
            // samples differ.
            const float gain = float(std::pow(10.0, (params.fGain - reduction) / 20.0));
            differing += out[i] != player.samples[i] * gain;
        }
        EXPECT_EQ(differing, 0u) << "threshold " << params.fThreshold;
        BASS_StreamFree(stream);
    }
}

TEST(AudioEffects, VolumeEffectRampsLinearlyOrLogarithmically)
{
    for (DWORD curve : {0u, 1u}) {
        Player player;
        player.samples.assign(9600, 1.0f); // DC: the output is the gain itself
        const HSTREAM stream = player.open();
        const HFX volume = BASS_ChannelSetFX(stream, BASS_FX_VOLUME, 0);
        // Target 0.25, starting from 1.0, over 0.1 seconds.
        const BASS_FX_VOLUME_PARAM ramp {0.25f, 1.0f, 0.1f, curve}; // 4800 frames
        ASSERT_TRUE(BASS_FXSetParameters(volume, &ramp));
        const auto out = PullAll(stream, 1);
        ASSERT_EQ(out.size(), 9600u);
        EXPECT_FLOAT_EQ(out[0], 1.0f);
        // Linear: halfway is the mean; logarithmic: the geometric mean.
        EXPECT_NEAR(out[2400], curve == 0 ? 0.625f : 0.5f, 1e-3f);
        // A quarter of the way, the linear ramp is at 1 - 0.75 / 4 = 0.8125 and the logarithmic
        // one at 0.25 to the power 0.25, about 0.707.
        EXPECT_NEAR(out[1200], curve == 0 ? 0.8125f : std::pow(0.25f, 0.25f), 1e-3f);
        for (size_t i = 1; i < 4800; ++i) {
            ASSERT_LT(out[i], out[i - 1]);
        }
        // Compared exactly: the ramp must end on the target itself, without rounding error left
        // over from its steps.
        for (size_t i = 4800; i < out.size(); ++i) {
            ASSERT_EQ(out[i], 0.25f);
        }
        BASS_FX_VOLUME_PARAM now {};
        ASSERT_TRUE(BASS_FXGetParameters(volume, &now));
        EXPECT_EQ(now.fCurrent, 0.25f);
        BASS_StreamFree(stream);
    }
}

TEST(AudioEffects, HigherPriorityRunsFirst)
{
    // A gain of 8 before a limiter at -6 dB comes out limited; the same gain
    // after it does not.
    for (int volumePriority : {20, 1}) {
        Player player;
        player.samples = AudioFixtures::Sine(kRate, 1, kRate, 1000.0, 0.1);
        const HSTREAM stream = player.open();
        const HFX limiter = BASS_ChannelSetFX(stream, BASS_FX_BFX_COMPRESSOR2, 10);
        const BASS_BFX_COMPRESSOR2 limit {0.0f, -6.0f, 1000.0f, 0.1f, 50.0f, BASS_BFX_CHANALL};
        ASSERT_TRUE(BASS_FXSetParameters(limiter, &limit));
        const HFX volume = BASS_ChannelSetFX(stream, BASS_FX_VOLUME, volumePriority);
        // Current and target gain are equal and the time is zero, so the gain is constant from the
        // first sample.
        const BASS_FX_VOLUME_PARAM gain {8.0f, 8.0f, 0.0f, 0};
        ASSERT_TRUE(BASS_FXSetParameters(volume, &gain));
        const auto out = PullAll(stream, 1);
        const double peakDb = RmsDb(out, 1, 0, kRate / 2, kRate) - SineDb(1.0);
        // Volume first: 0.1 * 8 = 0.8 is about -1.9 dB and gets held at -6 dB. Limiter first: 0.1
        // is -20 dB, passes untouched and reaches -1.9 dB afterwards.
        EXPECT_NEAR(peakDb, volumePriority > 10 ? -6.0 : 20.0 * std::log10(0.8), 0.5) << volumePriority;
        BASS_StreamFree(stream);
    }
}
