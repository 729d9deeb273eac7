#pragma once

#include <rapidjson/document.h>

#include <memory>
#include <vector>

class MediaItem;
class NetworkConnection;

// The ways to reach a server, from a connections JSON array (elements in
// order; a non-object element gives a connection of defaults). Empty when the
// value is not an array.
std::vector<std::shared_ptr<NetworkConnection>> ReadConnections(const rapidjson::Value& array);

// One item JSON (any value: what is missing or of another type takes its
// default) as the media model's item, with its source, connections and parts.
// paused is the item's "paused" wish, which is not kept in the item.
std::shared_ptr<MediaItem> ReadMediaItem(const rapidjson::Value& object, bool& paused);
