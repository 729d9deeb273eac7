#pragma once

#include <memory>
#include <string>
#include <vector>

struct AudioDevice;

// One state snapshot as the player reports it.
struct StateValues {
    std::string identifier;
    std::string state;
    double time = 0.0;
    double duration = 0.0;
    double volume = 0.0;
    double buffered = 0.0;
    double rate = 0.0;
    bool dynamicBoost = false;
    bool silenceCompression = false;
    bool transcoding = false;
    std::string container;
    std::string codec;
    int bitrate = 0;
    bool looping = false;
};

// The state JSON: fourteen keys, always all present, in a fixed order;
// "buffered" rounded to a whole percent (halves away from zero).
std::string StateJson(const StateValues& values);

// What the host gets when the state cannot be read at all.
extern const char* const kStoppedStateJson;

// The identifiers of the current and the next item, as a JSON array.
std::string QueueJson(const std::vector<std::string>& identifiers);

// The device list JSON, one object per device in the given order.
std::string DeviceListJson(const std::vector<std::shared_ptr<AudioDevice>>& devices);
