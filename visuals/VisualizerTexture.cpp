#include "visuals/VisualizerTexture.h"

#include <utility>

VisualizerTexture::VisualizerTexture(TexturePixel* texels, std::unique_lock<RecursiveMutex> lock)
    : m_texels(texels)
    , m_lock(std::move(lock))
{
}
