#pragma once

#include "platform/audio/BassStreamGuard.h"
#include "platform/audio/bass.h"

// Endless silence as a paused source of the mixer, so the output can be fed
// when nothing else plays (Mixer::playSilence unpauses it).
class SilentStream {
public:
    // Made at the mixer's rate and channel count and added to it paused.
    explicit SilentStream(HSTREAM mixer);
    ~SilentStream();
    SilentStream(const SilentStream&) = delete;
    SilentStream& operator=(const SilentStream&) = delete;

    // 0 when the stream could not be made.
    HSTREAM handle() const { return m_stream.get(); }

private:
    // Runs on the thread that pulls the mixer.
    static DWORD StreamProc(HSTREAM handle, void* buffer, DWORD length, void* user);

    BassStreamGuard m_stream;
};
