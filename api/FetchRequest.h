#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class NetworkRequestContext;

// The host's fetch JSON, read into plain values before anything is done
// with them.
struct FetchRequest {
    static constexpr int kDefaultTimeoutMs = 30000;

    // The request a fetch JSON text describes; none when the text does not
    // parse. Members of other types take their defaults; a top level that is
    // not an object gives a request of defaults.
    static std::optional<FetchRequest> Parse(const char* json);

    // The transfer, configured and ready to be queued.
    std::shared_ptr<NetworkRequestContext> makeContext() const;

    int id = 0;
    std::string verb;
    std::string uri;
    std::vector<std::pair<std::string, std::string>> headers; // in sending order
    int64_t offset = 0; // the host gives 0 or more
    std::string data;
    int timeoutMs = kDefaultTimeoutMs;
    std::string dataFile;
    std::optional<std::string> file; // a download to this path
    std::optional<bool> progress;
    std::optional<bool> eventSource;
    std::optional<std::string> responseType;
};
