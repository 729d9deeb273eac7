/*
 * Checks the defaults of Settings, the values it derives from the network type, its equalizer and
 * audio device accessors, and the identity headers of PlayerInfo. Each test builds its own
 * objects, so no state passes from one to the next. Plain fields are read with load(), while the
 * equalizer and the device go through a setter and a getter that fills the caller's variables. The
 * last test hands the header map on to Utils::AddArgsToUrl, so it depends on that function's order
 * and escaping too.
 */
#include "core/Settings.h"
#include "core/Utils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

TEST(Settings, ThresholdAndCacheAheadByNetworkType)
{
    // Only type 1 lowers the threshold, to 128. Types 2 and 3 share the longest cache-ahead, 15,
    // while -1, 0 and 4 all give 160 and 2.
    const struct {
        int networkType;
        int remoteThreshold;
        int cacheAhead;
    } cases[] = {
        {-1, 160, 2},
        {1, 128, 5},
        {2, 160, 15},
        {3, 160, 15},
        {4, 160, 2},
        {0, 160, 2},
    };
    for (const auto& c : cases) {
        Settings settings;
        settings.networkType = static_cast<NetworkType>(c.networkType);
        EXPECT_EQ(settings.getTranscodeBitrateThreshold(false), c.remoteThreshold) << c.networkType;
        // With true the threshold is 0 whatever the network type is.
        EXPECT_EQ(settings.getTranscodeBitrateThreshold(true), 0) << c.networkType;
        EXPECT_EQ(settings.getCacheAheadCount(), c.cacheAhead) << c.networkType;
    }
}

TEST(Settings, Defaults)
{
    Settings settings;
    EXPECT_EQ(settings.networkType.load(), NetworkType::NotReported);
    EXPECT_FLOAT_EQ(settings.preampGain.load(), 4.0f);
    EXPECT_TRUE(settings.limiter.load());
    EXPECT_TRUE(settings.conversionMixdownToStereo.load());
    EXPECT_EQ(settings.conversionBitrate.load(), 128);
    EXPECT_EQ(settings.audioBufferSize.load(), 100);
    EXPECT_FLOAT_EQ(settings.rate.load(), 1.0f);
    EXPECT_EQ(settings.sourceMatchingMode.load(), DeviceSourceMatching::Off);
    EXPECT_EQ(settings.preferDownloadedMedia.load(), PreferDownloadedMedia::Never);
    ASSERT_NE(settings.playerInfo, nullptr);
    EXPECT_FALSE(settings.isEqualizerActive());
    // Starts non-empty, so the check proves that the getter overwrites the string when no device
    // was set.
    std::string device = "x";
    settings.getAudioDevice(device);
    EXPECT_EQ(device, "");
}

TEST(Settings, EqualizerValues)
{
    Settings settings;
    // Gains that are all 0 are accepted but leave the equalizer inactive.
    EXPECT_TRUE(settings.setEqualizerValues({60, 1000, 8000}, {0.0f, 0.0f, 0.0f}));
    EXPECT_FALSE(settings.isEqualizerActive());

    // A NaN gain is accepted as well, and it counts as active although the other gain is 0.
    EXPECT_TRUE(settings.setEqualizerValues({60, 1000}, {0.0f, std::numeric_limits<float>::quiet_NaN()}));
    EXPECT_TRUE(settings.isEqualizerActive());

    EXPECT_TRUE(settings.setEqualizerValues({60, 1000}, {0.0f, -3.0f}));
    // Three frequencies with two gains are refused, and the refusal must not touch the stored
    // pair: the getter below still returns 60 and 1000 with 0 and -3.
    EXPECT_FALSE(settings.setEqualizerValues({1, 2, 3}, {1.0f, 2.0f}));
    std::vector<int> frequencies;
    std::vector<float> gains;
    EXPECT_TRUE(settings.getEqualizerValues(frequencies, gains));
    EXPECT_EQ(frequencies, (std::vector<int> {60, 1000}));
    EXPECT_EQ(gains, (std::vector<float> {0.0f, -3.0f}));

    settings.setAudioDevice("sink-uid");
    std::string device;
    settings.getAudioDevice(device);
    EXPECT_EQ(device, "sink-uid");
}

TEST(PlayerInfo, HeadersCarryTheIdentityInQueryOrder)
{
    PlayerInfo info;
    std::map<std::string, std::string> args;
    info.setHeaders(args);
    EXPECT_EQ(args.size(), 7u);
    for (const auto& [key, value] : args) {
        EXPECT_EQ(value, "") << key;
    }

    // The user name goes into no header: eight setters are called here, but setHeaders writes
    // seven entries.
    info.username("someone");
    info.clientIdentifier("cid");
    info.platform("Linux");
    info.platformVersion("6.1");
    info.product("Zembrid");
    info.version("2.1");
    info.device("PC");
    info.deviceName("my box");
    EXPECT_EQ(info.clientIdentifier(), "cid");

    // The old product must be replaced and the unrelated path kept, which makes seven headers plus
    // one, 8.
    args = {{"X-Zuno-Product", "old"}, {"path", "/a"}};
    info.setHeaders(args);
    EXPECT_EQ(args.size(), 8u);
    EXPECT_EQ(args["X-Zuno-Product"], "Zembrid");
    // The map itself sorts "X-Zuno-..." before "path", as capitals come first, yet the URL must
    // start with path: the X-Zuno keys are moved behind the others.
    EXPECT_EQ(Utils::AddArgsToUrl("/t", args),
        "/t?path=%2Fa&X-Zuno-Client-Identifier=cid&X-Zuno-Device=PC&X-Zuno-Device-Name=my%20box"
        "&X-Zuno-Platform=Linux&X-Zuno-Platform-Version=6%2E1&X-Zuno-Product=Zembrid&X-Zuno-Version=2%2E1");
}
