#pragma once

#include "network/NetworkConnection.h"

#include <memory>
#include <string>
#include <vector>

// The media server or provider an item comes from, with the ways to reach it.
// A plain value holder, held by shared pointers.
class MediaSource {
public:
    MediaSource(const std::string& source, const std::string& token, const std::string& sourceVersion,
        const std::vector<std::shared_ptr<NetworkConnection>>& connections);

    // A provider has no server version.
    bool isProvider() const;
    bool isPodcastProvider() const;
    // The first connection is on the local network.
    bool local() const;

    std::string source; // "scheme://host/..."; its host part enters the item uuid
    std::string token; // sent only to the server, as "X-Zuno-Token"
    std::string sourceVersion;
    std::vector<std::shared_ptr<NetworkConnection>> connections; // in order of preference
};
