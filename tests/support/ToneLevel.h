#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>

// The amplitude of a sine of `hz` in a block of `frames` frames sampled at
// `rate` (Goertzel), about 1.0 for a full-scale sine; `stride` floats apart.
// Hann-windowed: in a plain 10 ms block two tones 220 and 440 Hz away leak
// into this one's bin by almost the threshold between them.
inline double ToneLevel(const float* samples, size_t frames, size_t stride, double hz, double rate)
{
    const double w = 2.0 * M_PI * hz / rate;
    const double coefficient = 2.0 * std::cos(w);
    double s1 = 0.0;
    double s2 = 0.0;
    double windowSum = 0.0;
    for (size_t i = 0; i < frames; ++i) {
        const double window
            = 0.5 - 0.5 * std::cos(2.0 * M_PI * static_cast<double>(i) / static_cast<double>(frames));
        windowSum += window;
        const double s = samples[i * stride] * window + coefficient * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
    return windowSum > 0.0 ? 2.0 * std::sqrt(std::max(0.0, power)) / windowSum : 0.0;
}
