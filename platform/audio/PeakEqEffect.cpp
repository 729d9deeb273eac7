/*
 * Runs interleaved float frames through a cascade of peaking filters, one per band in use. Setting
 * a band checks and stores its parameters and works out its coefficients at once, so processing
 * only reads finished numbers. Each band carries two delay values per channel from block to block;
 * processing works on local copies and writes them back at the end. The methods ending in Locked
 * expect the caller to hold m_mutex, which keeps the band list still while a block runs.
 */
#include "platform/audio/PeakEqEffect.h"

#include <cmath>
#include <numbers>

PeakEqEffect::PeakEqEffect(int priority, DWORD freq, DWORD chans)
    : Effect(BASS_FX_BFX_PEAKEQ, priority, freq, chans)
{
}

// The gain is split evenly between numerator and denominator, hence the 40 instead of 20: at +6
// dB, a is about 1.41 and the gain at the centre is a * a, about 2. Relies on 0 < fCenter < m_freq
// / 2, which setParametersLocked checks; sinW0 is then above zero and can be divided by.
void PeakEqEffect::design(Band& band) const
{
    const BASS_BFX_PEAKEQ& p = band.params;
    const double w0 = 2.0 * std::numbers::pi * p.fCenter / m_freq;
    const double a = std::pow(10.0, p.fGain / 40.0);
    const double sinW0 = std::sin(w0);
    double alpha;
    // A positive bandwidth, in octaves, takes precedence; fQ counts only when the bandwidth is
    // zero.
    if (p.fBandwidth > 0.0f) {
        alpha = sinW0 * std::sinh(std::numbers::ln2 / 2.0 * p.fBandwidth * w0 / sinW0);
    } else {
        alpha = sinW0 / (2.0 * p.fQ);
    }
    // Dividing by a0 here makes the leading denominator coefficient 1, which is why Step has no
    // term for it.
    const double a0 = 1.0 + alpha / a;
    band.b0 = (1.0 + alpha * a) / a0;
    band.b1 = (-2.0 * std::cos(w0)) / a0;
    band.b2 = (1.0 - alpha * a) / a0;
    band.a1 = (-2.0 * std::cos(w0)) / a0;
    band.a2 = (1.0 - alpha / a) / a0;
}

namespace {

struct Biquad {
    double b0, b1, b2, a1, a2;
};

// One band of the cascade on one sample, in transposed direct form II; the
// sample is rounded to float between bands, as when each band ran alone.
inline float Step(const Biquad& q, float in, double& z1, double& z2)
{
    const double x = in;
    const double y = q.b0 * x + z1;
    z1 = q.b1 * x - q.a1 * y + z2;
    z2 = q.b2 * x - q.a2 * y;
    return static_cast<float>(y);
}

constexpr DWORD kLocalChans = 8;

} // namespace

void PeakEqEffect::processLocked(float* frames, uint32_t count)
{
    assertLocked();
    // The bands that act, in band order; all of them run on each frame in
    // one pass, so that the next frame's first bands overlap with this
    // frame's last ones instead of one band's whole block waiting for the
    // band before it.
    Biquad q[kMaxBands];
    Band* bands[kMaxBands];
    int active = 0;
    bool allChannels = true;
    for (Band& band : m_bands) {
        // At 0 dB numerator and denominator are equal, so the band would pass its input through
        // and can be left out.
        if (!band.used || band.params.fGain == 0.0f) {
            continue;
        }
        q[active] = Biquad {band.b0, band.b1, band.b2, band.a1, band.a2};
        // Cannot overrun: setParametersLocked refuses band numbers from kMaxBands up, so m_bands
        // never holds more than that.
        bands[active++] = &band;
        allChannels = allChannels && band.params.lChannel == BASS_BFX_CHANALL;
    }
    if (active == 0 || count == 0) {
        return;
    }
    if (allChannels && m_chans <= kLocalChans) {
        // The usual case: every band on every channel, the state in locals.
        double z1[kMaxBands][kLocalChans];
        double z2[kMaxBands][kLocalChans];
        for (int k = 0; k < active; ++k) {
            for (DWORD c = 0; c < m_chans; ++c) {
                z1[k][c] = bands[k]->z1[c];
                z2[k][c] = bands[k]->z2[c];
            }
        }
        if (m_chans == 2) {
            for (uint32_t f = 0; f < count; ++f) {
                float left = frames[2 * f];
                float right = frames[2 * f + 1];
                for (int k = 0; k < active; ++k) {
                    left = Step(q[k], left, z1[k][0], z2[k][0]);
                    right = Step(q[k], right, z1[k][1], z2[k][1]);
                }
                frames[2 * f] = left;
                frames[2 * f + 1] = right;
            }
        } else {
            for (uint32_t f = 0; f < count; ++f) {
                float* frame = frames + size_t(f) * m_chans;
                for (int k = 0; k < active; ++k) {
                    for (DWORD c = 0; c < m_chans; ++c) {
                        frame[c] = Step(q[k], frame[c], z1[k][c], z2[k][c]);
                    }
                }
            }
        }
        // The next block continues from this state; losing it would break the waveform at the
        // block boundary.
        for (int k = 0; k < active; ++k) {
            for (DWORD c = 0; c < m_chans; ++c) {
                bands[k]->z1[c] = z1[k][c];
                bands[k]->z2[c] = z2[k][c];
            }
        }
        return;
    }
    // Bands on some channels only (or many channels): channel by channel,
    // each with the bands that apply to it.
    for (DWORD c = 0; c < m_chans; ++c) {
        int applies[kMaxBands];
        int n = 0;
        for (int k = 0; k < active; ++k) {
            const int32_t mask = bands[k]->params.lChannel;
            // The mask has one bit per channel: 5 (binary 101) selects channels 0 and 2. The c >=
            // 31 test comes first so that 1 << c never reaches the sign bit; those channels take
            // each active band.
            if (mask == BASS_BFX_CHANALL || c >= 31 || (mask & (1 << c))) {
                applies[n++] = k;
            }
        }
        if (n == 0) {
            continue;
        }
        // Indexed by position in applies, not by band, unlike q and bands.
        double z1[kMaxBands];
        double z2[kMaxBands];
        for (int i = 0; i < n; ++i) {
            z1[i] = bands[applies[i]]->z1[c];
            z2[i] = bands[applies[i]]->z2[c];
        }
        float* sample = frames + c;
        for (uint32_t f = 0; f < count; ++f, sample += m_chans) {
            float value = *sample;
            for (int i = 0; i < n; ++i) {
                value = Step(q[applies[i]], value, z1[i], z2[i]);
            }
            *sample = value;
        }
        for (int i = 0; i < n; ++i) {
            bands[applies[i]]->z1[c] = z1[i];
            bands[applies[i]]->z2[c] = z2[i];
        }
    }
}

bool PeakEqEffect::setParametersLocked(const void* params)
{
    assertLocked();
    const auto& p = *static_cast<const BASS_BFX_PEAKEQ*>(params);
    const bool widthOk = (std::isfinite(p.fBandwidth) && p.fBandwidth > 0.0f)
        || (p.fBandwidth == 0.0f && std::isfinite(p.fQ) && p.fQ > 0.0f);
    // Everything is checked before anything is changed, so refused parameters leave the band as it
    // was.
    if (p.lBand < 0 || p.lBand >= kMaxBands || !widthOk || !std::isfinite(p.fCenter) || p.fCenter <= 0.0f
        || p.fCenter >= m_freq / 2.0f || !std::isfinite(p.fGain)) {
        return false;
    }
    // Setting band 3 first also creates bands 0 to 2, which stay unused and are skipped.
    if (static_cast<size_t>(p.lBand) >= m_bands.size()) {
        m_bands.resize(p.lBand + 1);
    }
    Band& band = m_bands[p.lBand];
    // Only a new band gets cleared state; a later change keeps it, so the sound runs on across the
    // change.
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
    assertLocked();
    auto& p = *static_cast<BASS_BFX_PEAKEQ*>(params);
    // lBand is read from the caller's struct to choose the band, then the whole struct is
    // overwritten.
    if (p.lBand < 0 || static_cast<size_t>(p.lBand) >= m_bands.size() || !m_bands[p.lBand].used) {
        return false;
    }
    p = m_bands[p.lBand].params;
    return true;
}

void PeakEqEffect::resetLocked()
{
    assertLocked();
    // Parameters and coefficients stay. Bands never set have empty vectors, so nothing happens for
    // them.
    for (Band& band : m_bands) {
        std::fill(band.z1.begin(), band.z1.end(), 0.0);
        std::fill(band.z2.begin(), band.z2.end(), 0.0);
    }
}
