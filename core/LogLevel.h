#pragma once

#include <cstdint>

// Severity of a log line. The value crosses the host callback as a 32-bit
// integer, so the numbers are fixed; nothing is ever filtered by level.
enum class LogLevel : int32_t {
    Error = 0,
    Warning = 1,
    Info = 2,
    Debug = 3,
};
