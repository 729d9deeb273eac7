#pragma once

#include "tests/support/LogCapture.h"
#include "tests/support/NoSoundCapture.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

// Keeps the process away from any sound server, so device 0 is the only one.
inline void UseNoSoundServer()
{
    setenv("PULSE_SERVER", "unix:/nonexistent/tavrin-test-pulse.sock", 1);
}

// A player test: the process is kept away from any sound server and the
// engine's cache folder is a fresh one of its own. Each case runs in its own
// process, so each one constructs the player anew.
class PlayerProcessTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        UseNoSoundServer();
        m_cache = m_folder.path();
        ASSERT_FALSE(m_cache.empty());
        setenv("XDG_CACHE_HOME", m_cache.c_str(), 1);
    }

    ScopedLogCapture m_log;
    TempDir m_folder {"tavrin-player"};
    std::filesystem::path m_cache;
};
