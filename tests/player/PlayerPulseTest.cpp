// Each case starts a PulseAudio server of its own, but the audio layer's one
// connection to the sound server and its device numbering live for the whole
// process (a sink keeps its number once seen) and cannot be reset: these cases
// need a process of their own each, as CTest runs them. Run whole by hand, the
// binary fails the cases that follow another one.
#include "core/Settings.h"
#include "core/ThreadUtils.h"
#include "platform/audio/bass.h"
#include "player/AudioDeviceManager.h"
#include "player/Mixer.h"
#include "tests/platform/MixerTestSignals.h"
#include "tests/player/PlayerTestSupport.h"
#include "tests/support/CallCounter.h"
#include "tests/support/MixerFixture.h"
#include "tests/support/PulseFixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

// 300 ms of the tone at 44100 Hz.
constexpr size_t kToneSamples = 13230;

class PlayerPulse : public MixerFixture {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_server.start({"test_sink", "second"})) << "pulseaudio did not start";
        makeMixer(CallCounter::Sync, &m_failures);
        m_tone.value = Sine(1000.0, 44100.0, 0.25f);
        m_held.value = [](uint64_t, unsigned) { return 0.0f; };
    }
    void TearDown() override { releaseMixer({m_tone.handle, m_held.handle}); }

    // Builds a playing output with a playing and a paused source.
    void play(int rate)
    {
        int latency = 0;
        m_mixer->initializeAudioPipeline(rate, 2, false, latency, false);
        ASSERT_NE(m_mixer->getStream(), 0u);
        EXPECT_GT(latency, 0);
        ASSERT_NE(m_tone.create(44100), 0u);
        ASSERT_NE(m_held.create(44100), 0u);
        m_mixer->addStream(m_tone.handle, false);
        m_mixer->addStream(m_held.handle, true);
        ASSERT_TRUE(m_mixer->start());
    }

    void expectSourcesBack()
    {
        EXPECT_EQ(BASS_Mixer_StreamGetChannels(m_mixer->getStream(), nullptr, 0), 3u);
        EXPECT_FALSE(BASS_Mixer_ChannelFlags(m_tone.handle, 0, 0) & BASS_MIXER_PAUSE);
        const DWORD held = BASS_Mixer_ChannelFlags(m_held.handle, 0, 0);
        EXPECT_NE(held, 0xFFFFFFFFu);
        EXPECT_TRUE(held & BASS_MIXER_PAUSE);
    }

    // The tone reaches the chosen sink; the other one, recorded over the same
    // time, stays silent.
    static void expectHeardOnlyOn(PulseRecorder& chosen, PulseRecorder& other)
    {
        EXPECT_TRUE(chosen.waitForTone(kToneSamples)) << "the tone reaches the chosen sink";
        const size_t heard = chosen.stop().size();
        EXPECT_TRUE(other.waitForSamples(heard)) << "the other sink is recorded as long";
        EXPECT_EQ(PulseRecorder::LoudSamples(other.stop()), 0u) << "nothing of it reaches the other sink";
    }

    // The rate of a sink, as its device reports it.
    int sinkRate(unsigned device)
    {
        std::vector<AudioDeviceFormat> formats;
        std::string transport;
        AudioDeviceFormat active;
        m_manager->getDeviceSampleRatesAndTransport(device, formats, transport, active);
        return active.sampleRate;
    }

    DWORD mixerRate()
    {
        BASS_CHANNELINFO info {};
        return BASS_ChannelGetInfo(m_mixer->getStream(), &info) ? info.freq : 0;
    }

    ScopedLogCapture m_log;
    PulseFixture m_server;
    CallCounter m_failures;
    SignalSource m_tone;
    SignalSource m_held;
};

TEST_F(PlayerPulse, DeviceListWithTransportAndFormatsAndTheLog)
{
    const std::vector<std::shared_ptr<AudioDevice>> devices = m_manager->getDevices();
    ASSERT_EQ(devices.size(), 3u);
    EXPECT_EQ(devices[0]->id, 1u);
    EXPECT_EQ(devices[0]->uuid, "default");
    EXPECT_EQ(devices[0]->name, "Default");
    EXPECT_FALSE(devices[0]->defaulted);
    EXPECT_EQ(devices[1]->uuid, "test_sink");
    EXPECT_TRUE(devices[1]->defaulted);
    EXPECT_TRUE(devices[1]->enabled);
    EXPECT_TRUE(devices[1]->flags & BASS_DEVICE_DEFAULT);
    EXPECT_EQ(devices[2]->uuid, "second");
    EXPECT_FALSE(devices[2]->defaulted);
    for (const auto& device : devices) {
        EXPECT_EQ(device->transport, "virt") << device->uuid;
        ASSERT_EQ(device->formats.size(), 1u) << device->uuid;
        EXPECT_GT(device->formats[0].sampleRate, 0);
        EXPECT_GT(device->formats[0].bitDepth, 0);
        EXPECT_EQ(device->formats[0].channels, 2);
        EXPECT_EQ(device->activeFormat.sampleRate, device->formats[0].sampleRate);
    }

    // The constructor listed every device once.
    const std::string rate = std::to_string(devices[2]->formats[0].sampleRate);
    EXPECT_EQ(LogCapture::Count("BASS: Device 1: Default - enabled - sample rates: "), 1u);
    EXPECT_EQ(LogCapture::Count("BASS: Device 3: " + devices[2]->name + " - enabled - sample rates: " + rate
                  + " (virt) - active " + rate + "/2"),
        1u);
    EXPECT_EQ(LogCapture::Count("BASS: Device 2: " + devices[1]->name + " - enabled default - "), 1u);
    EXPECT_FALSE(LogCapture::Contains("BASS: Device 4"));

    EXPECT_EQ(m_manager->findDeviceByUuid("second"), 3);
    EXPECT_EQ(m_manager->findDeviceByUuid("no_such_sink"), -1);
    EXPECT_EQ(m_manager->getDefaultOutputDevice(), 2);
    EXPECT_EQ(m_manager->findBestSampleRate(1, 96000), sinkRate(2)) << "the default's only rate";
}

TEST_F(PlayerPulse, RateMatchingOpensTheDeviceAtTheRateThatSuitsIt)
{
    ASSERT_EQ(m_server.pactl("load-module module-null-sink norewinds=1 sink_name=hires rate=48000"), 0);
    const int hires = m_manager->findDeviceByUuid("hires");
    ASSERT_EQ(hires, 4);
    EXPECT_EQ(m_manager->findBestSampleRate(unsigned(hires), 48000), 48000);
    EXPECT_EQ(m_manager->findBestSampleRate(unsigned(hires), 24000), 48000);
    EXPECT_EQ(m_manager->findBestSampleRate(unsigned(hires), 44100), 48000);

    int latency = 0, freq = 0;
    ASSERT_TRUE(m_manager->initializeDevice(unsigned(hires), 24000, 2, latency, freq, "", -1, true, false));
    EXPECT_EQ(freq, 48000);
    EXPECT_GT(latency, 0);
    EXPECT_TRUE(LogCapture::Contains(
        "BASS: Device 4 opened and sample rate is 48000 (preferred was 24000, best was 48000)"));
    EXPECT_EQ(BASS_GetDevice(), 4u);
    EXPECT_FALSE(m_manager->isVirtual());
}

TEST_F(PlayerPulse, DefaultDeviceChangeReachesTheListenerOnceOnThePool)
{
    CallCounter changes;
    AudioDeviceManager::CallbackFunction(m_manager.get()); // nothing registered: ignored
    m_manager->registerForDefaultDeviceChange(CallCounter::Callback, &changes);
    ASSERT_EQ(m_server.pactl("set-default-sink second"), 0);
    ASSERT_TRUE(changes.waitFor(1));
    // A second notification would come within the same server round trip.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(changes.value(), 1);
    EXPECT_NE(changes.lastThread(), "Audio Server");
    EXPECT_EQ(m_manager->getDefaultOutputDevice(), 3);

    // Once the callback is taken away, changes reach nobody.
    m_manager->registerForDefaultDeviceChange(nullptr, nullptr);
    ASSERT_EQ(m_server.pactl("set-default-sink test_sink"), 0);
    // Nothing may come; a notification would within the server round trip.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(changes.value(), 1);
}

TEST_F(PlayerPulse, DeviceSelectionByUidAndAMoveToAnotherChosenDevice)
{
    m_settings->setAudioDevice("second");
    {
        const auto chosen = m_server.record("second", 44100, 1);
        const auto other = m_server.record("test_sink", 44100, 1);
        ASSERT_TRUE(chosen->recording() && other->recording());
        play(44100);
        EXPECT_EQ(BASS_GetDevice(), 3u);
        EXPECT_FALSE(m_manager->isVirtual());
        EXPECT_TRUE(LogCapture::Contains("BASS: Device 3 opened"));
        expectHeardOnlyOn(*chosen, *other);
    }

    // The host picks another device: the output moves there with every source.
    m_settings->setAudioDevice("test_sink");
    m_mixer->resetDevice(44100, 2, false, false, true);
    EXPECT_EQ(BASS_GetDevice(), 2u);
    EXPECT_TRUE(LogCapture::Contains("BASS: Device 2 opened"));
    expectSourcesBack();
    {
        const auto chosen = m_server.record("test_sink", 44100, 1);
        const auto other = m_server.record("second", 44100, 1);
        ASSERT_TRUE(chosen->recording() && other->recording());
        EXPECT_TRUE(m_mixer->start());
        EXPECT_TRUE(m_mixer->getState() == BASS_ACTIVE_PLAYING || m_mixer->getState() == BASS_ACTIVE_STALLED);
        expectHeardOnlyOn(*chosen, *other);
    }

    // A uid nobody knows means the default output, which follows the default sink.
    ASSERT_EQ(m_server.pactl("set-default-sink second"), 0);
    m_settings->setAudioDevice("no_such_sink");
    m_mixer->resetDevice(44100, 2, false, false, true);
    EXPECT_EQ(BASS_GetDevice(), 1u);
    expectSourcesBack();
    {
        const auto chosen = m_server.record("second", 44100, 1);
        const auto other = m_server.record("test_sink", 44100, 1);
        ASSERT_TRUE(chosen->recording() && other->recording());
        EXPECT_TRUE(m_mixer->start());
        expectHeardOnlyOn(*chosen, *other);
    }
}

TEST_F(PlayerPulse, ReconfigurationForANewRateReinitialisesInPlace)
{
    m_settings->sourceMatchingMode = DeviceSourceMatching::OnInitialization;
    m_settings->setAudioDevice("test_sink");
    play(44100);
    const HSTREAM before = m_mixer->getStream();
    ASSERT_EQ(BASS_GetDevice(), 2u);
    m_mixer->resetDevice(96000, 2, false, false, false);
    EXPECT_TRUE(
        LogCapture::Contains("BASS: Attempting reinitialization on device 2 with sample rate 96000."));
    EXPECT_TRUE(LogCapture::Contains("BASS: Successfully reinitialized device."));
    EXPECT_FALSE(LogCapture::Contains("Tearing down"));
    EXPECT_NE(m_mixer->getStream(), before);
    EXPECT_EQ(BASS_GetDevice(), 2u);
    // The sink offers one rate; with rate matching the device and the mixer run at it.
    EXPECT_EQ(int(mixerRate()), sinkRate(2));
    expectSourcesBack();
    EXPECT_TRUE(m_mixer->start());
}

TEST_F(PlayerPulse, DeviceVanishingWhilePlayingFailsOverToTheDefault)
{
    m_settings->setAudioDevice("second");
    play(44100);
    ASSERT_EQ(BASS_GetDevice(), 3u);
    ASSERT_EQ(m_server.pactl("unload-module " + std::to_string(m_server.moduleOfSink("second"))), 0);
    ASSERT_TRUE(m_failures.waitFor(1)) << "the device failure reaches the player's procedure";

    m_mixer->resetDevice(44100, 2, false, false, true);
    EXPECT_TRUE(LogCapture::Contains("BASS: Falling back to default device."));
    EXPECT_EQ(BASS_GetDevice(), 1u);
    expectSourcesBack();
    EXPECT_TRUE(m_mixer->start());
    EXPECT_TRUE(m_mixer->getState() == BASS_ACTIVE_PLAYING || m_mixer->getState() == BASS_ACTIVE_STALLED);
}

} // namespace
