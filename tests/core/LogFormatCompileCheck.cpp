// Compiled (syntax only) by the LogFormatCompile tests, once per case: the
// control case must compile, every other one must be stopped by the format
// check of Logger::output.
#include "core/Logger.h"

#include <string>

void LogOneLine()
{
#if LOG_FORMAT_CASE == 0
    Logger::output(LogLevel::Error, "", "device %d (error: %d) %s", 1, 23, std::string("text"));
#elif LOG_FORMAT_CASE == 1
    Logger::output(LogLevel::Error, "", "device %d (error: %s)", 1, 23);
#elif LOG_FORMAT_CASE == 2
    Logger::output(LogLevel::Error, "", "device %d (error: %d)", 1);
#elif LOG_FORMAT_CASE == 3
    Logger::output(LogLevel::Error, "", "device %d", 1, 23);
#elif LOG_FORMAT_CASE == 4
    const char* format = "device %d";
    Logger::output(LogLevel::Error, "", format, 1);
#endif
}
