#include "media/MediaPart.h"

MediaPart::MediaPart(const std::string& endpoint, int bitrate, const std::string& container,
    const std::string& codec, int sampleRate, int channels, bool playingImmediately)
    : endpoint(endpoint)
    , bitrate(bitrate)
    , container(container)
    , codec(codec)
    , sampleRate(sampleRate)
    , channels(channels)
    , playingImmediately(playingImmediately)
{
}

bool MediaPart::isFile() const
{
    return endpoint.rfind("file://", 0) == 0;
}
