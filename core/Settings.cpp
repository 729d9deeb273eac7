/*
 * Picks the limits that depend on the network kind from the atomic fields, without a lock, and
 * keeps the equaliser bands and the device name under one mutex. Guarded values are copied in and
 * out whole, so a caller ends up with its own copy and can use it after the lock is gone.
 */
#include "core/Settings.h"

Settings::Settings()
    : playerInfo(std::make_shared<PlayerInfo>())
{
}

int32_t Settings::getTranscodeBitrateThreshold(bool local) const
{
    if (local) {
        return 0;
    }
    if (networkType.load() == NetworkType::Cellular) {
        return transcodeBitrateThresholdCellular.load();
    }
    return transcodeBitrateThreshold.load();
}

int32_t Settings::getCacheAheadCount() const
{
    // Chosen by the enum's numeric value, so renumbering NetworkType would silently change which
    // limit applies.
    switch (static_cast<int32_t>(networkType.load())) {
    case 1:
        return cachingLimitCellular.load();
    case 2:
    case 3:
        return cachingLimitWiFi.load();
    default:
        return 2;
    }
}

bool Settings::setEqualizerValues(const std::vector<int>& frequencies, const std::vector<float>& gains)
{
    if (frequencies.size() != gains.size()) {
        return false;
    }
    LockGuard<Mutex> lock(m_mutex);
    m_equalizerFrequencies = frequencies;
    m_equalizerGains = gains;
    return true;
}

bool Settings::getEqualizerValues(std::vector<int>& frequencies, std::vector<float>& gains) const
{
    LockGuard<Mutex> lock(m_mutex);
    frequencies = m_equalizerFrequencies;
    gains = m_equalizerGains;
    // Scans the caller's copy. With no bands, or with each gain at 0, the answer is false, yet
    // both lists have been filled.
    for (const float gain : gains) {
        // A NaN gain compares unequal to 0 and so counts as active.
        if (gain != 0.0f) {
            return true;
        }
    }
    return false;
}

bool Settings::isEqualizerActive() const
{
    std::vector<int> frequencies;
    std::vector<float> gains;
    return getEqualizerValues(frequencies, gains);
}

void Settings::setAudioDevice(const std::string& device)
{
    LockGuard<Mutex> lock(m_mutex);
    m_audioDevice = device;
}

void Settings::getAudioDevice(std::string& out) const
{
    LockGuard<Mutex> lock(m_mutex);
    out = m_audioDevice;
}
