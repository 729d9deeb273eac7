#pragma once

#include "analysis/AnalysisResult.h"
#include "analysis/RampPoint.h"

#include <array>
#include <atomic>
#include <string>
#include <vector>

// The loudness ladder of the ramps, in dB relative to -15 LUFS, ascending.
inline constexpr std::array<float, 15> RAMP_THRESHOLDS = {-90.0f, -60.0f, -40.0f, -30.0f, -24.0f, -21.0f,
    -18.0f, -15.0f, -12.0f, -9.0f, -6.0f, -3.0f, 0.0f, 3.0f, 6.0f};

// Measures the loudness of one file: decodes it to 11025 Hz mono through the
// audio library, takes the EBU R128 momentary loudness once per 1102 frames and
// derives the ramps and the seek fingerprint from that sequence. The file is
// decoded on a thread of its own (and the codec's threads, where it has them)
// while the calling thread resamples and meters. Holds no state; concurrent
// calls share nothing.
class LoudnessAnalyzer {
public:
    // Analyses the file at `path`. Blocks for as long as the decode takes;
    // `cancel` is polled before every read. Returns a default (invalid)
    // result on any failure or cancel; never throws.
    AnalysisResult analyzeFile(const std::string& path, const std::atomic<bool>& cancel);

    // At most `count` values, each the maximum of a run of the input (at
    // least -200; values that are not finite count as -200).
    static std::vector<float> SubsampleWaveform(const std::vector<float>& values, int count);

    // The start and end ramps of a loudness sequence taken every `step`
    // seconds of a track of `duration` seconds; both outputs are replaced.
    static void ExtractRamps(const std::vector<float>& values, float step, float duration,
        std::vector<RampPoint>& startRamp, std::vector<RampPoint>& endRamp);

    // The version of the analysis a valid result carries.
    static uint32_t Version() { return 1; }
};
