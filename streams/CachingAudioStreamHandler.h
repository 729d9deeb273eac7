#pragma once

#include <memory>

class CachingAudioStream;

// What a caching stream tells the player. Slots 0 to 2 arrive on a worker-pool
// thread, slot 3 on the "Buffering Queue Thread" and slot 4 on the thread the
// reader reports completion on; no lock of the stream is held for any of them.
class CachingAudioStreamHandler {
public:
    // The gapless channel started a new life with this stream as its current one.
    virtual void onStreamSprangToLife(const std::shared_ptr<CachingAudioStream>& stream) = 0;
    // The stream ran dry for the first time in this life of its channel.
    virtual void onStreamGaveLastByte(const std::shared_ptr<CachingAudioStream>& stream) = 0;
    // The stream's channel ended, or the channel went on with the next stream.
    virtual void onStreamEnded(const std::shared_ptr<CachingAudioStream>& stream) = 0;
    // Only when the value changed.
    virtual void onStreamBuffering(const std::shared_ptr<CachingAudioStream>& stream, bool buffering) = 0;
    virtual void onStreamCompletedCaching(const std::shared_ptr<CachingAudioStream>& stream) = 0;

protected:
    ~CachingAudioStreamHandler() = default;
};
