/*
 * Ties a texel pointer to one lock level, held from construction to destruction.
 */
#include "visuals/VisualizerTexture.h"

VisualizerTexture::VisualizerTexture(TexturePixel* texels, RecursiveMutex& lock)
    : m_texels(texels)
    , m_lock(lock)
{
    m_lock.lock();
}

VisualizerTexture::~VisualizerTexture()
{
    m_lock.unlock();
}
