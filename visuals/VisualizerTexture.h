#pragma once

#include "core/Mutex.h"
#include "visuals/TexturePixel.h"

// One texture while the host copies it: the first texel and a hold of the
// visualiser host's lock, taken when the handle is made and let go when it is
// dropped, so no tick, loudness or palette update writes the texels during
// the copy. The lock is recursive: the maker may still hold it, and the
// thread holding the handle may call the host's getters. Drop it on the
// thread that took it.
class SCOPED_CAPABILITY VisualizerTexture {
public:
    VisualizerTexture(TexturePixel* texels, RecursiveMutex& lock) ACQUIRE(lock);
    ~VisualizerTexture() RELEASE();
    VisualizerTexture(const VisualizerTexture&) = delete;
    VisualizerTexture& operator=(const VisualizerTexture&) = delete;

    // The first texel; valid while the handle lives.
    TexturePixel* data() const { return m_texels; }

private:
    TexturePixel* m_texels;
    RecursiveMutex& m_lock;
};
