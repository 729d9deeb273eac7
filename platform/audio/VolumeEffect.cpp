/*
 * Applies a gain whose ramp is counted in processed frames, so it advances only while audio passes
 * through. Setting parameters starts a new ramp, processing moves it forward, and reading
 * parameters reports the level reached so far. All of this state is used with the effect's mutex
 * held.
 */
#include "platform/audio/VolumeEffect.h"

#include <cmath>

namespace {
// A logarithmic ramp runs in decibels; 0 is taken as this level (-100 dB).
constexpr double kSilence = 1e-5;
} // namespace

VolumeEffect::VolumeEffect(int priority, DWORD freq, DWORD chans)
    : Effect(BASS_FX_VOLUME, priority, freq, chans)
{
}

float VolumeEffect::levelAt(uint64_t frame) const
{
    if (m_rampFrames == 0 || frame >= m_rampFrames) {
        return m_params.fTarget;
    }
    const double p = static_cast<double>(frame) / static_cast<double>(m_rampFrames);
    if (m_params.lCurve == 0) {
        return static_cast<float>(m_start + (m_params.fTarget - m_start) * p);
    }
    const double a = std::max(static_cast<double>(m_start), kSilence);
    const double b = std::max(static_cast<double>(m_params.fTarget), kSilence);
    // Equal steps in decibels: from 1 to 0 the floor makes b 1e-5, so halfway gives about 0.0032
    // (-50 dB). The floor also avoids dividing by zero; the final level is still the exact target.
    return static_cast<float>(a * std::pow(b / a, p));
}

void VolumeEffect::processLocked(float* frames, uint32_t count)
{
    assertLocked();
    if (m_rampFrames == 0 || m_rampDone >= m_rampFrames) {
        const float level = m_params.fTarget;
        if (level == 1.0f) {
            return;
        }
        const size_t samples = static_cast<size_t>(count) * m_chans;
        for (size_t i = 0; i < samples; ++i) {
            frames[i] *= level;
        }
        return;
    }
    for (uint32_t f = 0; f < count; ++f) {
        const float level = levelAt(m_rampDone);
        // A ramp may end inside a block; the remaining frames then get the target level.
        if (m_rampDone < m_rampFrames) {
            ++m_rampDone;
        }
        float* frame = frames + static_cast<size_t>(f) * m_chans;
        for (DWORD c = 0; c < m_chans; ++c) {
            frame[c] *= level;
        }
    }
}

bool VolumeEffect::setParametersLocked(const void* params)
{
    assertLocked();
    BASS_FX_VOLUME_PARAM next = *static_cast<const BASS_FX_VOLUME_PARAM*>(params);
    if (!std::isfinite(next.fTarget) || next.fTarget < 0.0f || !std::isfinite(next.fTime) || next.fTime < 0.0f
        || std::isnan(next.fCurrent) || next.lCurve > 1) {
        return false;
    }
    // A negative current level keeps the level the effect has now.
    const float current = next.fCurrent < 0.0f ? levelAt(m_rampDone) : next.fCurrent;
    // levelAt works from the old parameters and counters, so it has to run before they are
    // replaced below.
    next.fCurrent = current;
    m_params = next;
    m_start = current;
    // 0.5 s at 48000 Hz gives 24000 frames; 0 s gives none, and the target applies at once.
    m_rampFrames = static_cast<uint64_t>(std::llround(static_cast<double>(next.fTime) * m_freq));
    m_rampDone = 0;
    return true;
}

bool VolumeEffect::getParametersLocked(void* params)
{
    assertLocked();
    BASS_FX_VOLUME_PARAM out = m_params;
    out.fCurrent = levelAt(m_rampDone);
    *static_cast<BASS_FX_VOLUME_PARAM*>(params) = out;
    return true;
}
