/*
 * Checks which output format the device manager picks and how it behaves when only the library's
 * no-sound device can be opened. The format match is a plain table test that needs no library. The
 * other cases share a fixture that selects the no-sound setup before each case and frees the
 * library after it. They judge the manager by its return values and by the captured log lines, so
 * the wording of those lines is pinned here too.
 */
#include "player/AudioDeviceManager.h"
#include "core/Settings.h"
#include "platform/audio/bass.h"
#include "tests/player/PlayerTestSupport.h"

#include <gtest/gtest.h>

namespace {

TEST(AudioDeviceManager, BestFormatMatch)
{
    const std::vector<AudioDeviceFormat> device {{48000, 24, 2}, {96000, 24, 2}};
    struct Case {
        int rate;
        std::vector<AudioDeviceFormat> formats;
        std::pair<int, int> best;
    };
    // For 24000 neither rate is equal, but 48000 = 2 x 24000 and is listed before 96000 = 4 x
    // 24000, so it wins. 44100 divides neither rate and falls through to 96000. Only the empty
    // list gives back the wanted rate itself.
    const Case cases[] = {
        {48000, device, {48000, 2}}, // exact
        {24000, device, {48000, 2}}, // first whole multiple
        {44100, device, {96000, 2}}, // neither: the last listed
        {0, device, {96000, 2}}, {-44100, device, {96000, 2}}, {44100, {}, {44100, 2}}, // nothing known
    };
    for (const Case& c : cases)
        EXPECT_EQ(AudioDeviceManager::findBestFormatMatch(c.rate, 2, c.formats), c.best) << c.rate;
}

class DeviceManagerWithoutServer : public ::testing::Test {
protected:
    void SetUp() override { UseNoSoundServer(); }
    void TearDown() override { BASS_Free(); }
    // As a member it exists before SetUp() runs and outlasts TearDown().
    ScopedLogCapture m_log;
};

TEST_F(DeviceManagerWithoutServer, NoDevicesAndEveryLookUpGivesTheDefault)
{
    AudioDeviceManager manager(std::make_shared<Settings>());
    EXPECT_TRUE(manager.getDevices().empty()) << "device 0 is never listed";
    EXPECT_EQ(manager.findDeviceByUuid(""), -1);
    EXPECT_EQ(manager.findDeviceByUuid("no_such_sink"), -1);
    EXPECT_EQ(manager.getDefaultOutputDevice(), -1);
    EXPECT_FALSE(manager.printDevice(1));
    // unsigned(-1) is the -1 that getDefaultOutputDevice() returned above. The answer is 44100
    // although 48000 was asked for.
    EXPECT_EQ(manager.findBestSampleRate(unsigned(-1), 48000), 44100) << "nothing known of the default";
    EXPECT_TRUE(manager.isVirtual()) << "no device opened yet: the no-sound device";

    std::vector<AudioDeviceFormat> formats;
    std::string transport;
    AudioDeviceFormat active;
    manager.getDeviceSampleRatesAndTransport(7, formats, transport, active);
    EXPECT_TRUE(formats.empty());
    EXPECT_TRUE(LogCapture::Contains("BASS: Couldn't get device info and driver for device 7 (error: "
        + std::to_string(BASS_ERROR_DEVICE) + ")."));
}

TEST_F(DeviceManagerWithoutServer, InitialisationFallsBackToTheDefaultOnlyFromNamedDevices)
{
    AudioDeviceManager manager(std::make_shared<Settings>());
    // Both start at -1, a value no successful open reports, so the checks below show that they
    // were written.
    int latency = -1, freq = -1;
    // The log builds up over the whole case, so the two failures without a fallback have to come
    // before the call that does log one.
    EXPECT_FALSE(manager.initializeDevice(1, 44100, 2, latency, freq, "", -1, false, false));
    EXPECT_FALSE(LogCapture::Contains("Falling back"));
    EXPECT_TRUE(
        LogCapture::Contains("BASS: Error initializing device 1 with sample rate 44100 and flags 00000000"));
    EXPECT_FALSE(manager.initializeDevice(3, 44100, 2, latency, freq, "", -1, false, true))
        << "no fallback on reinit";
    EXPECT_FALSE(LogCapture::Contains("Falling back"));

    EXPECT_TRUE(manager.initializeDevice(3, 48000, 2, latency, freq, "", -1, true, false));
    EXPECT_TRUE(LogCapture::Contains("BASS: Falling back to default device."));
    EXPECT_TRUE(LogCapture::Contains("BASS: Default device opened, sample rate is 44100, latency is 0ms."))
        << "rate matching found nothing better than 44100";
    EXPECT_EQ(freq, 44100);
    EXPECT_EQ(latency, 0);
    EXPECT_TRUE(manager.isVirtual());

    // An output that is already open counts as opened.
    EXPECT_TRUE(manager.initializeDevice(0, 48000, 2, latency, freq, "", -1, false, false));
    // The device still runs at the 44100 it was opened with by the fallback. With matching off,
    // the best rate is simply the preferred 48000.
    EXPECT_TRUE(LogCapture::Contains(
        "BASS: Device 0 opened and sample rate is 44100 (preferred was 48000, best was 48000)"));
}

} // namespace
