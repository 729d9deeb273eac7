#pragma once

#include "player/PlayerState.h"

#include <memory>
#include <string>
#include <vector>

struct AudioDevice;

// The state JSON: fourteen keys, always all present, in a fixed order;
// "buffered" rounded to a whole percent (halves away from zero).
std::string StateJson(const PlayerState& values);

// What the host gets when the state cannot be read at all.
extern const char* const kStoppedStateJson;

// The identifiers of the current and the next item, as a JSON array.
std::string QueueJson(const std::vector<std::string>& identifiers);

// The device list JSON, one object per device in the given order.
std::string DeviceListJson(const std::vector<std::shared_ptr<AudioDevice>>& devices);
