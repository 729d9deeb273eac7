/*
 * Supplies the renderer defaults, which suit an output that plays exactly what the mixer plays,
 * and the factory that hands the player its renderer.
 */
#include "player/AudioRenderer.h"

#include "player/AudioRendererBass.h"
#include "streams/CachingAudioStream.h"

void AudioRenderer::fastSeek(double, const std::function<void(bool)>&) { }

double AudioRenderer::position(const std::shared_ptr<CachingAudioStream>& stream)
{
    // No stream reads as position 0, so callers need no check of their own.
    return stream ? stream->position(true) : 0.0;
}

double AudioRenderer::position()
{
    return 0.0;
}

void AudioRenderer::prepStreamForImmediatePlayback(
    const std::shared_ptr<Mixer>&, const std::shared_ptr<CachingAudioStream>&)
{
}

bool AudioRenderer::rendersAhead()
{
    // Unless overridden, only a virtual renderer counts as ahead.
    return isVirtual();
}

bool AudioRenderer::useSoftFades()
{
    return true;
}

void AudioRenderer::suspendDevice() { }

std::shared_ptr<AudioRenderer> CreateAudioRenderer(AudioRendererObserver* observer, const std::string&,
    const std::vector<std::shared_ptr<NetworkConnection>>&)
{
    return std::make_shared<AudioRendererBass>(observer);
}
