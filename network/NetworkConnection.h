#pragma once

#include <string>

// One way to reach a media server (local network, direct, or through the
// relay). Immutable after construction and shared freely between threads.
//
// When the URI's host is a relay name that carries the server's address in its
// first label ("a-b-c-d.<label>.<relay domain>" or eight groups of four hex
// digits for IPv6), the constructor decodes host, address and port, so that
// transfers can be pinned to that address instead of resolving the name.
class NetworkConnection {
public:
    // Never fails; a URI that is no relay host name keeps the decoded fields empty.
    NetworkConnection(const std::string& uri, bool local, bool relay);

    // The suffix under which the media service hands out relay host names.
    // The relay patterns are built from it once, on first use (the first
    // connection made), so a host or a test sets it before that; later calls
    // are ignored and return false.
    static bool SetRelayDomain(const std::string& domain);
    static std::string RelayDomain();
    static constexpr const char* kDefaultRelayDomain = "relay.tavrin.invalid";

    std::string host() const { return m_host; }
    std::string address() const { return m_address; }
    int port() const { return m_port; }
    bool isPrivate() const { return m_isPrivate; }

    const std::string uri;
    const bool local;
    const bool relay;

private:
    std::string m_host; // the relay host name decoded from uri
    std::string m_address; // the IPv4 or IPv6 address carried by the host name
    int m_port = 0; // 32400 for an IPv4 relay name without a port
    bool m_isPrivate = false;
};
