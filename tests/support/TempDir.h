#pragma once

#include <filesystem>
#include <string>

// A fresh folder, removed with its content; path() is empty when it could
// not be made. By default under the system's temporary folder.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "tavrin-core",
        const std::filesystem::path& parent = std::filesystem::temp_directory_path());
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return m_path; }
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};
