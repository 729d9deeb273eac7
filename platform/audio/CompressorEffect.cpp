/*
 * Turns the loudest selected sample of each frame into one gain that all selected channels share,
 * which keeps their balance. The envelope and the smoothed reduction carry over from frame to
 * frame and block to block until resetLocked() clears them. processLocked() relies on the
 * coefficients and the quiet envelope matching m_params, so setting parameters recomputes them
 * together.
 */
#include "platform/audio/CompressorEffect.h"

#include <algorithm>
#include <cmath>

namespace {
// Factor by which a difference shrinks per frame, leaving 1/e of it after `ms`. For 20 ms at 44100
// Hz that is 882 frames and about 0.99887. The floor keeps a time of zero from dividing by zero
// and makes it practically instant.
double Coefficient(float ms, DWORD freq)
{
    const double samples = std::max(1e-3, static_cast<double>(ms)) * 1e-3 * freq;
    return std::exp(-1.0 / samples);
}
} // namespace

CompressorEffect::CompressorEffect(int priority, DWORD freq, DWORD chans)
    : Effect(BASS_FX_BFX_COMPRESSOR2, priority, freq, chans)
{
    m_attackCoef = Coefficient(m_params.fAttack, m_freq);
    m_releaseCoef = Coefficient(m_params.fRelease, m_freq);
    LockGuard<Mutex> guard(m_mutex);
    updateQuietEnvelope();
}

void CompressorEffect::updateQuietEnvelope()
{
    assertLocked();
    // Under 1e-9 the level counts as -180 dB; above it, an envelope a part
    // in a billion under the threshold's is some 9e-9 dB under it, far more
    // than the logarithm's rounding. A threshold under -180 dB has no quiet
    // envelope.
    const double threshold = m_params.fThreshold;
    m_quietEnvelope
        = threshold >= -180.0 ? std::max(1e-9, std::pow(10.0, threshold / 20.0) * (1.0 - 1e-9)) : -1.0;
}

void CompressorEffect::processLocked(float* frames, uint32_t count)
{
    assertLocked();
    const double threshold = m_params.fThreshold;
    const double slope = 1.0 - 1.0 / m_params.fRatio;
    const double makeUp = m_params.fGain;
    const int mask = m_params.lChannel;
    for (uint32_t f = 0; f < count; ++f) {
        float* frame = frames + static_cast<size_t>(f) * m_chans;
        double peak = 0.0;
        for (DWORD c = 0; c < m_chans; ++c) {
            // Bit c selects channel c; the limit of 31 keeps the shift within a positive int.
            if (mask == BASS_BFX_CHANALL || (c < 31 && (mask & (1 << c)))) {
                peak = std::max(peak, static_cast<double>(std::fabs(frame[c])));
            }
        }
        m_envelope = peak > m_envelope ? peak : m_envelope * m_releaseCoef;
        double wanted = 0.0;
        if (m_envelope > m_quietEnvelope) {
            const double levelDb = m_envelope > 1e-9 ? 20.0 * std::log10(m_envelope) : -180.0;
            // With the default parameters, a level of -6 dB is 9 dB over the threshold, so 6 dB
            // are wanted; once settled, the gain is 5 - 6 = -1 dB, a factor of about 0.891.
            wanted = levelDb > threshold ? (levelDb - threshold) * slope : 0.0;
        }
        const double coef = wanted > m_reductionDb ? m_attackCoef : m_releaseCoef;
        m_reductionDb = wanted + (m_reductionDb - wanted) * coef;
        const double exponent = (makeUp - m_reductionDb) / 20.0;
        if (exponent != m_gainExponent) {
            m_gainExponent = exponent;
            m_gain = static_cast<float>(std::pow(10.0, exponent));
        }
        const float gain = m_gain;
        for (DWORD c = 0; c < m_chans; ++c) {
            if (mask == BASS_BFX_CHANALL || (c < 31 && (mask & (1 << c)))) {
                frame[c] *= gain;
            }
        }
    }
}

bool CompressorEffect::setParametersLocked(const void* params)
{
    assertLocked();
    const auto& p = *static_cast<const BASS_BFX_COMPRESSOR2*>(params);
    // A ratio of at least 1 keeps the slope from 0 up to 1. A refused set leaves the old
    // parameters in force.
    if (!std::isfinite(p.fGain) || !std::isfinite(p.fThreshold) || !std::isfinite(p.fRatio) || p.fRatio < 1.0f
        || !std::isfinite(p.fAttack) || p.fAttack < 0.0f || !std::isfinite(p.fRelease) || p.fRelease < 0.0f) {
        return false;
    }
    m_params = p;
    m_attackCoef = Coefficient(p.fAttack, m_freq);
    m_releaseCoef = Coefficient(p.fRelease, m_freq);
    updateQuietEnvelope();
    return true;
}

bool CompressorEffect::getParametersLocked(void* params)
{
    assertLocked();
    *static_cast<BASS_BFX_COMPRESSOR2*>(params) = m_params;
    return true;
}

void CompressorEffect::resetLocked()
{
    assertLocked();
    // The cached gain may stay, since it depends on its exponent alone.
    m_envelope = 0.0;
    m_reductionDb = 0.0;
}
