// Each case starts a PulseAudio server of its own, but the audio layer's one
// connection to the sound server and its device numbering live for the whole
// process (a sink keeps its number once seen) and cannot be reset: the server
// cases need a process of their own each, as CTest runs them. Run whole by
// hand, the binary fails the cases that follow another one.
#include "core/ThreadUtils.h"
#include "platform/audio/DeviceProvider.h"
#include "platform/audio/NetworkPathMonitor.h"
#include "platform/audio/bass.h"
#include "tests/platform/MixerTestSignals.h"
#include "tests/support/CallCounter.h"
#include "tests/support/PulseFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <numbers>
#include <thread>

namespace {

// The tone in a recording: where it is loud, its frequency (from the
// zero crossings) and its amplitude (from the RMS level).
struct Tone {
    double frequency = 0;
    double amplitude = 0;
    size_t loudSamples = 0;
};

Tone Analyse(const std::vector<float>& samples, double rate)
{
    Tone tone;
    size_t first = samples.size(), last = 0;
    for (size_t i = 0; i < samples.size(); ++i) {
        if (std::fabs(samples[i]) > 0.05f) {
            first = std::min(first, i);
            last = i;
            ++tone.loudSamples;
        }
    }
    if (tone.loudSamples < 8820)
        return tone;
    // Stay clear of the edges, where the stream starts and stops.
    const size_t begin = first + (last - first) / 4;
    const size_t end = last - (last - first) / 4;
    double power = 0;
    int crossings = 0;
    size_t firstCrossing = 0, lastCrossing = 0;
    for (size_t i = begin; i < end; ++i) {
        power += double(samples[i]) * samples[i];
        if (samples[i - 1] < 0.0f && samples[i] >= 0.0f) {
            if (crossings == 0)
                firstCrossing = i;
            lastCrossing = i;
            ++crossings;
        }
    }
    tone.amplitude = std::sqrt(2.0 * power / double(end - begin));
    if (crossings > 1)
        tone.frequency = double(crossings - 1) * rate / double(lastCrossing - firstCrossing);
    return tone;
}

// Enough of a tone for Analyse: 300 ms at 44100 Hz.
constexpr size_t kToneSamples = 13230;

// The newest kToneSamples of a recording: the steady tone that was waited for,
// clear of the start and of a move between sinks.
std::vector<float> Tail(const std::vector<float>& samples)
{
    const size_t keep = std::min(samples.size(), kToneSamples);
    return std::vector<float>(samples.end() - std::ptrdiff_t(keep), samples.end());
}

class OutputPulse : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_server.start({"test_sink", "second"})) << "pulseaudio did not start";
    }

    // Plays a 1 kHz tone at half scale through the mixer on the current device.
    HSTREAM playTone(SignalSource& sine)
    {
        sine.value = Sine(1000.0, 44100.0, 0.5f);
        EXPECT_NE(sine.create(44100), 0u);
        HSTREAM mixer = BASS_Mixer_StreamCreate(44100, 2, BASS_SAMPLE_FLOAT | BASS_MIXER_NONSTOP);
        EXPECT_NE(mixer, 0u);
        EXPECT_TRUE(BASS_Mixer_StreamAddChannel(mixer, sine.handle, 0));
        EXPECT_TRUE(BASS_ChannelPlay(mixer, FALSE));
        return mixer;
    }

    PulseFixture m_server;
};

TEST_F(OutputPulse, DeviceListWithUidsTransportAndFacts)
{
    BASS_DEVICEINFO info {};
    ASSERT_TRUE(BASS_GetDeviceInfo(1, &info));
    EXPECT_STREQ(info.name, "Default");
    EXPECT_STREQ(info.driver, "default");
    ASSERT_TRUE(BASS_GetDeviceInfo(2, &info));
    EXPECT_STREQ(info.driver, "test_sink");
    EXPECT_EQ(info.flags & (BASS_DEVICE_ENABLED | BASS_DEVICE_DEFAULT),
        DWORD(BASS_DEVICE_ENABLED | BASS_DEVICE_DEFAULT));
    ASSERT_TRUE(BASS_GetDeviceInfo(3, &info));
    EXPECT_STREQ(info.driver, "second");
    EXPECT_EQ(info.flags & BASS_DEVICE_DEFAULT, 0u);
    EXPECT_FALSE(BASS_GetDeviceInfo(4, &info));
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_DEVICE);

    EXPECT_EQ(DeviceProvider::DefaultOutputUid(), "test_sink");
    DeviceFacts facts;
    ASSERT_TRUE(DeviceProvider::Facts("second", facts));
    EXPECT_EQ(facts.transport, "virt");
    EXPECT_EQ(facts.transportCode, 0x76697274u);
    ASSERT_EQ(facts.formats.size(), 1u);
    EXPECT_GT(facts.formats[0].sampleRate, 0);
    EXPECT_GT(facts.formats[0].bitDepth, 0);
    EXPECT_EQ(facts.formats[0].channels, 2);
    EXPECT_EQ(facts.activeFormat.sampleRate, facts.formats[0].sampleRate);
    DeviceFacts viaDefault;
    ASSERT_TRUE(DeviceProvider::Facts("default", viaDefault));
    EXPECT_EQ(viaDefault.transport, "virt");
    EXPECT_FALSE(DeviceProvider::Facts("no_such_sink", facts));

    // Without the rate flag a device runs at its sink's rate; with it, at the
    // asked one. Re-initialising in place keeps the device.
    ASSERT_TRUE(BASS_Init(2, 96000, 0, nullptr, nullptr));
    BASS_INFO bassInfo {};
    ASSERT_TRUE(BASS_GetInfo(&bassInfo));
    EXPECT_EQ(int(bassInfo.freq), viaDefault.activeFormat.sampleRate);
    EXPECT_GT(bassInfo.latency, 0u);
    ASSERT_TRUE(BASS_Init(2, 96000, BASS_DEVICE_REINIT | BASS_DEVICE_FREQ, nullptr, nullptr));
    ASSERT_TRUE(BASS_GetInfo(&bassInfo));
    EXPECT_EQ(bassInfo.freq, 96000u);
    ASSERT_TRUE(BASS_GetDeviceInfo(2, &info));
    EXPECT_TRUE(info.flags & BASS_DEVICE_INIT);
    ASSERT_TRUE(BASS_Free());

    // A sink that goes keeps its number, no longer enabled; a new one comes after.
    ASSERT_EQ(m_server.pactl("unload-module " + std::to_string(m_server.moduleOfSink("second"))), 0);
    ASSERT_EQ(m_server.pactl("load-module module-null-sink norewinds=1 sink_name=third"), 0);
    ASSERT_TRUE(BASS_GetDeviceInfo(3, &info));
    EXPECT_STREQ(info.driver, "second");
    EXPECT_EQ(info.flags & BASS_DEVICE_ENABLED, 0u);
    ASSERT_TRUE(BASS_GetDeviceInfo(4, &info));
    EXPECT_STREQ(info.driver, "third");
}

TEST_F(OutputPulse, DefaultOutputListenerFiresOncePerChangeOnThePool)
{
    CallCounter changes;
    DeviceProvider::SetDefaultOutputListener(CallCounter::Callback, &changes);
    ASSERT_EQ(m_server.pactl("set-default-sink second"), 0);
    ASSERT_TRUE(changes.waitFor(1));
    EXPECT_EQ(DeviceProvider::DefaultOutputUid(), "second");
    BASS_DEVICEINFO info {};
    ASSERT_TRUE(BASS_GetDeviceInfo(3, &info));
    EXPECT_TRUE(info.flags & BASS_DEVICE_DEFAULT);

    // Setting the same default again is no change; the next real one is.
    ASSERT_EQ(m_server.pactl("set-default-sink second"), 0);
    ASSERT_EQ(m_server.pactl("load-module module-null-sink norewinds=1 sink_name=extra"), 0);
    ASSERT_EQ(m_server.pactl("set-default-sink test_sink"), 0);
    ASSERT_TRUE(changes.waitFor(2));
    ASSERT_EQ(m_server.pactl("set-default-sink second"), 0);
    ASSERT_TRUE(changes.waitFor(3));
    EXPECT_EQ(changes.value(), 3);
    std::lock_guard<std::mutex> guard(changes.mutex);
    for (const std::string& thread : changes.threads)
        EXPECT_NE(thread, "Audio Server") << "the callback runs on the worker pool, not the server's thread";
}

TEST_F(OutputPulse, ToneThroughDefaultIsHeardOnTheDefaultSinkAndFollowsIt)
{
    auto recorder = m_server.record("test_sink", 44100, 1);
    ASSERT_TRUE(recorder->recording());
    ASSERT_TRUE(BASS_Init(-1, 44100, 0, nullptr, nullptr));
    EXPECT_EQ(BASS_GetDevice(), 1u);
    BASS_INFO info {};
    ASSERT_TRUE(BASS_GetInfo(&info));
    EXPECT_GT(info.freq, 0u);
    SignalSource sine;
    HSTREAM mixer = playTone(sine);
    EXPECT_TRUE(recorder->waitForTone(kToneSamples));
    EXPECT_EQ(BASS_ChannelIsActive(mixer), DWORD(BASS_ACTIVE_PLAYING));
    Tone tone = Analyse(Tail(recorder->stop()), 44100);
    EXPECT_NEAR(tone.frequency, 1000.0, 10.0);
    EXPECT_NEAR(tone.amplitude, 0.5, 0.03);

    // The default moves: so does the Default device's stream.
    recorder = m_server.record("second", 44100, 1);
    ASSERT_TRUE(recorder->recording());
    ASSERT_EQ(m_server.pactl("set-default-sink second"), 0);
    EXPECT_TRUE(recorder->waitForTone(kToneSamples));
    tone = Analyse(Tail(recorder->stop()), 44100);
    EXPECT_NEAR(tone.frequency, 1000.0, 10.0);
    EXPECT_NEAR(tone.amplitude, 0.5, 0.03);

    BASS_StreamFree(mixer);
    BASS_StreamFree(sine.handle);
    BASS_Free();
}

TEST_F(OutputPulse, RemovedSinkRaisesTheDeviceFailureSync)
{
    auto recorder = m_server.record("second", 44100, 1);
    ASSERT_TRUE(recorder->recording());
    ASSERT_TRUE(BASS_Init(3, 44100, 0, nullptr, nullptr));
    SignalSource sine;
    HSTREAM mixer = playTone(sine);
    CallCounter failures;
    ASSERT_NE(BASS_ChannelSetSync(mixer, BASS_SYNC_DEV_FAIL, 0, CallCounter::Sync, &failures), 0u);
    // While the sink plays the tone, nothing has failed.
    EXPECT_TRUE(recorder->waitForTone(kToneSamples / 2));
    EXPECT_EQ(failures.value(), 0);
    recorder.reset();

    ASSERT_EQ(m_server.pactl("unload-module " + std::to_string(m_server.moduleOfSink("second"))), 0);
    ASSERT_TRUE(failures.waitFor(1));

    BASS_StreamFree(mixer);
    BASS_StreamFree(sine.handle);
    BASS_Free();
}

// A source that takes longer to mix than the device asks at a start, though
// faster than it plays, is heard whole: the output gives the device what it
// has and waits for more rather than silence in the middle of the sound.
TEST_F(OutputPulse, ASlowStartIsHeardWithoutAGap)
{
    // A float sink at the mixer's rate, so that the monitor hears every
    // frame unchanged.
    ASSERT_EQ(m_server.pactl("load-module module-null-sink norewinds=1 sink_name=exact format=float32le "
                             "rate=44100 channels=2 sink_properties=device.description=exact"),
        0);
    BASS_DEVICEINFO info {};
    ASSERT_TRUE(BASS_GetDeviceInfo(4, &info));
    ASSERT_STREQ(info.driver, "exact");
    auto recorder = m_server.record("exact", 44100, 2);
    ASSERT_TRUE(recorder->recording());
    ASSERT_TRUE(BASS_Init(4, 44100, 0, nullptr, nullptr));

    struct Slow : SignalSource {
        static DWORD SlowProc(HSTREAM handle, void* buffer, DWORD length, void* user)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            return Proc(handle, buffer, length, user);
        }
    } counter;
    counter.channels = 2;
    counter.value = CounterValue;
    counter.handle
        = BASS_StreamCreate(44100, 2, BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE, Slow::SlowProc, &counter);
    ASSERT_NE(counter.handle, 0u);
    HSTREAM mixer = BASS_Mixer_StreamCreate(44100, 2, BASS_SAMPLE_FLOAT | BASS_MIXER_NONSTOP);
    ASSERT_TRUE(BASS_Mixer_StreamAddChannel(mixer, counter.handle, BASS_MIXER_NORAMPIN));
    ASSERT_TRUE(BASS_ChannelPlay(mixer, FALSE));
    const size_t heard = 44100 / 2;
    ASSERT_TRUE(recorder->waitForSamples(2 * (heard + 44100)));
    const std::vector<float> recorded = recorder->stop();

    size_t first = 0;
    while (first < recorded.size() && recorded[first] == 0.0f)
        ++first;
    ASSERT_EQ(first % 2, 0u);
    ASSERT_GE(recorded.size(), first + 2 * heard) << "the sound came late";
    size_t wrong = 0;
    size_t firstWrong = 0;
    for (size_t i = 0; i < 2 * heard; ++i) {
        if (recorded[first + i] != CounterValue(i / 2, unsigned(i % 2)) && wrong++ == 0)
            firstWrong = i / 2;
    }
    EXPECT_EQ(wrong, 0u) << "first at frame " << firstWrong << " of the sound";

    BASS_StreamFree(mixer);
    BASS_StreamFree(counter.handle);
    BASS_Free();
}

TEST(OutputWithoutServer, OnlyTheNoSoundDeviceExists)
{
    setenv("PULSE_SERVER", "unix:/nonexistent/tavrin-test.sock", 1);
    BASS_DEVICEINFO info {};
    EXPECT_TRUE(BASS_GetDeviceInfo(0, &info));
    EXPECT_FALSE(BASS_GetDeviceInfo(1, &info));
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_DEVICE);
    EXPECT_EQ(DeviceProvider::DefaultOutputUid(), "");
    ASSERT_TRUE(BASS_Init(-1, 44100, 0, nullptr, nullptr));
    EXPECT_EQ(BASS_GetDevice(), 0u);
    EXPECT_FALSE(BASS_Init(3, 44100, BASS_DEVICE_REINIT, nullptr, nullptr));
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_DEVICE);
    BASS_Free();
}

TEST(NetworkPathMonitorTest, ReportsOnItsOwnThreadAndTakesInjectedChanges)
{
    struct Reports {
        std::mutex mutex;
        std::condition_variable condition;
        std::vector<std::pair<bool, bool>> seen;
        std::vector<std::string> threads;
    } reports;
    NetworkPathMonitor::Get().start([&reports](bool constrained, bool expensive) {
        char name[16];
        std::lock_guard<std::mutex> guard(reports.mutex);
        reports.seen.emplace_back(constrained, expensive);
        reports.threads.push_back(ThreadUtils::CurrentThreadName(name));
        reports.condition.notify_all();
    });
    auto waitFor = [&](size_t n) {
        std::unique_lock<std::mutex> lock(reports.mutex);
        return reports.condition.wait_for(
            lock, std::chrono::seconds(10), [&] { return reports.seen.size() >= n; });
    };
    NetworkPathMonitor::Get().injectForTest(true);
    NetworkPathMonitor::Get().injectForTest(false);
    ASSERT_TRUE(waitFor(3));

    // The start report comes first; without a metered network it says cheap.
    std::lock_guard<std::mutex> guard(reports.mutex);
    EXPECT_EQ(reports.seen[0], std::make_pair(false, false));
    EXPECT_EQ(reports.seen[reports.seen.size() - 2], std::make_pair(false, true));
    EXPECT_EQ(reports.seen.back(), std::make_pair(false, false));
    for (const std::string& thread : reports.threads)
        EXPECT_EQ(thread, "Network Path");
}

} // namespace
