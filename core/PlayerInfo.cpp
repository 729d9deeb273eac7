/*
 * Setters each replace one string under the shared mutex, and setHeaders later copies the stored
 * strings into a caller's argument map. Each setter locks separately, so a setHeaders call that
 * lands between two setters sees the first new value beside the older second one.
 */
#include "core/PlayerInfo.h"

void PlayerInfo::username(const std::string& value)
{
    LockGuard<Mutex> lock(m_mutex);
    m_username = value;
}

void PlayerInfo::clientIdentifier(const std::string& value)
{
    LockGuard<Mutex> lock(m_mutex);
    m_clientIdentifier = value;
}

void PlayerInfo::platform(const std::string& value)
{
    LockGuard<Mutex> lock(m_mutex);
    m_platform = value;
}

void PlayerInfo::platformVersion(const std::string& value)
{
    LockGuard<Mutex> lock(m_mutex);
    m_platformVersion = value;
}

void PlayerInfo::product(const std::string& value)
{
    LockGuard<Mutex> lock(m_mutex);
    m_product = value;
}

void PlayerInfo::version(const std::string& value)
{
    LockGuard<Mutex> lock(m_mutex);
    m_version = value;
}

void PlayerInfo::device(const std::string& value)
{
    LockGuard<Mutex> lock(m_mutex);
    m_device = value;
}

void PlayerInfo::deviceName(const std::string& value)
{
    LockGuard<Mutex> lock(m_mutex);
    m_deviceName = value;
}

std::string PlayerInfo::clientIdentifier() const
{
    // The returned copy is built before the guard unlocks, so a concurrent setter cannot change
    // the string midway.
    LockGuard<Mutex> lock(m_mutex);
    return m_clientIdentifier;
}

void PlayerInfo::setHeaders(std::map<std::string, std::string>& args) const
{
    // One lock spans all seven copies. Read the fields directly here: calling clientIdentifier()
    // would lock the non-recursive mutex twice on this thread. The lock does not protect args,
    // which stays the caller's to guard.
    LockGuard<Mutex> lock(m_mutex);
    args["X-Zuno-Client-Identifier"] = m_clientIdentifier;
    args["X-Zuno-Platform"] = m_platform;
    args["X-Zuno-Platform-Version"] = m_platformVersion;
    args["X-Zuno-Product"] = m_product;
    args["X-Zuno-Version"] = m_version;
    args["X-Zuno-Device"] = m_device;
    args["X-Zuno-Device-Name"] = m_deviceName;
}
