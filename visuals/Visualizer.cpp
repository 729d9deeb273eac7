/*
 * Stores the settings as given, smoothing unclamped, and derives the need for spectra from three
 * flags.
 */
#include "visuals/Visualizer.h"

Visualizer::Visualizer(bool history, bool frequency, bool peaks, float smoothingWeight)
    : usesHistory(history)
    , usesFrequency(frequency)
    , usesPeaks(peaks)
    , smoothing(smoothingWeight)
{
}

bool Visualizer::usesFrequencyData() const
{
    return usesHistory || usesFrequency || usesPeaks;
}
