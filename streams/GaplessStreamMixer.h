#pragma once

#include "platform/audio/bass.h"

#include <memory>

class CachingAudioStream;
class CachingAudioStreamHandler;
class GaplessStream;

// What the caching and gapless streams need of the engine's one mixer. The
// mixer lives above this folder; it implements this interface, and its
// createGaplessStream is GaplessStream::Create with itself as the mixer.
class GaplessStreamMixer {
public:
    virtual ~GaplessStreamMixer() = default;

    // The mixer stream's handle (0 before the first build).
    virtual HSTREAM getStream() const = 0;
    // Plugs a decode channel into the mixer, paused or playing.
    virtual void addStream(DWORD channel, bool paused) = 0;
    // A sync on a source of the mixer (BASS_Mixer_ChannelSetSync).
    virtual void setChannelSync(DWORD channel, DWORD type, QWORD param, SYNCPROC* procedure, void* user) = 0;
    // A new gapless stream for `stream`, already in the mixer.
    virtual std::shared_ptr<GaplessStream> createGaplessStream(
        const std::shared_ptr<CachingAudioStream>& stream, CachingAudioStreamHandler* handler, bool paused)
        = 0;
};
