/*
 * Checks that each value given to the player lands where it is used. The setters in the table
 * write to the Settings object, the volume goes to the mixer, and the DSD gain and resampling
 * quality go into the library's own configuration. The player is shared by the whole process, so
 * values left by one case are still there for a later one in the same run; each case therefore
 * sets what it goes on to check.
 */
#include "core/PlayerInfo.h"
#include "core/Settings.h"
#include "platform/audio/bass.h"
#include "player/AudioPlayer.h"
#include "player/Mixer.h"
#include "tests/player/PlayerTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <unistd.h>

namespace {

class PlayerSettings : public PlayerProcessTest { };

TEST_F(PlayerSettings, SettersStoreTheirValueAsGiven)
{
    AudioPlayer& player = AudioPlayer::Get();
    // A reference, not a copy: the stored checks below must see what the setters have just written
    // through the player.
    Settings& settings = *player.getSettings();
    // Pairs a setter with the check that reads its field back, so that one loop covers them all.
    // The lambdas capture player and settings by reference and may run only while both are in
    // scope.
    struct Case {
        const char* name;
        std::function<void()> set;
        std::function<bool()> stored;
    };
    // Out-of-range values are stored as given: their readers decide.
    const Case cases[] = {
        {"preampGain", [&] { player.setPreampGain(6.0f); }, [&] { return settings.preampGain == 6.0f; }},
        {"equalizerPreampGain", [&] { player.setEqualizerPreampGain(-3.5f); },
            [&] { return settings.equalizerPreampGain == -3.5f; }},
        {"cachingLimitWiFi", [&] { player.setCachingLimitWiFi(-1); },
            [&] { return settings.cachingLimitWiFi == -1; }},
        {"cachingLimitCellular", [&] { player.setCachingLimitCellular(2); },
            [&] { return settings.cachingLimitCellular == 2; }},
        {"precacheNetworkSpeed", [&] { player.setPrecacheNetworkSpeed(20); },
            [&] { return settings.precacheNetworkSpeed == 20; }},
        {"transcodeBitrateThreshold", [&] { player.setTranscodeBitrateThreshold(320); },
            [&] { return settings.transcodeBitrateThreshold == 320; }},
        {"transcodeBitrateThresholdCellular", [&] { player.setTranscodeBitrateThresholdCellular(96); },
            [&] { return settings.transcodeBitrateThresholdCellular == 96; }},
        {"conversionBitrate", [&] { player.setConversionBitrate(256); },
            [&] { return settings.conversionBitrate == 256; }},
        {"conversionMixdownToStereo", [&] { player.setConversionMixdownToStereo(false); },
            [&] { return !settings.conversionMixdownToStereo; }},
        {"mixdownToStereo", [&] { player.setMixdownToStereo(true); },
            [&] { return settings.mixdownToStereo.load(); }},
        {"preferDownloadedMedia", [&] { player.setPreferDownloadedMedia(PreferDownloadedMedia(7)); },
            [&] { return settings.preferDownloadedMedia == PreferDownloadedMedia(7); }},
        {"sourceMatchingMode", [&] { player.setSourceMatchingMode(DeviceSourceMatching(2)); },
            [&] { return settings.sourceMatchingMode == DeviceSourceMatching(2); }},
        {"highQualityVisualizers", [&] { player.setHighQualityVisualizers(true); },
            [&] { return settings.highQualityVisualizers.load(); }},
        {"audioBufferSize", [&] { player.setAudioBufferSize(0); },
            [&] { return settings.audioBufferSize == 0; }},
    };
    // Each check runs straight after its own setter. A failure prints the setting's name and,
    // being an EXPECT, lets the remaining settings be tested.
    for (const Case& c : cases) {
        c.set();
        EXPECT_TRUE(c.stored()) << c.name;
    }
    // After all these writes, the player and its settings must still agree on the player info.
    EXPECT_EQ(player.getPlayerInfo(), settings.playerInfo);
}

TEST_F(PlayerSettings, VolumeGoesToTheMixerAndLibraryOptionsToTheLibrary)
{
    AudioPlayer& player = AudioPlayer::Get();
    // In a fresh process no mixer pipeline has been built at this point, so this also shows that
    // the volume is kept without an output stream.
    player.setVolume(40.0f);
    EXPECT_EQ(player.getMixer()->volume(), 40.0f);

    // Library options are global, so they are read back from the library rather than from
    // Settings. The player starts with a DSD gain of 0, so reading 6 proves that the call got
    // through.
    player.setDsdGain(6);
    EXPECT_EQ(BASS_GetConfig(BASS_CONFIG_DSD_GAIN), 6u);
    player.setSampleRateQuality(3);
    EXPECT_EQ(BASS_GetConfig(BASS_CONFIG_SRC), 3u);
}

TEST_F(PlayerSettings, EqualizerListsOfUnequalLengthChangeNothing)
{
    AudioPlayer& player = AudioPlayer::Get();
    const std::vector<int> frequencies {31, 62, 125, 250, 500, 1000, 2000, 4000, 8000, 16000};
    // A negative and a fractional gain are included. All ten are exact in a float, so the lists
    // can be compared with plain equality.
    const std::vector<float> gains {1, -2, 3, 0, 0, 0, 0, 0, 0, 4.5f};
    player.setEqualizerValues(frequencies, gains);

    // Ten frequencies against nine gains must be refused as a whole. No gain in the first list is
    // 6, so even a partly applied second list would show in the comparison below.
    player.setEqualizerValues(frequencies, std::vector<float>(9, 6.0f));
    EXPECT_TRUE(LogCapture::Contains("BASS: Ignoring equalizer with 10 frequencies and 9 gains."));

    std::vector<int> storedFrequencies;
    std::vector<float> storedGains;
    EXPECT_TRUE(player.getSettings()->getEqualizerValues(storedFrequencies, storedGains));
    EXPECT_EQ(storedFrequencies, frequencies);
    EXPECT_EQ(storedGains, gains);
}

} // namespace
