#include "player/AudioRendererBass.h"

#include <algorithm>

AudioRendererBass::AudioRendererBass(AudioRendererObserver* observer)
    : AudioRenderer(observer)
{
}

AudioRendererBass::~AudioRendererBass() = default;

// The mixer owns the output; there is nothing to hand over or to drive here.
void AudioRendererBass::setMixer(unsigned) { }

void AudioRendererBass::pause() { }

void AudioRendererBass::resume() { }

void AudioRendererBass::stop(bool, bool) { }

std::string AudioRendererBass::state()
{
    return "stopped";
}

void AudioRendererBass::adjustSampleRateAndChannels(int& rate, int&)
{
    rate = std::max(44100, rate);
}

bool AudioRendererBass::isVirtual()
{
    return false;
}

std::string AudioRendererBass::name()
{
    return "bass";
}
