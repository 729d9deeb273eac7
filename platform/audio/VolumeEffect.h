#pragma once

#include "platform/audio/Effect.h"

// The volume effect (BASS_FX_VOLUME): a gain that moves from its current
// level to a target over a time measured in the channel's own audio, on a
// linear or a logarithmic (decibel) curve.
class VolumeEffect : public Effect {
public:
    VolumeEffect(int priority, DWORD freq, DWORD chans);

protected:
    void processLocked(float* frames, uint32_t count) override REQUIRES(m_mutex);
    bool setParametersLocked(const void* params) override REQUIRES(m_mutex);
    bool getParametersLocked(void* params) override REQUIRES(m_mutex);

private:
    float levelAt(uint64_t frame) const REQUIRES(m_mutex);

    BASS_FX_VOLUME_PARAM m_params GUARDED_BY(m_mutex) {1.0f, 1.0f, 0.0f, 0};
    float m_start GUARDED_BY(m_mutex) = 1.0f; // level when the ramp began
    uint64_t m_rampFrames GUARDED_BY(m_mutex) = 0; // 0: no ramp, the level is the target
    uint64_t m_rampDone GUARDED_BY(m_mutex) = 0;
};
