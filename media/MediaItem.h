#pragma once

#include "media/MediaPart.h"
#include "media/MediaSource.h"

#include <memory>
#include <string>
#include <vector>

class Settings;

// One queue entry. A plain value holder, held by shared pointers; only the
// player changes it after construction (ramps, overlap and ramp-in).
class MediaItem {
public:
    // ratingKey only enters the uuid. A negative start offset is stored as 0;
    // endOffset -1 means none.
    MediaItem(const std::shared_ptr<MediaSource>& source,
        const std::vector<std::shared_ptr<MediaPart>>& parts, const std::string& identifier,
        const std::string& key, const std::string& ratingKey, int startOffset, int endOffset,
        int displayOffset);

    // 64 lower-case hex digits: SHA-256 of the source's host part, "-" and the rating key.
    static std::string ComputeMediaUuid(const std::string& source, const std::string& ratingKey);
    // The uuid of an item read from location (its first part's endpoint, a
    // server path prefixed by its first connection's uri): as above while the
    // host part and the rating key are both given, else SHA-256 of the host
    // part, "-", the rating key, " " and the location.
    static std::string ComputeMediaUuid(
        const std::string& source, const std::string& ratingKey, const std::string& location);

    // Whether the engine decodes the part itself (by codec, and pcm only in wav or aiff).
    static bool isDirectPlayable(const MediaPart& part);

    // Chooses the part to play, or a server transcode to Opus in Ogg, and
    // returns it with its request URL; transcoded tells which. bitrateThreshold
    // is in kbps, 0 meaning no limit. Parts in the "dsf" container get their
    // sample rate set to 88200 on the way.
    std::shared_ptr<MediaPart> selectPart(const std::shared_ptr<Settings>& settings, int bitrateThreshold,
        bool playingImmediately, bool& transcoded);

    // From the previous item's end ramp and the next one's start ramp, the
    // crossfade overlap and the ramp-in of next, in ms (0 to 15000). Leaves
    // both outputs untouched when either item or either ramp is missing.
    static void ComputeOverlap(const std::shared_ptr<MediaItem>& previous,
        const std::shared_ptr<MediaItem>& next, int& overlapDuration, int& rampInDuration);

    // Relative to the media file: stored offset plus the display offset (both
    // come from the host, so the sum is held to the int range).
    int startOffset() const;
    // 0 (the end of the media) when none is set.
    int endOffset() const;
    int displayOffset() const { return m_displayOffset; }

    std::shared_ptr<MediaSource> source;
    std::vector<std::shared_ptr<MediaPart>> parts; // in the server's order of preference
    std::string uuid;
    std::string identifier; // the play-queue item id given by the host
    std::string key; // the item's server path (metadata key)
    int duration = 0; // ms
    float gain = 0.0f; // dB; NaN means no gain
    std::string startRamp;
    std::string endRamp;
    int overlapDuration = 0; // ms
    int rampInDuration = 0; // ms
    bool longFormAudio = false;

    // The direct-play codecs.
    static const std::vector<std::string> codecs;

private:
    // The source text without its scheme and from its first "/" on.
    static std::string SourceHost(const std::string& source);
    static std::string ComputeItemUuid(const MediaSource* source,
        const std::vector<std::shared_ptr<MediaPart>>& parts, const std::string& ratingKey);
    static std::string Sha256Hex(const std::string& text);

    int m_startOffset; // ms, relative to the display offset, never negative
    int m_endOffset; // ms, relative to the display offset; 0 or less = the end
    int m_displayOffset; // ms, position of the item's zero within the media file
};
