#include "player/Mixer.h"
#include "core/Settings.h"
#include "platform/audio/bass.h"
#include "player/AudioDeviceManager.h"
#include "player/SilentStream.h"
#include "tests/platform/MixerTestSignals.h"
#include "tests/player/PlayerTestSupport.h"
#include "tests/support/MixerFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

namespace {

// The caching stream as the mixer sees it.
struct FakeStream {
    DWORD handle = 0;
    DWORD channel() const { return handle; }
    std::string identifier() const { return "fake-item"; }
};

// Amplitude of a sine from the RMS level of the second half of a pull (clear
// of filter transients).
double Amplitude(const std::vector<float>& samples)
{
    double power = 0;
    const size_t begin = samples.size() / 2;
    for (size_t i = begin; i < samples.size(); ++i)
        power += double(samples[i]) * samples[i];
    return std::sqrt(2.0 * power / double(samples.size() - begin));
}

// Playing, or stalled for a moment on a slow machine (the output outran the
// mixer).
bool Running(DWORD state)
{
    return state == BASS_ACTIVE_PLAYING || state == BASS_ACTIVE_STALLED;
}

// Records fade-end callbacks.
struct FadeEnd {
    std::mutex mutex;
    std::condition_variable condition;
    bool called = false;
    HSYNC sync = 1;
    DWORD channel = 0;
    std::chrono::steady_clock::time_point when;

    static void Proc(HSYNC sync, DWORD channel, DWORD, void* user)
    {
        auto* self = static_cast<FadeEnd*>(user);
        std::lock_guard<std::mutex> guard(self->mutex);
        self->called = true;
        self->sync = sync;
        self->channel = channel;
        self->when = std::chrono::steady_clock::now();
        self->condition.notify_all();
    }
    bool wait()
    {
        std::unique_lock<std::mutex> lock(mutex);
        return condition.wait_for(lock, std::chrono::seconds(10), [&] { return called; });
    }
};

// How long a logarithmic volume slide took in a captured mono signal of a
// constant full-scale source, in ms of audio. Such a slide is a straight line
// in decibels from 0 dB to the layer's floor of -100 dB (then silence), so
// each sample's level says how far the slide had come; the slope of that
// progress over the samples is fitted with the median of pairwise slopes,
// which a few late blocks on a loaded machine do not move.
double FadeLengthMs(const std::vector<float>& samples, bool rising, double rate)
{
    constexpr double kFloorDb = -100.0;
    constexpr size_t kStep = 44; // about 1 ms
    std::vector<std::pair<double, double>> points; // (frame, progress 0..1)
    for (size_t i = 0; i < samples.size(); i += kStep) {
        const double level = std::fabs(samples[i]);
        if (level <= 0.0)
            continue;
        const double fallen = 20.0 * std::log10(level) / kFloorDb;
        const double progress = rising ? 1.0 - fallen : fallen;
        // Clear of the flat parts before and after the slide.
        if (progress > 0.05 && progress < 0.95)
            points.emplace_back(double(i), progress);
    }
    std::vector<double> slopes;
    const double minApart = rate * 0.02;
    for (size_t a = 0; a < points.size(); ++a)
        for (size_t b = a + 1; b < points.size(); ++b)
            if (points[b].first - points[a].first >= minApart)
                slopes.push_back((points[b].second - points[a].second) / (points[b].first - points[a].first));
    if (slopes.empty())
        return 0.0;
    std::nth_element(slopes.begin(), slopes.begin() + slopes.size() / 2, slopes.end());
    const double slope = slopes[slopes.size() / 2];
    return slope > 0.0 ? 1000.0 / (slope * rate) : 0.0;
}

// A few ms; twice that where a sanitizer slows the mixer's rendering down
// enough that it lags behind the device now and then.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr double kFadeToleranceMs = 10.0;
#else
constexpr double kFadeToleranceMs = 5.0;
#endif

class MixerTest : public MixerFixture {
protected:
    void SetUp() override
    {
        UseNoSoundServer();
        makeMixer(DeviceFailed, this);
    }

    void build(int rate, int channels, bool decodeOnly)
    {
        int latency = -1;
        m_mixer->initializeAudioPipeline(rate, channels, false, latency, decodeOnly);
        ASSERT_NE(m_mixer->getStream(), 0u);
        EXPECT_EQ(latency, 0) << "device 0 has no latency";
    }

    static void DeviceFailed(HSYNC, DWORD, DWORD, void*) { }

    DWORD flagsOf(DWORD channel) { return BASS_Mixer_ChannelFlags(channel, 0, 0); }

    ScopedLogCapture m_log;
};

TEST_F(MixerTest, DecodeOnlyBuildOnDeviceZeroWithMixdownAndOutputVolume)
{
    m_settings->mixdownToStereo = true;
    build(44100, 6, true);
    EXPECT_EQ(BASS_GetDevice(), 0u);
    EXPECT_TRUE(m_manager->isVirtual());
    BASS_CHANNELINFO info {};
    ASSERT_TRUE(BASS_ChannelGetInfo(m_mixer->getStream(), &info));
    EXPECT_EQ(info.freq, 44100u);
    EXPECT_EQ(info.chans, 2u) << "down-mixed to stereo";
    EXPECT_TRUE(info.flags & BASS_STREAM_DECODE);
    EXPECT_TRUE(
        LogCapture::Contains("BASS: Creating a mixer with sample rate 44100 and 2 channels (decode: 1)."));
    EXPECT_EQ(m_mixer->getState(), DWORD(BASS_ACTIVE_PLAYING));
    EXPECT_TRUE(m_mixer->start());

    // The silent stream is the first source, paused.
    DWORD sources[4] = {};
    ASSERT_EQ(BASS_Mixer_StreamGetChannels(m_mixer->getStream(), sources, 4), 1u);
    EXPECT_TRUE(flagsOf(sources[0]) & BASS_MIXER_PAUSE);

    // Every channel added later carries the down-mix flag.
    SignalSource surround;
    surround.channels = 6;
    surround.value = [](uint64_t, unsigned) { return 0.0f; };
    ASSERT_NE(surround.create(44100), 0u);
    m_mixer->addStream(surround.handle, false);
    EXPECT_EQ(flagsOf(surround.handle) & (BASS_MIXER_DOWNMIX | BASS_MIXER_NORAMPIN | BASS_MIXER_PAUSE),
        DWORD(BASS_MIXER_DOWNMIX | BASS_MIXER_NORAMPIN));
    auto stream = std::make_shared<FakeStream>(FakeStream {surround.handle});
    m_mixer->playStream(stream, true, 0.0);
    EXPECT_EQ(flagsOf(surround.handle) & (BASS_MIXER_DOWNMIX | BASS_MIXER_NORAMPIN | BASS_MIXER_PAUSE),
        DWORD(BASS_MIXER_DOWNMIX | BASS_MIXER_PAUSE));
    EXPECT_TRUE(LogCapture::Contains("BASS: Processing stream fake-item (pause: 1, delay: 0.0 sec)."));
    BASS_Mixer_ChannelRemove(surround.handle);

    // The output volume is an effect on a decoding mixer.
    SignalSource ones;
    ones.value = [](uint64_t, unsigned) { return 1.0f; };
    ASSERT_NE(ones.create(44100), 0u);
    m_mixer->addStream(ones.handle, false);
    m_mixer->setVolume(50.0f);
    std::vector<float> out = PullFrames(m_mixer->getStream(), 2, 4410);
    ASSERT_EQ(out.size(), 8820u);
    EXPECT_FLOAT_EQ(out.back(), 0.5f);
    EXPECT_FLOAT_EQ(m_mixer->volume(), 50.0f);
    BASS_StreamFree(surround.handle);
    BASS_StreamFree(ones.handle);
}

TEST_F(MixerTest, VolumeIsRefusedOrHeldWhenOutOfRangeAndOnlyStoredWhileTheOutputIsStopped)
{
    build(44100, 1, true);
    SignalSource ones;
    ones.value = [](uint64_t, unsigned) { return 1.0f; };
    ASSERT_NE(ones.create(44100), 0u);
    m_mixer->addStream(ones.handle, false);

    struct Case {
        float asked;
        float stored;
    };
    const Case cases[] = {{40.0f, 40.0f}, {std::numeric_limits<float>::quiet_NaN(), 40.0f}, {150.0f, 100.0f},
        {-5.0f, 0.0f}, {std::numeric_limits<float>::infinity(), 100.0f}};
    for (const Case& c : cases) {
        m_mixer->setVolume(c.asked);
        EXPECT_FLOAT_EQ(m_mixer->volume(), c.stored) << c.asked;
        const std::vector<float> out = PullFrames(m_mixer->getStream(), 1, 2205);
        ASSERT_FALSE(out.empty());
        EXPECT_NEAR(out.back(), c.stored / 100.0f, 1e-6) << c.asked;
    }
    EXPECT_TRUE(LogCapture::Contains("BASS: Ignoring a volume that is not a number."));

    // With the output paused the volume is only stored; the next build applies it.
    ASSERT_TRUE(BASS_Pause());
    m_mixer->setVolume(25.0f);
    EXPECT_FLOAT_EQ(m_mixer->volume(), 25.0f);
    EXPECT_NEAR(PullFrames(m_mixer->getStream(), 1, 2205).back(), 1.0f, 1e-6);
    ASSERT_TRUE(BASS_Start());
    m_mixer->resetDevice(44100, 1, false, true, true);
    EXPECT_NEAR(PullFrames(m_mixer->getStream(), 1, 2205).back(), 0.25f, 1e-6);
    BASS_StreamFree(ones.handle);
}

TEST_F(MixerTest, EqualizerBandsAndPreampMeasuredOnASine)
{
    build(44100, 1, true);
    SignalSource sine;
    sine.value = Sine(1000.0, 44100.0, 0.25f);
    ASSERT_NE(sine.create(44100), 0u);
    m_mixer->addStream(sine.handle, false);
    const auto measure = [&] { return Amplitude(PullFrames(m_mixer->getStream(), 1, 8820)); };
    const double doubled = 0.25 * std::pow(10.0, 6.0 / 20.0);

    EXPECT_NEAR(measure(), 0.25, 0.001);
    ASSERT_TRUE(m_settings->setEqualizerValues({1000}, {6.0f}));
    m_mixer->configureEqualizer();
    EXPECT_NEAR(measure(), doubled, 0.01) << "a band at the tone's frequency";

    // A band the host drops goes flat; a band far away hardly touches the tone.
    ASSERT_TRUE(m_settings->setEqualizerValues({1000, 8000}, {6.0f, 6.0f}));
    m_mixer->configureEqualizer();
    ASSERT_TRUE(m_settings->setEqualizerValues({8000}, {6.0f}));
    m_mixer->configureEqualizer();
    EXPECT_NEAR(measure(), 0.25, 0.015);

    m_settings->equalizerPreampGain = 6.0f;
    m_mixer->configurePreamp();
    EXPECT_NEAR(measure(), doubled, 0.03);

    // All gains 0: the equaliser and the preamp both go, whatever its gain.
    ASSERT_TRUE(m_settings->setEqualizerValues({8000}, {0.0f}));
    m_mixer->configureEqualizer();
    m_mixer->configurePreamp();
    EXPECT_NEAR(measure(), 0.25, 0.001);

    // Values the effects cannot take are refused and logged; the sound is kept.
    LogCapture::Clear();
    ASSERT_TRUE(m_settings->setEqualizerValues({1000, 0, 30000}, {std::nanf(""), 3.0f, 3.0f}));
    m_settings->equalizerPreampGain = std::nanf("");
    m_mixer->configureEqualizer();
    m_mixer->configurePreamp();
    EXPECT_EQ(LogCapture::Count("BASS: Error [BASS_FXSetParameters(m_equalizer, &param)]"), 3u);
    EXPECT_TRUE(LogCapture::Contains("BASS: Error [BASS_FXSetParameters(m_preamp, &vol)]"));
    EXPECT_NEAR(measure(), 0.25, 0.001);
    BASS_StreamFree(sine.handle);
}

TEST_F(MixerTest, DecodeOnlyPauseFadeCallsBackAfterTheFullDurationAndKeepsTheStream)
{
    build(44100, 1, true);
    SignalSource ones;
    ones.value = [](uint64_t, unsigned) { return 1.0f; };
    ASSERT_NE(ones.create(44100), 0u);
    m_mixer->addStream(ones.handle, false);

    FadeEnd end;
    auto stream = std::make_shared<FakeStream>(FakeStream {ones.handle});
    std::weak_ptr<FakeStream> watch = stream;
    const auto started = std::chrono::steady_clock::now();
    m_mixer->fadeOutStream(stream, 300, false, FadeEnd::Proc, &end);
    stream.reset();
    EXPECT_FALSE(watch.expired()) << "the fade holds the stream";
    // The volume effect fades over 300 ms of the mixer's audio.
    const std::vector<float> out = PullFrames(m_mixer->getStream(), 1, 17640);
    ASSERT_EQ(out.size(), 17640u);
    EXPECT_LT(out[6615], 0.5f);
    EXPECT_EQ(out.back(), 0.0f);
    EXPECT_FLOAT_EQ(m_mixer->volume(), 100.0f) << "a fade does not change the set volume";

    // Resuming meanwhile does not cancel the callback.
    m_mixer->setVolume(100.0f);
    ASSERT_TRUE(end.wait());
    EXPECT_EQ(end.sync, 0u);
    EXPECT_EQ(end.channel, ones.handle);
    EXPECT_GE(end.when - started, std::chrono::milliseconds(300));
    for (int i = 0; i < 1000 && !watch.expired(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(watch.expired()) << "released after the callback";
    BASS_StreamFree(ones.handle);
}

TEST_F(MixerTest, PlayStreamStartDelays)
{
    struct Case {
        double delay;
        size_t firstFrame;
    };
    const Case cases[] = {{1.5, 66150}, {0.0, 0}, {-1.0, 0}, {std::numeric_limits<double>::quiet_NaN(), 0},
        {std::numeric_limits<double>::infinity(), 0}};
    for (const Case& c : cases) {
        m_mixer = std::make_shared<Mixer>(m_manager, m_settings, DeviceFailed, this);
        build(44100, 2, true);
        SignalSource ones;
        ones.channels = 2;
        ones.value = [](uint64_t, unsigned) { return 1.0f; };
        ASSERT_NE(ones.create(44100), 0u);
        m_mixer->playStream(std::make_shared<FakeStream>(FakeStream {ones.handle}), false, c.delay);
        const std::vector<float> out = PullFrames(m_mixer->getStream(), 2, 66150 + 441);
        size_t first = 0;
        while (first < out.size() && out[first] == 0.0f)
            ++first;
        EXPECT_EQ(first / 2, c.firstFrame) << c.delay;
        BASS_StreamFree(ones.handle);
    }
}

TEST_F(MixerTest, TransportOnDeviceZero)
{
    build(44100, 2, false);
    EXPECT_EQ(BASS_GetDevice(), 0u);
    EXPECT_EQ(m_mixer->getState(), DWORD(BASS_ACTIVE_STOPPED));
    EXPECT_FALSE(m_mixer->startIfPaused());
    EXPECT_TRUE(m_mixer->start());
    EXPECT_TRUE(Running(m_mixer->getState()));
    m_mixer->flushAndPause();
    EXPECT_EQ(m_mixer->getState(), DWORD(BASS_ACTIVE_PAUSED));
    EXPECT_TRUE(m_mixer->startIfPaused());
    EXPECT_TRUE(Running(m_mixer->getState()));
    m_mixer->startAndStop();
    EXPECT_EQ(m_mixer->getState(), DWORD(BASS_ACTIVE_PAUSED));

    // A stopped output is started and the mixer played again.
    ASSERT_TRUE(BASS_Pause());
    LogCapture::Clear();
    EXPECT_TRUE(m_mixer->start());
    EXPECT_TRUE(LogCapture::Contains("BASS: Failed to start mixer, error 9."));
    EXPECT_EQ(BASS_IsStarted(), 1u);
    EXPECT_TRUE(Running(m_mixer->getState()));
    m_mixer->flush();
    EXPECT_LT(m_mixer->getPosition(), 4410u * 8);

    // Any other failure is one error line and false.
    BASS_StreamFree(m_mixer->getStream());
    LogCapture::Clear();
    EXPECT_FALSE(m_mixer->start());
    EXPECT_EQ(LogCapture::Snapshot().size(), 1u);
    EXPECT_TRUE(LogCapture::Contains("BASS: Failed to start mixer, error 5."));
}

TEST_F(MixerTest, FadesAndFadeInOnDeviceZeroOutputTakeTheirLength)
{
    // Short update periods put a knot of the output's volume ramp every 5 ms,
    // so the captured level follows the slide's curve closely.
    BASS_SetConfig(BASS_CONFIG_UPDATEPERIOD, 5);
    struct RestorePeriod {
        ~RestorePeriod() { BASS_SetConfig(BASS_CONFIG_UPDATEPERIOD, 25); }
    } restore;
    NoSoundCapture capture;
    build(44100, 1, false);
    SignalSource ones;
    ones.value = [](uint64_t, unsigned) { return 1.0f; };
    ASSERT_NE(ones.create(44100), 0u);
    m_mixer->addStream(ones.handle, false);
    ASSERT_TRUE(m_mixer->start());
    ASSERT_FALSE(capture.waitFor(4410).empty());

    // A pause fades the whole output over 300 ms and reports the mixer's channel.
    FadeEnd pause;
    auto stream = std::make_shared<FakeStream>(FakeStream {ones.handle});
    capture.clear();
    m_mixer->fadeOutStream(stream, 300, false, FadeEnd::Proc, &pause);
    ASSERT_TRUE(pause.wait());
    EXPECT_EQ(pause.channel, m_mixer->getStream());
    std::vector<float> out = capture.waitForSilence(2205);
    EXPECT_NEAR(FadeLengthMs(out, false, 44100), 300.0, kFadeToleranceMs);
    EXPECT_EQ(out.back(), 0.0f);

    // Resuming fades in from 0 over 300 ms.
    m_mixer->slideVolume(0.0f, 0);
    capture.clear();
    m_mixer->slideVolume(m_mixer->volume(), 300);
    out = capture.waitForLevel(1.0f, 2205);
    EXPECT_NEAR(FadeLengthMs(out, true, 44100), 300.0, kFadeToleranceMs);
    EXPECT_EQ(out.back(), 1.0f);

    // Removing an item fades only its own channel, over 150 ms. The mixer
    // renders ahead of the device by its buffer, so the fade comes out later.
    FadeEnd removal;
    capture.clear();
    m_mixer->fadeOutStream(stream, 150, true, FadeEnd::Proc, &removal);
    ASSERT_TRUE(removal.wait());
    EXPECT_EQ(removal.channel, ones.handle);
    float level = 1.0f;
    EXPECT_TRUE(BASS_ChannelGetAttribute(ones.handle, BASS_ATTRIB_VOL, &level));
    EXPECT_LT(level, 0.01f);
    out = capture.waitForSilence(2205);
    EXPECT_NEAR(FadeLengthMs(out, false, 44100), 150.0, kFadeToleranceMs);
    float outputLevel = 0.0f;
    EXPECT_TRUE(BASS_ChannelGetAttribute(m_mixer->getStream(), BASS_ATTRIB_VOL, &outputLevel));
    EXPECT_EQ(outputLevel, 1.0f) << "the output's own volume is left alone";

    // A fade of no length (or less) ends at once and still reports.
    FadeEnd instant;
    m_mixer->fadeOutStream(stream, -5, true, FadeEnd::Proc, &instant);
    ASSERT_TRUE(instant.wait());
    EXPECT_EQ(instant.channel, ones.handle);
    BASS_StreamFree(ones.handle);
}

TEST_F(MixerTest, SilentStreamFeedsTheOutputWhenUnpaused)
{
    NoSoundCapture capture;
    build(44100, 2, false);
    DWORD silent = 0;
    ASSERT_EQ(BASS_Mixer_StreamGetChannels(m_mixer->getStream(), &silent, 1), 1u);
    EXPECT_TRUE(flagsOf(silent) & BASS_MIXER_PAUSE);
    m_mixer->playSilence(true);
    EXPECT_FALSE(flagsOf(silent) & BASS_MIXER_PAUSE);
    ASSERT_TRUE(m_mixer->start());
    const std::vector<float> out = capture.waitFor(4410);
    ASSERT_GE(out.size(), 8820u);
    for (const float v : out)
        ASSERT_EQ(v, 0.0f);
    m_mixer->playSilence(false);
    EXPECT_TRUE(flagsOf(silent) & BASS_MIXER_PAUSE);

    // A silent stream for no mixer has no handle and goes quietly.
    LogCapture::Clear();
    {
        SilentStream none(0);
        EXPECT_EQ(none.handle(), 0u);
    }
    EXPECT_TRUE(LogCapture::Contains("BASS: Error [BASS_ChannelGetInfo(mixer, &info)]"));
}

TEST_F(MixerTest, SpectrumOnlyWhilePlayingAndTheRateAlways)
{
    NoSoundCapture capture;
    build(44100, 2, false);
    SignalSource sine;
    sine.value = Sine(1000.0, 44100.0, 0.5f);
    ASSERT_NE(sine.create(44100), 0u);
    m_mixer->addStream(sine.handle, false);
    ASSERT_TRUE(m_mixer->start());
    capture.waitFor(8820);
    std::vector<float> bins(256, -7.0f);
    EXPECT_EQ(m_mixer->getFrequencyData(bins.data()), 44100);
    const size_t peak = size_t(std::max_element(bins.begin(), bins.end()) - bins.begin());
    EXPECT_EQ(peak, 12u);

    m_mixer->flushAndPause();
    std::fill(bins.begin(), bins.end(), -7.0f);
    EXPECT_EQ(m_mixer->getFrequencyData(bins.data()), 44100);
    for (const float v : bins)
        ASSERT_EQ(v, -7.0f) << "untouched while paused";
    BASS_StreamFree(sine.handle);
}

} // namespace
