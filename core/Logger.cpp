#include "core/Logger.h"

#include "core/FileLogger.h"

#include <csignal>
#include <cstring>
#include <mutex>

namespace {

Logger* g_logger = nullptr;
std::once_flag g_loggerOnce;

constexpr const char kZunoPrefix[] = "X-Zuno-";
constexpr size_t kZunoPrefixLength = sizeof(kZunoPrefix) - 1;

bool StartsWith(const std::string& text, size_t pos, const char* word, size_t length)
{
    return text.size() - pos >= length && std::memcmp(text.data() + pos, word, length) == 0;
}

// Length of a redactable key ("token", "Token", "password", or "X-Zuno-"
// followed by "token" or "Token") starting at pos, or 0.
size_t KeyLengthAt(const std::string& text, size_t pos)
{
    size_t start = pos;
    if (StartsWith(text, start, kZunoPrefix, kZunoPrefixLength)) {
        const size_t after = start + kZunoPrefixLength;
        if (after < text.size() && (text[after] == 't' || text[after] == 'T')
            && StartsWith(text, after + 1, "oken", 4)) {
            return kZunoPrefixLength + 5;
        }
    }
    if ((text[start] == 't' || text[start] == 'T') && StartsWith(text, start + 1, "oken", 4)) {
        return 5;
    }
    if (StartsWith(text, start, "password", 8)) {
        return 8;
    }
    return 0;
}

} // namespace

Logger::Logger()
{
    // Writes to closed sockets and pipes must fail with EPIPE rather than end
    // the process: the local HTTP server and every transfer rely on it.
    struct sigaction action;
    std::memset(&action, 0, sizeof(action));
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGPIPE, &action, nullptr);
}

void Logger::CreateSingletonStatic()
{
    // Never destroyed: threads still logging at process exit must find it alive.
    g_logger = new Logger();
}

Logger& Logger::Get()
{
    std::call_once(g_loggerOnce, &Logger::CreateSingletonStatic);
    return *g_logger;
}

std::shared_ptr<Logger> Logger::GetShared()
{
    return std::shared_ptr<Logger>(&Get(), [](Logger*) {});
}

std::string Logger::Unformatted(const char* format, const char* reason) noexcept
{
    try {
        std::string text(kUnformattedMarker);
        text += reason;
        text += "] ";
        text += format;
        return text;
    } catch (const std::exception&) {
        return {};
    }
}

void Logger::outputMessage(LogLevel level, const char* tag, const std::string& text)
{
    if (const LogCallback callback = m_callback.load()) {
        callback(level, text);
    }
    if (FileLogger* fileLogger = m_fileLoggerRaw.load(std::memory_order_acquire)) {
        fileLogger->log(level, tag, text);
    }
}

void Logger::setCallback(LogCallback callback)
{
    m_callback.store(callback);
}

void Logger::initializeFileLogging(const std::string& basePath)
{
    if (basePath.empty()) {
        return;
    }
    LockGuard<RecursiveMutex> lock(m_mutex);
    if (m_fileLogger) {
        return;
    }
    try {
        m_fileLogger = std::make_shared<FileLogger>(basePath);
    } catch (const std::exception& error) {
        // No thread could be started: file logging stays off, a later call may try again.
        output(LogLevel::Error, "", "Logger: Cannot start file logging: %s", error.what());
        return;
    }
    m_fileLoggerRaw.store(m_fileLogger.get(), std::memory_order_release);
}

std::shared_ptr<FileLogger> Logger::fileLogger()
{
    LockGuard<RecursiveMutex> lock(m_mutex);
    return m_fileLogger;
}

const char* Logger::ToString(LogLevel level)
{
    switch (level) {
    case LogLevel::Error:
        return "ERROR";
    case LogLevel::Warning:
        return "WARNING";
    case LogLevel::Info:
        return "INFO";
    case LogLevel::Debug:
        return "DEBUG";
    }
    return "?";
}

// A single left-to-right pass: at each position a key, then "=" or "%3D",
// then one or more bytes up to the next ")" or "&" or the end. The scan resumes
// after each replaced value, so the cost stays linear in the message length
// whatever the message holds.
std::string Logger::FilterMessage(const std::string& message)
{
    std::string out;
    out.reserve(message.size());
    size_t copiedUpTo = 0;
    size_t pos = 0;
    while (pos < message.size()) {
        const size_t keyLength = KeyLengthAt(message, pos);
        if (keyLength == 0) {
            ++pos;
            continue;
        }
        size_t valueStart = pos + keyLength;
        if (valueStart < message.size() && message[valueStart] == '=') {
            valueStart += 1;
        } else if (StartsWith(message, valueStart, "%3D", 3)) {
            valueStart += 3;
        } else {
            ++pos;
            continue;
        }
        size_t valueEnd = valueStart;
        while (valueEnd < message.size() && message[valueEnd] != ')' && message[valueEnd] != '&') {
            ++valueEnd;
        }
        if (valueEnd == valueStart) {
            ++pos;
            continue;
        }
        out.append(message, copiedUpTo, pos - copiedUpTo);
        out.append(message, pos, keyLength);
        out.append("=<token>");
        copiedUpTo = valueEnd;
        pos = valueEnd;
    }
    out.append(message, copiedUpTo, std::string::npos);
    return out;
}
