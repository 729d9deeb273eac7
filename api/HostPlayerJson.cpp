/*
 * Builds the JSON texts the host receives for the player's state, its queue and the output
 * devices. Each function fills a HostJsonWriter of its own from front to back and returns the
 * finished text, so the order of the calls is the order of the keys. Every key must be followed by
 * exactly one value, and every start of an object or array needs its end, or the text is
 * malformed.
 */
#include "api/HostPlayerJson.h"

#include "api/HostApiJson.h"
#include "player/AudioDevice.h"

#include <cmath>
#include <cstring>

// Written by hand with the keys and order of StateJson, so a key added, renamed or moved there
// must be changed here too. Being a literal, it needs no writer and no allocation when it is
// handed out.
const char* const kStoppedStateJson
    = "{\"state\":\"stopped\",\"time\":-1.0,\"duration\":0.0,\"volume\":0.0,\"identifier\":\"\",\"buffered\":"
      "0.0,"
      "\"rate\":0.0,\"dynamicBoost\":false,\"silenceCompression\":false,\"container\":\"\",\"codec\":\"\","
      "\"bitrate\":0,\"transcoding\":false,\"looping\":false}";

std::string StateJson(const PlayerState& values)
{
    HostJsonWriter json;
    json.writer.StartObject();
    json.key("state");
    json.string(values.state);
    json.key("time");
    json.number(values.time);
    json.key("duration");
    json.number(values.duration);
    json.key("volume");
    json.number(values.volume);
    json.key("identifier");
    json.string(values.identifier);
    json.key("buffered");
    // Rounding leaves a double, so 42.5 is written as 43.0 and not as the integer 43.
    json.number(std::round(values.buffered));
    json.key("rate");
    json.number(values.rate);
    json.key("dynamicBoost");
    json.writer.Bool(values.dynamicBoost);
    json.key("silenceCompression");
    json.writer.Bool(values.silenceCompression);
    json.key("container");
    json.string(values.container);
    json.key("codec");
    json.string(values.codec);
    json.key("bitrate");
    json.writer.Int(values.bitrate);
    json.key("transcoding");
    json.writer.Bool(values.transcoding);
    json.key("looping");
    json.writer.Bool(values.looping);
    json.writer.EndObject();
    return json.text();
}

std::string QueueJson(const std::vector<std::string>& identifiers)
{
    HostJsonWriter json;
    json.writer.StartArray();
    for (const auto& identifier : identifiers) {
        json.string(identifier);
    }
    json.writer.EndArray();
    return json.text();
}

namespace {

// Shared by the "formats" elements and "activeFormat", which keeps both in the same shape. The
// caller must have written the key or opened the array first.
void WriteFormat(HostJsonWriter& json, const AudioDeviceFormat& format)
{
    json.writer.StartObject();
    json.key("sampleRate");
    json.writer.Int(format.sampleRate);
    json.key("bitDepth");
    json.writer.Int(format.bitDepth);
    json.key("channels");
    json.writer.Int(format.channels);
    json.writer.EndObject();
}

} // namespace

std::string DeviceListJson(const std::vector<std::shared_ptr<AudioDevice>>& devices)
{
    HostJsonWriter json;
    json.writer.StartArray();
    for (const auto& device : devices) {
        // A null entry is left out entirely, so the JSON array can be shorter than the vector and
        // positions in the two need not match.
        if (!device) {
            continue;
        }
        json.writer.StartObject();
        json.key("uuid");
        json.string(device->uuid);
        json.key("name");
        json.string(device->name);
        json.key("enabled");
        json.writer.Bool(device->enabled);
        json.key("defaulted");
        json.writer.Bool(device->defaulted);
        json.key("flags");
        json.writer.Uint(device->flags);
        // Only a zero byte shortens the code: "usb " keeps its trailing space, and anything after
        // the fourth byte is cut off.
        json.key("transport");
        // A four-character code that ends at its first zero byte (no code: "").
        json.string(std::string(device->transport.c_str(), strnlen(device->transport.c_str(), 4)));
        json.key("formats");
        json.writer.StartArray();
        for (const auto& format : device->formats) {
            WriteFormat(json, format);
        }
        json.writer.EndArray();
        json.key("activeFormat");
        WriteFormat(json, device->activeFormat);
        json.writer.EndObject();
    }
    json.writer.EndArray();
    return json.text();
}
