#pragma once

#include "platform/audio/Effect.h"

#include <vector>

// The peaking equaliser (BASS_FX_BFX_PEAKEQ): any number of bands on one
// effect, each a peaking biquad with its own centre, width and gain; a band
// is made by setting its parameters for the first time.
class PeakEqEffect : public Effect {
public:
    PeakEqEffect(int priority, DWORD freq, DWORD chans);

protected:
    void processLocked(float* frames, uint32_t count) override REQUIRES(m_mutex);
    bool setParametersLocked(const void* params) override REQUIRES(m_mutex);
    bool getParametersLocked(void* params) override REQUIRES(m_mutex);
    void resetLocked() override REQUIRES(m_mutex);

private:
    static constexpr int kMaxBands = 64;

    struct Band {
        bool used = false;
        BASS_BFX_PEAKEQ params {};
        double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
        std::vector<double> z1, z2; // per channel
    };

    void design(Band& band) const;

    std::vector<Band> m_bands GUARDED_BY(m_mutex);
};
