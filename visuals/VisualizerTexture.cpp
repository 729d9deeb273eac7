#include "visuals/VisualizerTexture.h"

#include <utility>

VisualizerTexture::VisualizerTexture(TexturePixel* texels, std::unique_lock<std::recursive_mutex> lock)
    : m_texels(texels)
    , m_lock(std::move(lock))
{
}
