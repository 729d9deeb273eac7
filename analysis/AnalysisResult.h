#pragma once

#include "analysis/RampPoint.h"

#include <cstdint>
#include <vector>

// What one loudness analysis gives the host. A default result (empty vectors,
// version 0, not valid) is what every failure and every cancel returns.
struct AnalysisResult {
    // For each step of the loudness ladder, the first block at or above it.
    std::vector<RampPoint> startRamp;
    // For each step of the ladder, the last block at or above it.
    std::vector<RampPoint> endRamp;
    // A coarse loudness curve in LUFS: at most 128 values, all finite and at
    // least -200, so it can always be written as JSON.
    std::vector<float> seekprint;
    uint32_t analysisVersion = 0;
    bool valid = false;
};
