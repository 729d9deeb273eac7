#pragma once

#include "tests/support/LogCapture.h"
#include "tests/support/NoSoundCapture.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

// Keeps the process away from any sound server, so device 0 is the only one.
inline void UseNoSoundServer()
{
    setenv("PULSE_SERVER", "unix:/nonexistent/tavrin-test-pulse.sock", 1);
}
