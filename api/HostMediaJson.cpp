/*
 * Turns JSON values already parsed from the host into the media model's objects. ReadMediaItem
 * works from the inside out: the connections go into the source, then the source and the parts go
 * into the item, whose remaining fields are filled in afterwards. Nothing here reports an error,
 * since a value of the wrong shape ends as an empty list or a default. No state is kept between
 * calls.
 */
#include "api/HostMediaJson.h"

#include "api/HostApiJson.h"
#include "media/MediaItem.h"
#include "media/MediaPart.h"
#include "media/MediaSource.h"
#include "network/NetworkConnection.h"

#include <algorithm>
#include <limits>
#include <string>

namespace {

// Gains below this mean "no gain".
constexpr float kNoGainBelow = -1000.0f;

// The result points into the caller's JSON document, so it is valid only while that document lives
// unchanged. Null covers a missing member and one that is not an array.
const rapidjson::Value* ArrayMember(const rapidjson::Value& object, const char* key)
{
    // RapidJSON's FindMember may be asked only of an object and asserts on any other value.
    if (!object.IsObject()) {
        return nullptr;
    }
    const auto member = object.FindMember(key);
    return member != object.MemberEnd() && member->value.IsArray() ? &member->value : nullptr;
}

std::vector<std::shared_ptr<MediaPart>> ReadParts(const rapidjson::Value& object)
{
    std::vector<std::shared_ptr<MediaPart>> parts;
    const rapidjson::Value* array = ArrayMember(object, "parts");
    if (array == nullptr) {
        return parts;
    }
    parts.reserve(array->Size());
    // Array order is the order of preference, so parts are appended as they come and none is
    // dropped, even one without an endpoint.
    for (const auto& part : array->GetArray()) {
        parts.push_back(std::make_shared<MediaPart>(get_string(part, "endpoint", ""),
            get_int(part, "bitrate", 0), get_string(part, "container", ""), get_string(part, "codec", ""),
            get_int(part, "sampleRate", 0), get_int(part, "channels", 0), false));
    }
    return parts;
}

// The gain in dB as the item holds it: a 32-bit float, NaN for "no gain".
float ReadGain(const rapidjson::Value& object)
{
    // Narrowing a double beyond the float range is undefined, so such a gain
    // is held at the range's end first (a huge negative one still means none).
    constexpr double kFloatMax = std::numeric_limits<float>::max();
    const double value = std::clamp(get_double(object, "gain", 0.0), -kFloatMax, kFloatMax);
    const auto gain = static_cast<float>(value);
    // For example, -1e300 is first held at the lowest float and then becomes NaN, while -1000.0
    // itself stays a gain. A missing gain is 0 dB, which differs from none.
    return gain < kNoGainBelow ? std::numeric_limits<float>::quiet_NaN() : gain;
}

} // namespace

std::vector<std::shared_ptr<NetworkConnection>> ReadConnections(const rapidjson::Value& array)
{
    std::vector<std::shared_ptr<NetworkConnection>> connections;
    if (!array.IsArray()) {
        return connections;
    }
    connections.reserve(array.Size());
    for (const auto& connection : array.GetArray()) {
        connections.push_back(std::make_shared<NetworkConnection>(get_string(connection, "uri", ""),
            get_bool(connection, "local", false), get_bool(connection, "relay", false)));
    }
    return connections;
}

std::shared_ptr<MediaItem> ReadMediaItem(const rapidjson::Value& object, bool& paused)
{
    const rapidjson::Value* connections = ArrayMember(object, "connections");
    auto source = std::make_shared<MediaSource>(get_string(object, "source", ""),
        get_string(object, "token", ""), get_string(object, "sourceVersion", ""),
        connections ? ReadConnections(*connections) : std::vector<std::shared_ptr<NetworkConnection>>());
    // A missing endOffset must become -1, which means none; 0 would be a real position.
    auto item = std::make_shared<MediaItem>(source, ReadParts(object), get_string(object, "identifier", ""),
        get_string(object, "key", ""), get_string(object, "ratingKey", ""), get_int(object, "startOffset", 0),
        get_int(object, "endOffset", -1), get_int(object, "displayOffset", 0));
    item->gain = ReadGain(object);
    item->duration = get_int(object, "duration", 0);
    item->startRamp = get_string(object, "startRamp", "");
    item->endRamp = get_string(object, "endRamp", "");
    item->longFormAudio = get_bool(object, "longFormAudio", false);
    paused = get_bool(object, "paused", false);
    return item;
}
