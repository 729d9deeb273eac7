#pragma once

#include "platform/audio/Effect.h"

#include <cmath>

// The compressor (BASS_FX_BFX_COMPRESSOR2), also used as a limiter. A peak
// detector (instant rise, falling with the release time) follows the largest
// magnitude of the selected channels; above the threshold the gain computer
// asks for (level - threshold) * (1 - 1/ratio) dB less; that reduction is
// smoothed with the attack time while it grows and the release time while it
// shrinks; the output gain is added on top.
class CompressorEffect : public Effect {
public:
    CompressorEffect(int priority, DWORD freq, DWORD chans);

protected:
    void processLocked(float* frames, uint32_t count) override REQUIRES(m_mutex);
    bool setParametersLocked(const void* params) override REQUIRES(m_mutex);
    bool getParametersLocked(void* params) override REQUIRES(m_mutex);
    void resetLocked() override REQUIRES(m_mutex);

private:
    BASS_BFX_COMPRESSOR2 m_params GUARDED_BY(m_mutex) {5.0f, -15.0f, 3.0f, 20.0f, 200.0f, BASS_BFX_CHANALL};
    double m_attackCoef GUARDED_BY(m_mutex) = 0.0;
    double m_releaseCoef GUARDED_BY(m_mutex) = 0.0;
    double m_envelope GUARDED_BY(m_mutex) = 0.0;
    double m_reductionDb GUARDED_BY(m_mutex) = 0.0;
    // An envelope at or under this is surely under the threshold: a frame of
    // it needs no logarithm (most of what a limiter sees).
    double m_quietEnvelope GUARDED_BY(m_mutex) = -1.0;
    // The last gain worked out and what it was worked out from: a reduction
    // that stands still (none, most of the time) needs no power either.
    double m_gainExponent GUARDED_BY(m_mutex) = std::nan("");
    float m_gain GUARDED_BY(m_mutex) = 1.0f;

    void updateQuietEnvelope() REQUIRES(m_mutex);
};
