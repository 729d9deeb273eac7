/*
 * Captures a log line with its raw clock values, and turns these into text only when the time or
 * its length is first asked for, keeping the result for later calls.
 */
#include "core/LogItem.h"

#include "core/Utils.h"

#include <cstdio>
#include <ctime>

LogItem::LogItem(LogLevel level, uint64_t threadId, const char* tag, const std::string& message)
    : m_level(level)
    , m_threadId(threadId)
    , m_tag(tag != nullptr ? tag : "")
    , m_message(message)
{
    Utils::GetMilliTime(m_seconds, m_millis);
}

const char* LogItem::getTime()
{
    if (m_time[0] == '\0') {
        const time_t seconds = static_cast<time_t>(m_seconds);
        struct tm local = {};
        localtime_r(&seconds, &local);
        const size_t length = std::strftime(m_time, sizeof(m_time), "%b %d, %Y %H:%M:%S", &local);
        const int millis = std::snprintf(m_time + length, sizeof(m_time) - length, ".%03d", m_millis);
        // snprintf returns the length it wanted, not what it stored, so the size is capped: 21
        // date characters leave room for 10, and ".123" makes 25.
        const size_t room = sizeof(m_time) - length - 1;
        m_timeSize = length + (millis < 0 ? 0 : std::min(static_cast<size_t>(millis), room));
    }
    return m_time;
}

size_t LogItem::getTimeSize()
{
    getTime();
    return m_timeSize;
}
