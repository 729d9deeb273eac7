#pragma once

#include <string>
#include <utility>
#include <vector>

// What the server read from one client request, in plain types so that the
// code answering it needs no HTTP library. Filled on the server thread before
// the request is handed on and never changed afterwards.
struct HttpRequest {
    // Lower case: "get", "post", "put", "delete", "options".
    std::string method;
    // The request target up to, not including, the first "?"; not decoded.
    std::string url;
    // What follows the first "?" of the target; empty without one; not decoded.
    std::string query;
    // Every header in arrival order, names in lower case, values as sent.
    std::vector<std::pair<std::string, std::string>> headers;
    // The peer address in binary form: 4 bytes for IPv4, 16 for IPv6.
    std::string remoteAddress;
};
