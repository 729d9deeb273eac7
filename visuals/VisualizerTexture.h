#pragma once

#include "core/Mutex.h"
#include "visuals/TexturePixel.h"

#include <mutex>

// One texture while the host copies it: the first texel and the visualiser
// host's lock, held from the handle's making until it is dropped, so no tick,
// loudness or palette update writes the texels during the copy. Drop it on the
// thread that took it.
class VisualizerTexture {
public:
    VisualizerTexture(TexturePixel* texels, std::unique_lock<RecursiveMutex> lock);
    VisualizerTexture(const VisualizerTexture&) = delete;
    VisualizerTexture& operator=(const VisualizerTexture&) = delete;

    // The first texel; valid while the handle lives.
    TexturePixel* data() const { return m_texels; }

private:
    TexturePixel* m_texels;
    std::unique_lock<RecursiveMutex> m_lock;
};
