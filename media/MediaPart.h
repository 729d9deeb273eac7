#pragma once

#include <string>

// One playable file or stream of an item, as the server describes it.
// A plain value holder, held by shared pointers.
class MediaPart {
public:
    MediaPart(const std::string& endpoint, int bitrate, const std::string& container,
        const std::string& codec, int sampleRate, int channels, bool playingImmediately);

    // The endpoint is a local file ("file://" plus path).
    bool isFile() const;

    std::string endpoint; // a full URL, a server path beginning with "/", or "file://" plus path
    int bitrate; // kbps, 0 when unknown
    std::string container;
    std::string codec;
    int sampleRate; // Hz, 0 when unknown
    int channels; // 0 when unknown
    bool playingImmediately;
};
