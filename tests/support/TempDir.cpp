/*
 * Creates the folder with mkdtemp, which replaces the X's of the pattern in place, and ignores a
 * failed removal in the destructor.
 */
#include "tests/support/TempDir.h"

#include <cstdlib>
#include <system_error>

TempDir::TempDir(const std::string& prefix, const std::filesystem::path& parent)
{
    std::string pattern = (parent / (prefix + "-XXXXXX")).string();
    if (mkdtemp(pattern.data()) != nullptr)
        m_path = pattern;
}

TempDir::~TempDir()
{
    if (m_path.empty())
        return;
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}
