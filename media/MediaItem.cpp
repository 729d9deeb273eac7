/*
 * Gives a queue item the identity its cache entry goes by, picks what to play for it and works out
 * its crossfade with a neighbour. The uuid is computed once, in the constructor, from the source,
 * the rating key and the first part. selectPart() walks the parts in order and ends in one of
 * three results: a local file as it stands, a direct-play URL, or a server transcode. Request
 * arguments go into a new MediaPart, so the item's own parts keep their plain endpoints. Sums and
 * bitrates built from outside numbers are clamped before they are narrowed to int.
 */
#include "media/MediaItem.h"

#include "core/Logger.h"
#include "core/Settings.h"
#include "core/Utils.h"
#include "media/RampElement.h"

#include <openssl/sha.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <map>

const std::vector<std::string> MediaItem::codecs = {"aac", "mp3", "flac", "alac", "ape", "vorbis", "opus"};

namespace {

constexpr const char* kTranscodeStartPath = "/audio/:/transcode/universal/start";
constexpr int kDsfSampleRate = 88200;
// The loudness at which ComputeOverlap() lets the two ramps meet, before each item's gain is taken
// off.
constexpr float kTargetLoudness = -16.0f;

bool StartsWith(const std::string& text, const char* prefix)
{
    return text.rfind(prefix, 0) == 0;
}

// The endpoint is a server path, or a full URL on one of the source's own
// connections: only those may carry the source's access token.
bool IsOnServer(const std::string& endpoint, const MediaSource& source)
{
    if (StartsWith(endpoint, "/"))
        return true;
    for (const auto& connection : source.connections) {
        // An empty uri is a prefix of any endpoint, so without this check it would let the token
        // go to any host.
        if (!connection || connection->uri.empty() || endpoint.size() < connection->uri.size())
            continue;
        if (endpoint.compare(0, connection->uri.size(), connection->uri) != 0)
            continue;
        if (endpoint.size() == connection->uri.size()
            || std::string("/?#").find(endpoint[connection->uri.size()]) != std::string::npos)
            return true;
    }
    return false;
}

// Seconds to whole milliseconds, kept within 0 to MAX_OVERLAP_SECONDS.
int ToMilliseconds(float seconds)
{
    // Callers must replace NaN first: std::clamp passes it through, and converting it to int is
    // undefined. 3.75 seconds give 3750, and a negative time gives 0.
    return static_cast<int>(std::clamp(seconds, 0.0f, MAX_OVERLAP_SECONDS) * 1000.0f);
}

// a + b held to the int range.
int SaturatedSum(int a, int b)
{
    // Adding in 64 bits avoids signed overflow: INT_MAX + 1 comes out as INT_MAX.
    const int64_t sum = int64_t(a) + int64_t(b);
    return int(std::clamp<int64_t>(sum, INT_MIN, INT_MAX));
}

} // namespace

// The uuid is fixed here. Assigning another source to the item later, as the play queue does,
// leaves the uuid as it was, so look-ups by uuid keep working.
MediaItem::MediaItem(const std::shared_ptr<MediaSource>& source,
    const std::vector<std::shared_ptr<MediaPart>>& parts, const std::string& identifier,
    const std::string& key, const std::string& ratingKey, int startOffset, int endOffset, int displayOffset)
    : source(source)
    , parts(parts)
    , uuid(ComputeItemUuid(source.get(), parts, ratingKey))
    , identifier(identifier)
    , key(key)
    , m_startOffset(std::max(0, startOffset))
    , m_endOffset(endOffset)
    , m_displayOffset(displayOffset)
{
}

std::string MediaItem::SourceHost(const std::string& source)
{
    std::string text = source;
    const size_t scheme = text.find("://");
    if (scheme != std::string::npos)
        text.erase(0, scheme + 3);
    const size_t slash = text.find('/');
    if (slash != std::string::npos)
        text.erase(slash);
    return text;
}

std::string MediaItem::ComputeMediaUuid(const std::string& source, const std::string& ratingKey)
{
    return Sha256Hex(SourceHost(source) + "-" + ratingKey);
}

std::string MediaItem::ComputeMediaUuid(
    const std::string& source, const std::string& ratingKey, const std::string& location)
{
    const std::string host = SourceHost(source);
    // The location enters the hash only when it is needed and known, so an item with both host and
    // rating key keeps one uuid wherever it is read from. With no host, the rating key "42" and
    // the location "/a", the hashed text is "-42 /a".
    if ((!host.empty() && !ratingKey.empty()) || location.empty())
        return ComputeMediaUuid(source, ratingKey);
    // Without a host or a rating key the two say nothing about which media
    // this is: every such item would share one cache entry and play another's
    // audio. The place the media is read from tells them apart.
    return Sha256Hex(host + "-" + ratingKey + " " + location);
}

std::string MediaItem::ComputeItemUuid(const MediaSource* source,
    const std::vector<std::shared_ptr<MediaPart>>& parts, const std::string& ratingKey)
{
    std::string location;
    // An item with no parts, or a null first part, has an empty location and falls back to the
    // hash of host and rating key.
    if (!parts.empty() && parts.front()) {
        location = parts.front()->endpoint;
        // A server path names media only together with its server.
        if (StartsWith(location, "/") && source && !source->connections.empty()
            && source->connections.front())
            location = source->connections.front()->uri + location;
    }
    return ComputeMediaUuid(source ? source->source : "", ratingKey, location);
}

std::string MediaItem::Sha256Hex(const std::string& text)
{
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * SHA256_DIGEST_LENGTH);
    // Each byte gives two digits, high half first: 0xAF becomes "af". The bytes must be unsigned,
    // or the shift could give a negative index.
    for (unsigned char byte : digest) {
        out.push_back(hex[byte >> 4]);
        out.push_back(hex[byte & 0x0F]);
    }
    return out;
}

bool MediaItem::isDirectPlayable(const MediaPart& part)
{
    // The codec must match an entry exactly, including its case.
    if (std::find(codecs.begin(), codecs.end(), part.codec) != codecs.end())
        return true;
    if (StartsWith(part.codec, "dsd"))
        return true;
    // PCM counts only inside these two containers: "pcm_s16le" in "wav" is playable, while the
    // same codec in another container goes to the transcoder.
    if (part.container == "wav" || part.container == "aiff")
        return StartsWith(part.codec, "pcm");
    return false;
}

std::shared_ptr<MediaPart> MediaItem::selectPart(const std::shared_ptr<Settings>& settings,
    int bitrateThreshold, bool playingImmediately, bool& transcoded)
{
    // This changes the item's own shared parts, and runs before any choice so that each of the
    // returns below sees the corrected rate.
    for (const auto& part : parts) {
        if (part && part->container == "dsf")
            part->sampleRate = kDsfSampleRate;
    }
    // A local file needs no request arguments, so the stored part itself is returned, without a
    // look at codec, bitrate limit or playingImmediately.
    if (!parts.empty() && parts.front() && parts.front()->isFile()) {
        transcoded = false;
        return parts.front();
    }

    const bool provider = source && source->isProvider();
    std::shared_ptr<MediaPart> chosen;
    for (size_t index = 0; index < parts.size() && !chosen; ++index) {
        const auto& part = parts[index];
        if (!part)
            continue;
        // A provider's last part is taken whatever its codec or bitrate, as a last resort before
        // the transcode request. A null last part is skipped above, and then the transcode is
        // still reached.
        if (index + 1 == parts.size() && provider) {
            // A bitrate equal to the limit passes, and so does an unknown one, stored as 0.
            chosen = part;
        } else if (bitrateThreshold != 0 && part->bitrate > bitrateThreshold) {
            Logger::output(LogLevel::Info, "", "Media: Passing on an item with bitrate %d and codec '%s'.",
                part->bitrate, part->codec);
        } else if (isDirectPlayable(*part)) {
            chosen = part;
        } else {
            Logger::output(LogLevel::Info, "", "Media: Passing on an item with bitrate %d and codec '%s'.",
                part->bitrate, part->codec);
        }
    }

    const std::string token = source ? source->token : "";
    // Literal values are assigned as std::string: GCC 12 at -O3 misreads the
    // assignment of a short literal to a map entry as an overlapping copy
    // (-Wrestrict), which fails the Release build.
    std::map<std::string, std::string> args;
    if (chosen) {
        if (provider) {
            // A provider's full URL gets no arguments at all and is used exactly as it came.
            if (StartsWith(chosen->endpoint, "/"))
                args["X-Zuno-Token"] = token;
        } else {
            if (source && IsOnServer(chosen->endpoint, *source))
                args["X-Zuno-Token"] = token;
            if (settings)
                settings->playerInfo->setHeaders(args);
            args["download"] = std::string("1");
        }
        const std::string url = args.empty() ? chosen->endpoint : Utils::AddArgsToUrl(chosen->endpoint, args);
        Logger::output(LogLevel::Info, "",
            "Media: Found an item (%d channels) to direct play with bitrate under %d (it was %d kbps).",
            chosen->channels, bitrateThreshold, chosen->bitrate);
        transcoded = false;
        // A copy carries the token and the other arguments, so calling this method again starts
        // from the bare endpoint and doesn't add them twice.
        return std::make_shared<MediaPart>(url, chosen->bitrate, chosen->container, chosen->codec,
            chosen->sampleRate, chosen->channels, playingImmediately);
    }

    const std::string clientIdentifier = settings ? settings->playerInfo->clientIdentifier() : "";
    const std::string session = clientIdentifier + "-" + identifier;
    int channels = 2;
    // Mono or unknown channel counts are requested as stereo; only more than two channels raise
    // the number.
    if (!parts.empty() && parts.front() && parts.front()->channels > 2)
        channels = parts.front()->channels;
    const int conversionBitrate = settings ? settings->conversionBitrate.load() : 128;
    // Wide arithmetic: channel counts and bitrates come from outside.
    int64_t wideBitrate = static_cast<int64_t>(conversionBitrate / 2) * channels;
    // Both rates count per channel pair. With a conversion bitrate of 128, six channels ask for 64
    // * 6 = 384; a threshold of 96 allows 48 * 6 = 288, and the smaller one wins.
    if (bitrateThreshold != 0)
        wideBitrate = std::min(wideBitrate, static_cast<int64_t>(bitrateThreshold / 2) * channels);
    const int bitrate = static_cast<int>(std::clamp<int64_t>(wideBitrate, INT_MIN, INT_MAX));
    std::string profile
        = "add-transcode-target(replace=true&type=musicProfile&context=streaming&protocol=http&"
          "container=ogg&audioCodec=opus)";
    if (settings && settings->conversionMixdownToStereo)
        profile
            += "+add-limitation(scope=musicCodec&scopeName=opus&type=upperBound&name=audio.channels&value=2&"
               "onlyTranscodes=true&replace=true)";

    args["path"] = key;
    args["musicBitrate"] = std::to_string(bitrate);
    args["directPlay"] = std::string("0");
    args["session"] = session;
    args["X-Zuno-Session-Identifier"] = session;
    args["X-Zuno-Token"] = token;
    args["X-Zuno-Chunked"] = std::string("1");
    args["X-Zuno-Client-Profile-Extra"] = profile;
    if (settings)
        settings->playerInfo->setHeaders(args);

    transcoded = true;
    Logger::output(LogLevel::Info, "",
        "Media: Couldn't find item with supported codec and bitrate under %d, transcoding with %d channels "
        "and bitrate %d kbps.",
        bitrateThreshold, channels, bitrate);
    // The endpoint is a server path without a host. Opus decodes at 48000 Hz, whatever the rate of
    // the original.
    return std::make_shared<MediaPart>(Utils::AddArgsToUrl(kTranscodeStartPath, args), bitrate, "ogg", "opus",
        48000, channels, playingImmediately);
}

int MediaItem::startOffset() const
{
    return SaturatedSum(m_startOffset, m_displayOffset);
}

int MediaItem::endOffset() const
{
    // No end is tested before the display offset is added: -1 with an offset of 5000 stays 0 and
    // doesn't become 4999, while 60000 becomes 65000.
    return m_endOffset <= 0 ? 0 : SaturatedSum(m_endOffset, m_displayOffset);
}

void MediaItem::ComputeOverlap(const std::shared_ptr<MediaItem>& previous,
    const std::shared_ptr<MediaItem>& next, int& overlapDuration, int& rampInDuration)
{
    if (!previous || !next || previous->endRamp.empty() || next->startRamp.empty())
        return;
    const Ramp endRamp = ParseRamp(previous->endRamp);
    const Ramp startRamp = ParseRamp(next->startRamp);
    const float previousGain = std::isnan(previous->gain) ? 0.0f : previous->gain;
    const float nextGain = std::isnan(next->gain) ? 0.0f : next->gain;
    // The gain is taken off the target because playback adds it again: at a gain of 4 dB the ramp
    // is searched for -20, which then sounds at -16.
    const float endLength = ComputeTimeForLoudness(endRamp, kTargetLoudness - previousGain);
    const float startLength = ComputeTimeForLoudness(startRamp, kTargetLoudness - nextGain);
    const float total = endLength + startLength;
    Logger::output(LogLevel::Info, "",
        "RAMP: End ramp length: %.2f Start ramp length: %.2f Total overlap: %.2f.", endLength, startLength,
        total);
    // A sum that is not a number takes the cap.
    overlapDuration = ToMilliseconds(std::isnan(total) ? MAX_OVERLAP_SECONDS : total);
    rampInDuration = ToMilliseconds(std::isnan(startLength) ? 0.0f : startLength);
}
