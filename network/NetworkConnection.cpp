#include "network/NetworkConnection.h"

#include "core/Logger.h"
#include "core/Mutex.h"

#include <cctype>
#include <charconv>
#include <cstdint>
#include <vector>

namespace {

Mutex g_relayDomainMutex;
std::string g_relayDomain GUARDED_BY(g_relayDomainMutex) = NetworkConnection::kDefaultRelayDomain;
bool g_relayPatternsBuilt GUARDED_BY(g_relayDomainMutex) = false;

// The relay domain as it was at first use; fixed for the life of the process.
const std::string& PatternDomain()
{
    static const std::string domain = [] {
        LockGuard<Mutex> lock(g_relayDomainMutex);
        g_relayPatternsBuilt = true;
        return g_relayDomain;
    }();
    return domain;
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool IsHexDigit(char c)
{
    return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool IsAlnum(char c)
{
    return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool EqualsNoCase(char a, char b)
{
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
}

// Matches the text at `pos` ignoring case, and moves past it.
bool Literal(const std::string& text, size_t& pos, const std::string& literal)
{
    if (text.size() - pos < literal.size())
        return false;
    for (size_t i = 0; i < literal.size(); ++i) {
        if (!EqualsNoCase(text[pos + i], literal[i]))
            return false;
    }
    pos += literal.size();
    return true;
}

// One or more characters of a class (exactly `count` when count > 0).
template <typename Class>
bool Run(const std::string& text, size_t& pos, Class isMember, std::string& out, size_t count = 0)
{
    size_t end = pos;
    while (end < text.size() && isMember(text[end]) && (count == 0 || end - pos < count))
        ++end;
    if (end == pos || (count > 0 && end - pos != count))
        return false;
    out = text.substr(pos, end - pos);
    pos = end;
    return true;
}

// A relay host name: `groups` groups of one class joined by "-", ".", a label
// of letters and digits, "." and the relay domain, after "http://" or
// "https://", optionally followed by ":" and a port. Case is ignored; nothing
// is required after the match.
bool MatchRelayHost(const std::string& uri, int groups, bool hex, std::string& host,
    std::vector<std::string>& parts, std::string& port)
{
    size_t pos = 0;
    if (!Literal(uri, pos, "https://")) {
        pos = 0;
        if (!Literal(uri, pos, "http://"))
            return false;
    }
    const size_t hostStart = pos;
    parts.clear();
    for (int group = 0; group < groups; ++group) {
        std::string part;
        if (group > 0 && !Literal(uri, pos, "-"))
            return false;
        if (!(hex ? Run(uri, pos, IsHexDigit, part, 4) : Run(uri, pos, IsDigit, part)))
            return false;
        parts.push_back(part);
    }
    std::string label;
    if (!Literal(uri, pos, ".") || !Run(uri, pos, IsAlnum, label) || !Literal(uri, pos, ".")
        || !Literal(uri, pos, PatternDomain()))
        return false;
    host = uri.substr(hostStart, pos - hostStart);
    port.clear();
    size_t portPos = pos;
    if (Literal(uri, portPos, ":"))
        Run(uri, portPos, IsDigit, port);
    return true;
}

bool ParseInt(const std::string& text, int& value)
{
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

} // namespace

bool NetworkConnection::SetRelayDomain(const std::string& domain)
{
    LockGuard<Mutex> lock(g_relayDomainMutex);
    if (g_relayPatternsBuilt)
        return false;
    g_relayDomain = domain;
    return true;
}

std::string NetworkConnection::RelayDomain()
{
    LockGuard<Mutex> lock(g_relayDomainMutex);
    return g_relayDomain;
}

NetworkConnection::NetworkConnection(const std::string& uri, bool local, bool relay)
    : uri(uri)
    , local(local)
    , relay(relay)
{
    std::string host;
    std::string port;
    std::vector<std::string> groups;
    if (MatchRelayHost(uri, 4, false, host, groups, port)) {
        m_host = host;
        m_address = groups[0] + "." + groups[1] + "." + groups[2] + "." + groups[3];
        m_port = 32400;
        if (!port.empty() && !ParseInt(port, m_port)) {
            m_port = 0;
            Logger::output(LogLevel::Error, "", "Network Connection: Invalid URL: %s", uri);
            return;
        }
        uint32_t value = 0;
        for (const std::string& group : groups) {
            int part = 0;
            if (!ParseInt(group, part)) {
                Logger::output(LogLevel::Error, "", "Network Connection: Invalid URL: %s", uri);
                return;
            }
            value = (value << 8) | static_cast<uint32_t>(part);
        }
        m_isPrivate = (value >> 24) == 10u || (value >> 20) == 0xAC1u || (value >> 16) == 0xC0A8u;
        return;
    }
    if (MatchRelayHost(uri, 8, true, host, groups, port)) {
        m_host = host;
        m_address = groups[0];
        for (size_t i = 1; i < groups.size(); ++i)
            m_address += ":" + groups[i];
        if (!port.empty() && !ParseInt(port, m_port)) {
            m_port = 0;
            Logger::output(LogLevel::Error, "", "Network Connection: Invalid URL: %s", uri);
        }
    }
}
