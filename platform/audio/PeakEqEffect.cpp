#include "platform/audio/PeakEqEffect.h"

#include <cmath>
#include <numbers>

PeakEqEffect::PeakEqEffect(int priority, DWORD freq, DWORD chans)
    : Effect(BASS_FX_BFX_PEAKEQ, priority, freq, chans)
{
}

void PeakEqEffect::design(Band& band) const
{
    const BASS_BFX_PEAKEQ& p = band.params;
    const double w0 = 2.0 * std::numbers::pi * p.fCenter / m_freq;
    const double a = std::pow(10.0, p.fGain / 40.0);
    const double sinW0 = std::sin(w0);
    double alpha;
    if (p.fBandwidth > 0.0f) {
        alpha = sinW0 * std::sinh(std::numbers::ln2 / 2.0 * p.fBandwidth * w0 / sinW0);
    } else {
        alpha = sinW0 / (2.0 * p.fQ);
    }
    const double a0 = 1.0 + alpha / a;
    band.b0 = (1.0 + alpha * a) / a0;
    band.b1 = (-2.0 * std::cos(w0)) / a0;
    band.b2 = (1.0 - alpha * a) / a0;
    band.a1 = (-2.0 * std::cos(w0)) / a0;
    band.a2 = (1.0 - alpha / a) / a0;
}

void PeakEqEffect::processLocked(float* frames, uint32_t count)
{
    for (Band& band : m_bands) {
        if (!band.used || band.params.fGain == 0.0f) {
            continue;
        }
        for (DWORD c = 0; c < m_chans; ++c) {
            if (band.params.lChannel != BASS_BFX_CHANALL && c < 31 && !(band.params.lChannel & (1 << c))) {
                continue;
            }
            double z1 = band.z1[c];
            double z2 = band.z2[c];
            float* sample = frames + c;
            for (uint32_t f = 0; f < count; ++f, sample += m_chans) {
                // Transposed direct form II.
                const double x = *sample;
                const double y = band.b0 * x + z1;
                z1 = band.b1 * x - band.a1 * y + z2;
                z2 = band.b2 * x - band.a2 * y;
                *sample = static_cast<float>(y);
            }
            band.z1[c] = z1;
            band.z2[c] = z2;
        }
    }
}

bool PeakEqEffect::setParametersLocked(const void* params)
{
    const auto& p = *static_cast<const BASS_BFX_PEAKEQ*>(params);
    const bool widthOk = (std::isfinite(p.fBandwidth) && p.fBandwidth > 0.0f)
        || (p.fBandwidth == 0.0f && std::isfinite(p.fQ) && p.fQ > 0.0f);
    if (p.lBand < 0 || p.lBand >= kMaxBands || !widthOk || !std::isfinite(p.fCenter) || p.fCenter <= 0.0f
        || p.fCenter >= m_freq / 2.0f || !std::isfinite(p.fGain)) {
        return false;
    }
    if (static_cast<size_t>(p.lBand) >= m_bands.size()) {
        m_bands.resize(p.lBand + 1);
    }
    Band& band = m_bands[p.lBand];
    if (!band.used) {
        band.used = true;
        band.z1.assign(m_chans, 0.0);
        band.z2.assign(m_chans, 0.0);
    }
    band.params = p;
    design(band);
    return true;
}

bool PeakEqEffect::getParametersLocked(void* params)
{
    auto& p = *static_cast<BASS_BFX_PEAKEQ*>(params);
    if (p.lBand < 0 || static_cast<size_t>(p.lBand) >= m_bands.size() || !m_bands[p.lBand].used) {
        return false;
    }
    p = m_bands[p.lBand].params;
    return true;
}

void PeakEqEffect::resetLocked()
{
    for (Band& band : m_bands) {
        std::fill(band.z1.begin(), band.z1.end(), 0.0);
        std::fill(band.z2.begin(), band.z2.end(), 0.0);
    }
}
