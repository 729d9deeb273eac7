#pragma once

#include "cache/DiskCacheManager.h"
#include "core/Settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>

// Gives every test a cache folder of its own (through XDG_CACHE_HOME) and
// fresh settings on the cache manager.
class CacheFolderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/tavrin-cache-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_root = pattern;
        setenv("XDG_CACHE_HOME", m_root.c_str(), 1);
        m_settings = std::make_shared<Settings>();
        DiskCacheManager::Get().setSettings(m_settings);
        DiskCacheManager::Get().setOfflinePaths({});
    }

    void TearDown() override
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_root, ignored);
    }

    std::string cacheFolder() { return DiskCacheManager::Get().getCachePath(); }
    std::string entryPath(const std::string& key) { return cacheFolder() + "/" + key; }

    std::string m_root;
    std::shared_ptr<Settings> m_settings;
};
