#pragma once

#include "player/AudioRenderer.h"

// The audio library's own output: the mixer plays to the device itself, so
// this renderer leaves every device and mixer action to the mixer and reports
// the current stream's own position.
class AudioRendererBass : public AudioRenderer {
public:
    explicit AudioRendererBass(AudioRendererObserver* observer);
    virtual ~AudioRendererBass();

    void setMixer(unsigned mixerHandle) override;
    void pause() override;
    void resume() override;
    void stop(bool flush, bool release) override;
    std::string state() override;
    // The output runs at 44100 Hz or more; the channel count is the stream's.
    void adjustSampleRateAndChannels(int& rate, int& channels) override;
    bool isVirtual() override;
    std::string name() override;
};
