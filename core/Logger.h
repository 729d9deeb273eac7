#pragma once

#include "core/LogFormat.h"
#include "core/LogLevel.h"
#include "core/Mutex.h"

#include <fmt/printf.h>

#include <atomic>
#include <exception>
#include <memory>
#include <string>

class FileLogger;

// The host's log sink. The message reference is valid only during the call.
using LogCallback = void (*)(LogLevel level, const std::string& message);

// The process-wide logger: every line goes, unredacted, to the host's sink on
// the calling thread and, once file logging is on, to the FileLogger, which
// redacts and writes it on its own thread.
class Logger {
public:
    // The process-wide instance, made on first use and never destroyed.
    static Logger& Get();
    // The same instance as a shared pointer (its deleter does nothing).
    static std::shared_ptr<Logger> GetShared();

    // Formats printf-style and hands the line to both sinks. The format is
    // checked against the argument types when the call is compiled; a line that
    // still cannot be formatted (a "*" width out of range, no memory) goes out
    // as its raw format text behind kUnformattedMarker rather than being lost.
    // Engine code passes an empty tag.
    template <typename... Args>
    static void output(
        LogLevel level, const char* tag, LogFormat<std::type_identity_t<Args>...> format, const Args&... args)
    {
        std::string text;
        try {
            text = fmt::sprintf(format.text(), args...);
        } catch (const std::exception& error) {
            text = Unformatted(format.text(), error.what());
            if (text.empty()) {
                return;
            }
        }
        try {
            Get().outputMessage(level, tag, text);
        } catch (const std::exception&) {
            // A log call never fails its caller.
        }
    }

    // Starts a line whose format could not be applied to its arguments.
    static constexpr const char kUnformattedMarker[] = "[unformatted: ";

    // Passes a formatted line to the host sink, then to the file logger.
    void outputMessage(LogLevel level, const char* tag, const std::string& text);

    // Stores the host sink; null switches it off. Safe against concurrent logging.
    void setCallback(LogCallback callback);

    // The first call with a non-empty base path (a path without extension)
    // switches file logging on for the life of the process; later calls and
    // empty paths change nothing.
    void initializeFileLogging(const std::string& basePath);

    // The file logger, or null while file logging is off.
    std::shared_ptr<FileLogger> fileLogger();

    // "ERROR", "WARNING", "INFO", "DEBUG", or "?" for any other value.
    static const char* ToString(LogLevel level);

    // The copy of a line that may be written to a file: every value of a
    // token or password key is replaced by "<token>".
    static std::string FilterMessage(const std::string& message);

private:
    Logger();
    // kUnformattedMarker, the reason, "] " and the format text; empty when even
    // that cannot be built.
    static std::string Unformatted(const char* format, const char* reason) noexcept;
    static void CreateSingletonStatic();

    std::atomic<LogCallback> m_callback {nullptr};
    // Owned here; m_fileLoggerRaw publishes it to logging threads without a lock.
    std::shared_ptr<FileLogger> m_fileLogger GUARDED_BY(m_mutex);
    std::atomic<FileLogger*> m_fileLoggerRaw {nullptr};
    RecursiveMutex m_mutex;
};
