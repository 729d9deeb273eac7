#pragma once

#include "core/LogItem.h"
#include "core/LogLevel.h"
#include "core/Mutex.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <thread>

// Writes log lines to a rotating set of files (base.log, then base.1.log to
// base.5.log, 1 the most recent) on its own "Logger Thread". Made once by the
// Logger and never destroyed; the thread runs until the process ends.
class FileLogger {
public:
    static constexpr uint64_t kMaxFileSize = 5242880;
    static constexpr size_t kKeptFiles = 5;

    // Starts the logger thread, which begins with a rotation. When the current
    // file cannot be opened, lines are dropped and opening is tried again at
    // most once per reopenInterval.
    explicit FileLogger(const std::string& basePath,
        std::chrono::milliseconds reopenInterval = std::chrono::milliseconds(1000));
    FileLogger(const FileLogger&) = delete;
    FileLogger& operator=(const FileLogger&) = delete;

    // Queues one line (any thread); on the logger thread itself it is written at once.
    void log(LogLevel level, const char* tag, const std::string& text);
    void submitItem(const std::shared_ptr<LogItem>& item);

    // base path + ".log" for 0, base path + ".n.log" for 1 to 5.
    std::string getLogPath(size_t n) const;

    // For tests: waits until every line queued so far has been handled by the
    // logger thread (written or dropped). False when the wait timed out.
    bool waitUntilIdle(std::chrono::milliseconds timeout);

private:
    void enqueue(const std::shared_ptr<LogItem>& item);
    void dequeueAndLog();
    void logItem(const std::shared_ptr<LogItem>& item);
    void rotate();
    void rotateLogs();
    void reopenIfDue();
    void outputWorker();

    const std::string m_basePath;
    // m_file, m_bytesWritten and m_lastOpenAttempt belong to the logger thread alone.
    FILE* m_file = nullptr;
    std::thread* m_thread = nullptr; // never joined: it runs until the process ends
    Mutex m_queueMutex;
    ConditionVariable m_queueCondition;
    std::deque<std::shared_ptr<LogItem>> m_queue GUARDED_BY(m_queueMutex);
    uint64_t m_queued GUARDED_BY(m_queueMutex) = 0;
    uint64_t m_handled GUARDED_BY(m_queueMutex) = 0;
    ConditionVariable m_idleCondition;
    uint64_t m_bytesWritten = 0;
    const uint64_t m_maxFileSize = kMaxFileSize;
    const std::chrono::milliseconds m_reopenInterval;
    std::chrono::steady_clock::time_point m_lastOpenAttempt;
};
