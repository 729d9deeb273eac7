#pragma once

// The host's visualiser configuration. The host replaces it as a whole; the
// visualiser host only reads it.
struct Visualizer {
    Visualizer() = default;
    Visualizer(bool history, bool frequency, bool peaks, float smoothingWeight);

    // True when any of the three textures is wanted, and so the spectrum.
    bool usesFrequencyData() const;

    bool usesHistory = false;
    bool usesFrequency = false;
    bool usesPeaks = false;
    // Weight of the new bar value in the exponential smoothing, 0 to 1.
    float smoothing = 0.3f;
};
