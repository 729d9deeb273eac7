#pragma once

#include "core/LogLevel.h"

#include <cstddef>
#include <cstdint>
#include <string>

// One line queued for the log file. The time is taken when the line is
// logged and formatted later, on the logger thread.
class LogItem {
public:
    LogItem(LogLevel level, uint64_t threadId, const char* tag, const std::string& message);

    // The local creation time as "Dec 18, 2026 01:07:24.123", formatted on first use.
    const char* getTime();
    size_t getTimeSize();

    LogLevel m_level;
    uint64_t m_threadId;
    std::string m_tag;
    std::string m_message;
    char m_time[32] = {};
    size_t m_timeSize = 0;
    long m_seconds = 0;
    int m_millis = 0;
};
