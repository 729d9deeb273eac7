#pragma once

#include "platform/lib/soxr/SoxrHandle.h"

#include <cstddef>

// Converts interleaved float frames from one rate to another with libsoxr.
// A mixer source whose rate equals the mixer's never goes through here, so it
// stays bit-exact. Not thread-safe: one owner (a mixer source) drives it.
class Resampler {
public:
    // The sample-rate-quality setting (BASS_CONFIG_SRC) maps to soxr recipes:
    // 0 quick, 1 low, 2 medium, 3 high, 4 and above very high (the highest).
    static unsigned long RecipeForQuality(int quality);

    // (Re)creates the converter; false (and logged) when soxr refuses.
    bool configure(unsigned inRate, unsigned outRate, unsigned channels, int quality);
    bool matches(unsigned inRate, unsigned outRate, unsigned channels, int quality) const
    {
        return m_handle && inRate == m_inRate && outRate == m_outRate && channels == m_channels
            && quality == m_quality;
    }

    // Takes up to inFrames frames (*consumed says how many) and writes up to
    // outCapacity frames; returns the frames written. The filter keeps a tail
    // of input, so early calls may write less than the ratio suggests.
    size_t process(const float* in, size_t inFrames, size_t* consumed, float* out, size_t outCapacity);

    // After the input has ended: writes what the filter still holds and
    // returns 0 once it is empty. reset() is needed before new input.
    size_t drain(float* out, size_t outCapacity);

    // Forgets buffered input (a reposition, a revived source).
    void reset();

    unsigned inRate() const { return m_inRate; }
    unsigned outRate() const { return m_outRate; }

private:
    SoxrHandle m_handle;
    unsigned m_inRate = 0;
    unsigned m_outRate = 0;
    unsigned m_channels = 0;
    int m_quality = -1;
};
