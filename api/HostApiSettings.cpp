/*
 * Translates the host's plain C values into calls on AudioPlayer: an int becomes a bool by
 * comparison with 0 or an enum by a cast, and numbers pass through a forwarder chosen by the
 * values they may take. Nothing is stored here, so the setters do not depend on each other's
 * order. The equalizer, the DSD gain and the preferred audio implementation need more than one
 * step and carry their own logic.
 */
#include "api/HostApiArguments.h"
#include "api/HostApiGuard.h"
#include "api/HostPlayerForward.h"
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
        // Both arrays are checked before either is read, so a bad second array cannot leave half
        // of the settings applied.
        if (!ValidArray(name, frequencies, frequencyCount) || !ValidArray(name, gains, gainCount)) {
            return;
        }
        // Copied before the check, so the numbers tested below are the very ones the player gets,
        // even if the host changes its buffer meanwhile.
        std::vector<float> gainValues = CopyArray(gains, gainCount);
        // One bad gain refuses the whole set. With 1.0, NaN, 2.0 the loop returns at the second
        // value, and the player keeps its earlier equalizer.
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
    ForwardFiniteToPlayer("tavrin_set_equalizer_preamp", &AudioPlayer::setEqualizerPreampGain, gain);
}

extern "C" TAVRIN_EXPORT void tavrin_set_preamp(float gain)
{
    ForwardFiniteToPlayer("tavrin_set_preamp", &AudioPlayer::setPreampGain, gain);
}

extern "C" TAVRIN_EXPORT void tavrin_set_dsd_gain(float gain)
{
    GuardedExport("tavrin_set_dsd_gain", [&] {
        // The gain is truncated to an int; values no int can hold are refused
        // rather than converted with an undefined result.
        if (!RequireFinite("tavrin_set_dsd_gain", gain)) {
            return;
        }
        // The bound is 2 to the power of 31, which a float holds exactly; INT_MAX itself would
        // round up to it. The largest float below it is 2147483520, which fits an int. The test is
        // symmetric, so -2147483648 is refused as well, although an int could hold it.
        if (!(std::fabs(gain) < 2147483648.0f)) {
            Logger::output(LogLevel::Error, "", "tavrin_set_dsd_gain: %f is out of range; ignored.",
                static_cast<double>(gain));
            return;
        }
        // The cast cuts towards zero: 2.9 becomes 2, -2.9 becomes -2 and -0.5 becomes 0.
        AudioPlayer::Get().setDsdGain(static_cast<int>(gain));
    });
}

extern "C" TAVRIN_EXPORT void tavrin_set_sample_rate_quality(int quality)
{
    ForwardToPlayer("tavrin_set_sample_rate_quality", &AudioPlayer::setSampleRateQuality, quality);
}

extern "C" TAVRIN_EXPORT void tavrin_set_mixdown_to_stereo(int enabled)
{
    ForwardToPlayer("tavrin_set_mixdown_to_stereo", &AudioPlayer::setMixdownToStereo, enabled != 0);
}

extern "C" TAVRIN_EXPORT void tavrin_set_conversion_bitrate(int kbps)
{
    ForwardToPlayer("tavrin_set_conversion_bitrate", &AudioPlayer::setConversionBitrate, kbps);
}

extern "C" TAVRIN_EXPORT void tavrin_set_conversion_mixdown_to_stereo(int enabled)
{
    // A setting separate from tavrin_set_mixdown_to_stereo: each goes to its own player method.
    ForwardToPlayer(
        "tavrin_set_conversion_mixdown_to_stereo", &AudioPlayer::setConversionMixdownToStereo, enabled != 0);
}

extern "C" TAVRIN_EXPORT void tavrin_set_high_quality_visualizers(int enabled)
{
    ForwardToPlayer(
        "tavrin_set_high_quality_visualizers", &AudioPlayer::setHighQualityVisualizers, enabled != 0);
}

extern "C" TAVRIN_EXPORT void tavrin_set_source_matching_mode(int mode)
{
    // The host's number is cast as it is, so it has to agree with the enumerators of
    // DeviceSourceMatching. Renumbering them would change what existing hosts select.
    ForwardToPlayer("tavrin_set_source_matching_mode", &AudioPlayer::setSourceMatchingMode,
        static_cast<DeviceSourceMatching>(mode));
}

extern "C" TAVRIN_EXPORT void tavrin_set_buffer_size(int size)
{
    // Uses the forwarder for non-negative values, unlike the bitrate setters, which pass any int
    // on to the player.
    ForwardNonNegativeToPlayer("tavrin_set_buffer_size", &AudioPlayer::setAudioBufferSize, size);
}

extern "C" TAVRIN_EXPORT void tavrin_set_transcode_bitrate_threshold_wifi(int kbps)
{
    // The Wi-Fi threshold goes to the player method without a network in its name; only the
    // cellular one has a method that says so. Keep the pair in mind when renaming either.
    ForwardToPlayer(
        "tavrin_set_transcode_bitrate_threshold_wifi", &AudioPlayer::setTranscodeBitrateThreshold, kbps);
}

extern "C" TAVRIN_EXPORT void tavrin_set_transcode_bitrate_threshold_cellular(int kbps)
{
    ForwardToPlayer("tavrin_set_transcode_bitrate_threshold_cellular",
        &AudioPlayer::setTranscodeBitrateThresholdCellular, kbps);
}

extern "C" TAVRIN_EXPORT void tavrin_set_caching_limit_wifi(int items)
{
    ForwardNonNegativeToPlayer("tavrin_set_caching_limit_wifi", &AudioPlayer::setCachingLimitWiFi, items);
}

extern "C" TAVRIN_EXPORT void tavrin_set_caching_limit_cellular(int items)
{
    ForwardNonNegativeToPlayer(
        "tavrin_set_caching_limit_cellular", &AudioPlayer::setCachingLimitCellular, items);
}

extern "C" TAVRIN_EXPORT void tavrin_set_prefer_downloaded_media(int prefer)
{
    // As with the source matching mode, the numbers are part of the host interface and must stay
    // in step with the enum.
    ForwardToPlayer("tavrin_set_prefer_downloaded_media", &AudioPlayer::setPreferDownloadedMedia,
        static_cast<PreferDownloadedMedia>(prefer));
}

extern "C" TAVRIN_EXPORT void tavrin_set_precache_network_speed(int mbits)
{
    ForwardToPlayer("tavrin_set_precache_network_speed", &AudioPlayer::setPrecacheNetworkSpeed, mbits);
}
extern "C" TAVRIN_EXPORT void tavrin_set_dynamic_boost(int enabled)
{
    ForwardToPlayer("tavrin_set_dynamic_boost", &AudioPlayer::setDynamicBoost, enabled != 0);
}

extern "C" TAVRIN_EXPORT void tavrin_set_silence_compression(int enabled)
{
    ForwardToPlayer("tavrin_set_silence_compression", &AudioPlayer::setSilenceCompression, enabled != 0);
}

extern "C" TAVRIN_EXPORT void tavrin_set_limiter(int enabled)
{
    ForwardToPlayer("tavrin_set_limiter", &AudioPlayer::setLimiter, enabled != 0);
}

extern "C" TAVRIN_EXPORT void tavrin_set_preferred_audio_implementation(const char* implementation)
{
    GuardedExport("tavrin_set_preferred_audio_implementation", [&] {
        // NULL and an empty text are treated alike, so changing from one to the other does not
        // count as a change.
        const std::string name = implementation ? implementation : "";
        // Has to be read before the new name is set; afterwards the comparison would find both
        // equal and the device would never be reset.
        const std::string previous = AudioPlayer::GetPreferredAudioImplementation();
        AudioPlayer::SetPreferredAudioImplementation(name);
        // Setting the same name twice resets the device at most once, which spares the output a
        // needless restart. The reset comes after the new name is in place, so it can take that
        // name into account.
        if (name != previous) {
            AudioPlayer::Get().resetDevice(false, true);
        }
    });
}

extern "C" TAVRIN_EXPORT void tavrin_set_exclusive_mode(int enabled)
{
    ForwardToPlayer("tavrin_set_exclusive_mode", &AudioPlayer::setAudioExclusiveMode, enabled != 0);
}

extern "C" TAVRIN_EXPORT void tavrin_on_network_changed(int networkType)
{
    // The cast relies on the host using the numbers of NetworkType, so these too must stay stable.
    ForwardToPlayer(
        "tavrin_on_network_changed", &AudioPlayer::onNetworkSwitch, static_cast<NetworkType>(networkType));
}
