#pragma once

#include <vector>

// What the visualiser host needs of the player: the newest spectrum frame with
// its sample rate, and the playback progress. The player implements it; the
// host is handed it once the player exists.
class VisualizerFrameSource {
public:
    virtual ~VisualizerFrameSource() = default;

    // Fills values with the newest spectrum frame (256 magnitudes from 0 Hz to
    // half the sample rate), or empties it when there is none yet; tells the
    // source whether spectra are wanted and asks it to compute the next frame.
    // Called on the host's frame thread without any visualiser lock held.
    virtual void getLatestFrequencyValues(std::vector<float>& values, bool wanted) = 0;

    // The sample rate the newest frame was taken at; 0 when unknown.
    virtual unsigned int getLatestSampleRate() = 0;

    // Playback progress in whole percent.
    virtual int getLatestProgress() = 0;
};
