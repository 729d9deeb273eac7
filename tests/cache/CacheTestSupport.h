#pragma once

#include "cache/DiskCacheManager.h"
#include "core/Settings.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

// Gives every test a cache folder of its own (through XDG_CACHE_HOME) and
// fresh settings on the cache manager.
class CacheFolderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(m_temp.path().empty());
        // Assigned from the characters: taking the string itself (a copy or a
        // reference) makes g++ 12 at -O3 report a false overlap (-Wrestrict)
        // in the "text" + std::string concatenations of tests built on this
        // fixture.
        m_root = m_temp.path().c_str();
        setenv("XDG_CACHE_HOME", m_root.c_str(), 1);
        m_settings = std::make_shared<Settings>();
        DiskCacheManager::Get().setSettings(m_settings);
        DiskCacheManager::Get().setOfflinePaths({});
    }

    std::string cacheFolder() { return DiskCacheManager::Get().getCachePath(); }
    std::string entryPath(const std::string& key) { return cacheFolder() + "/" + key; }

    TempDir m_temp {"tavrin-cache-test", "/tmp"};
    std::string m_root;
    std::shared_ptr<Settings> m_settings;
};
