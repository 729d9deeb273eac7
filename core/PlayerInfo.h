#pragma once

#include "core/Mutex.h"

#include <map>
#include <string>

// The client identity the host gives once. All but the user name go to the
// media server as X-Zuno-* query arguments. Every accessor takes the lock.
class PlayerInfo {
public:
    void username(const std::string& value);
    void clientIdentifier(const std::string& value);
    void platform(const std::string& value);
    void platformVersion(const std::string& value);
    void product(const std::string& value);
    void version(const std::string& value);
    void device(const std::string& value);
    void deviceName(const std::string& value);

    std::string clientIdentifier() const;

    // Sets the seven X-Zuno-* entries (empty values included) from one
    // consistent identity, replacing entries of the same keys.
    void setHeaders(std::map<std::string, std::string>& args) const;

private:
    mutable Mutex m_mutex;
    std::string m_username GUARDED_BY(m_mutex);
    std::string m_clientIdentifier GUARDED_BY(m_mutex);
    std::string m_platform GUARDED_BY(m_mutex);
    std::string m_platformVersion GUARDED_BY(m_mutex);
    std::string m_product GUARDED_BY(m_mutex);
    std::string m_version GUARDED_BY(m_mutex);
    std::string m_device GUARDED_BY(m_mutex);
    std::string m_deviceName GUARDED_BY(m_mutex);
};
