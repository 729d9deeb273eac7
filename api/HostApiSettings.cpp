#include "api/HostApiArguments.h"
#include "api/HostApiGuard.h"
#include "api/tavrin.h"
#include "core/Logger.h"
#include "core/NetworkType.h"
#include "player/AudioPlayer.h"

#include <cmath>
#include <string>
#include <vector>

// Each setter hands its value to the player, which owns what it means; the
// checks here only keep values out that the engine cannot compute with.

extern "C" TAVRIN_EXPORT void tavrin_set_equalizer_values(
    const int* frequencies, int frequencyCount, const float* gains, int gainCount)
{
    GuardedExport("tavrin_set_equalizer_values", [&] {
        const char* name = "tavrin_set_equalizer_values";
        if (!ValidArray(name, frequencies, frequencyCount) || !ValidArray(name, gains, gainCount)) {
            return;
        }
        std::vector<float> gainValues = CopyArray(gains, gainCount);
        for (const float gain : gainValues) {
            if (!RequireFinite(name, gain)) {
                return;
            }
        }
        AudioPlayer::Get().setEqualizerValues(CopyArray(frequencies, frequencyCount), gainValues);
    });
}

extern "C" TAVRIN_EXPORT void tavrin_set_equalizer_preamp(float gain)
{
    GuardedExport("tavrin_set_equalizer_preamp", [&] {
        if (RequireFinite("tavrin_set_equalizer_preamp", gain)) {
            AudioPlayer::Get().setEqualizerPreampGain(gain);
        }
    });
}

extern "C" TAVRIN_EXPORT void tavrin_set_preamp(float gain)
{
    GuardedExport("tavrin_set_preamp", [&] {
        if (RequireFinite("tavrin_set_preamp", gain)) {
            AudioPlayer::Get().setPreampGain(gain);
        }
    });
}

extern "C" TAVRIN_EXPORT void tavrin_set_dsd_gain(float gain)
{
    GuardedExport("tavrin_set_dsd_gain", [&] {
        // The gain is truncated to an int; values no int can hold are refused
        // rather than converted with an undefined result.
        if (!RequireFinite("tavrin_set_dsd_gain", gain)) {
            return;
        }
        if (!(std::fabs(gain) < 2147483648.0f)) {
            Logger::output(LogLevel::Error, "", "tavrin_set_dsd_gain: %f is out of range; ignored.",
                static_cast<double>(gain));
            return;
        }
        AudioPlayer::Get().setDsdGain(static_cast<int>(gain));
    });
}

extern "C" TAVRIN_EXPORT void tavrin_set_sample_rate_quality(int quality)
{
    GuardedExport(
        "tavrin_set_sample_rate_quality", [&] { AudioPlayer::Get().setSampleRateQuality(quality); });
}

extern "C" TAVRIN_EXPORT void tavrin_set_mixdown_to_stereo(int enabled)
{
    GuardedExport(
        "tavrin_set_mixdown_to_stereo", [&] { AudioPlayer::Get().setMixdownToStereo(enabled != 0); });
}

extern "C" TAVRIN_EXPORT void tavrin_set_conversion_bitrate(int kbps)
{
    GuardedExport("tavrin_set_conversion_bitrate", [&] { AudioPlayer::Get().setConversionBitrate(kbps); });
}

extern "C" TAVRIN_EXPORT void tavrin_set_conversion_mixdown_to_stereo(int enabled)
{
    GuardedExport("tavrin_set_conversion_mixdown_to_stereo",
        [&] { AudioPlayer::Get().setConversionMixdownToStereo(enabled != 0); });
}

extern "C" TAVRIN_EXPORT void tavrin_set_high_quality_visualizers(int enabled)
{
    GuardedExport("tavrin_set_high_quality_visualizers",
        [&] { AudioPlayer::Get().setHighQualityVisualizers(enabled != 0); });
}

extern "C" TAVRIN_EXPORT void tavrin_set_source_matching_mode(int mode)
{
    GuardedExport("tavrin_set_source_matching_mode",
        [&] { AudioPlayer::Get().setSourceMatchingMode(static_cast<DeviceSourceMatching>(mode)); });
}

extern "C" TAVRIN_EXPORT void tavrin_set_buffer_size(int size)
{
    GuardedExport("tavrin_set_buffer_size", [&] {
        if (RequireNonNegative("tavrin_set_buffer_size", size)) {
            AudioPlayer::Get().setAudioBufferSize(size);
        }
    });
}

extern "C" TAVRIN_EXPORT void tavrin_set_transcode_bitrate_threshold_wifi(int kbps)
{
    GuardedExport("tavrin_set_transcode_bitrate_threshold_wifi",
        [&] { AudioPlayer::Get().setTranscodeBitrateThreshold(kbps); });
}

extern "C" TAVRIN_EXPORT void tavrin_set_transcode_bitrate_threshold_cellular(int kbps)
{
    GuardedExport("tavrin_set_transcode_bitrate_threshold_cellular",
        [&] { AudioPlayer::Get().setTranscodeBitrateThresholdCellular(kbps); });
}

extern "C" TAVRIN_EXPORT void tavrin_set_caching_limit_wifi(int items)
{
    GuardedExport("tavrin_set_caching_limit_wifi", [&] {
        if (RequireNonNegative("tavrin_set_caching_limit_wifi", items)) {
            AudioPlayer::Get().setCachingLimitWiFi(items);
        }
    });
}

extern "C" TAVRIN_EXPORT void tavrin_set_caching_limit_cellular(int items)
{
    GuardedExport("tavrin_set_caching_limit_cellular", [&] {
        if (RequireNonNegative("tavrin_set_caching_limit_cellular", items)) {
            AudioPlayer::Get().setCachingLimitCellular(items);
        }
    });
}

extern "C" TAVRIN_EXPORT void tavrin_set_prefer_downloaded_media(int prefer)
{
    GuardedExport("tavrin_set_prefer_downloaded_media",
        [&] { AudioPlayer::Get().setPreferDownloadedMedia(static_cast<PreferDownloadedMedia>(prefer)); });
}

extern "C" TAVRIN_EXPORT void tavrin_set_precache_network_speed(int mbits)
{
    GuardedExport(
        "tavrin_set_precache_network_speed", [&] { AudioPlayer::Get().setPrecacheNetworkSpeed(mbits); });
}
extern "C" TAVRIN_EXPORT void tavrin_set_dynamic_boost(int enabled)
{
    GuardedExport("tavrin_set_dynamic_boost", [&] { AudioPlayer::Get().setDynamicBoost(enabled != 0); });
}

extern "C" TAVRIN_EXPORT void tavrin_set_silence_compression(int enabled)
{
    GuardedExport(
        "tavrin_set_silence_compression", [&] { AudioPlayer::Get().setSilenceCompression(enabled != 0); });
}

extern "C" TAVRIN_EXPORT void tavrin_set_limiter(int enabled)
{
    GuardedExport("tavrin_set_limiter", [&] { AudioPlayer::Get().setLimiter(enabled != 0); });
}

extern "C" TAVRIN_EXPORT void tavrin_set_preferred_audio_implementation(const char* implementation)
{
    GuardedExport("tavrin_set_preferred_audio_implementation", [&] {
        const std::string name = implementation ? implementation : "";
        const std::string previous = AudioPlayer::GetPreferredAudioImplementation();
        AudioPlayer::SetPreferredAudioImplementation(name);
        if (name != previous) {
            AudioPlayer::Get().resetDevice(false, true);
        }
    });
}

extern "C" TAVRIN_EXPORT void tavrin_set_exclusive_mode(int enabled)
{
    GuardedExport(
        "tavrin_set_exclusive_mode", [&] { AudioPlayer::Get().setAudioExclusiveMode(enabled != 0); });
}

extern "C" TAVRIN_EXPORT void tavrin_on_network_changed(int networkType)
{
    GuardedExport("tavrin_on_network_changed",
        [&] { AudioPlayer::Get().onNetworkSwitch(static_cast<NetworkType>(networkType)); });
}
