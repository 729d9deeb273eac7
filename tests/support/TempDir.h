#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

// A fresh folder, removed with its content; path() is empty when it could
// not be made. By default under the system's temporary folder.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "tavrin-core",
        const std::filesystem::path& parent = std::filesystem::temp_directory_path())
    {
        // Built with snprintf: g++ 12 at -O3 warns falsely (-Wrestrict) on
        // the string concatenation wherever this is inlined.
        char pattern[4096];
        const int length
            = std::snprintf(pattern, sizeof(pattern), "%s/%s-XXXXXX", parent.c_str(), prefix.c_str());
        if (length > 0 && size_t(length) < sizeof(pattern) && mkdtemp(pattern) != nullptr) {
            m_path = pattern;
        }
    }
    ~TempDir()
    {
        if (m_path.empty())
            return;
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return m_path; }
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};
