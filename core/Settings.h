#pragma once

#include "core/Mutex.h"
#include "core/NetworkType.h"
#include "core/PlayerInfo.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The player's configuration. Host threads write the atomic fields through
// the player's setters and the audio side reads them without a lock; a reader
// of two fields may see a mix of old and new values. The device name and the
// equaliser bands sit under m_mutex.
class Settings {
public:
    Settings();

    std::atomic<bool> dynamicBoost {false};
    std::atomic<bool> silenceCompression {false};
    std::atomic<int32_t> transcodeBitrateThreshold {160}; // kbps
    std::atomic<int32_t> transcodeBitrateThresholdCellular {128}; // kbps
    std::atomic<int32_t> cachingLimitWiFi {15}; // items
    std::atomic<int32_t> cachingLimitCellular {5}; // items
    std::atomic<int32_t> precacheNetworkSpeed {0}; // Mbit/s, 0 = no limit
    std::atomic<float> preampGain {4.0f}; // dB
    std::atomic<float> equalizerPreampGain {0.0f}; // dB
    std::atomic<bool> limiter {true};
    std::atomic<int32_t> conversionBitrate {128}; // kbps for two channels
    std::atomic<bool> conversionMixdownToStereo {true};
    std::atomic<bool> mixdownToStereo {false};
    std::atomic<float> rate {1.0f};
    std::atomic<bool> highQualityVisualizers {false};
    std::atomic<PreferDownloadedMedia> preferDownloadedMedia {PreferDownloadedMedia::Never};
    const std::shared_ptr<PlayerInfo> playerInfo;
    std::atomic<NetworkType> networkType {NetworkType::NotReported};
    std::atomic<DeviceSourceMatching> sourceMatchingMode {DeviceSourceMatching::Off};
    std::atomic<bool> exclusiveMode {false};
    std::atomic<int32_t> audioBufferSize {100};

    // kbps: 0 (no limit) for a local connection, else the threshold of the
    // current network kind.
    int32_t getTranscodeBitrateThreshold(bool local) const;

    // Items to pre-cache after the next one, by network kind (2 when unknown).
    int32_t getCacheAheadCount() const;

    // Replaces the bands; lists of unequal length are refused and change nothing.
    bool setEqualizerValues(const std::vector<int>& frequencies, const std::vector<float>& gains);
    // Copies the bands out; true when a gain is non-zero or NaN.
    bool getEqualizerValues(std::vector<int>& frequencies, std::vector<float>& gains) const;
    bool isEqualizerActive() const;

    // The output device's unique id; empty means the system default.
    void setAudioDevice(const std::string& device);
    void getAudioDevice(std::string& out) const;

private:
    mutable Mutex m_mutex;
    std::string m_audioDevice GUARDED_BY(m_mutex);
    std::vector<int> m_equalizerFrequencies GUARDED_BY(m_mutex); // Hz
    std::vector<float> m_equalizerGains GUARDED_BY(m_mutex); // dB; same length as the frequencies
};
