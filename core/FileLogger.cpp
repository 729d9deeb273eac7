#include "core/FileLogger.h"

#include "core/FileUtils.h"
#include "core/Logger.h"
#include "core/ThreadUtils.h"
#include "core/Utils.h"

#include <fmt/format.h>
#include <fmt/printf.h>

#include <cstdio>
#include <new>

namespace {
// Set on a logger thread to its FileLogger, so lines logged from that thread
// (during a rotation, say) are written at once instead of waiting on its own queue.
thread_local const FileLogger* t_loggerOfThisThread = nullptr;
} // namespace

FileLogger::FileLogger(const std::string& basePath, std::chrono::milliseconds reopenInterval)
    : m_basePath(basePath)
    , m_reopenInterval(reopenInterval)
{
    m_thread = new std::thread(&FileLogger::outputWorker, this);
}

void FileLogger::log(LogLevel level, const char* tag, const std::string& text)
{
    std::shared_ptr<LogItem> item;
    try {
        item = std::make_shared<LogItem>(level, Utils::GetThreadID(), tag, text);
    } catch (const std::bad_alloc& error) {
        std::printf("Error: %s\n", error.what());
        return;
    }
    submitItem(item);
}

void FileLogger::submitItem(const std::shared_ptr<LogItem>& item)
{
    if (t_loggerOfThisThread == this) {
        logItem(item);
    } else {
        enqueue(item);
    }
}

void FileLogger::enqueue(const std::shared_ptr<LogItem>& item)
{
    bool wasEmpty = false;
    {
        LockGuard<Mutex> lock(m_queueMutex);
        wasEmpty = m_queue.empty();
        m_queue.push_back(item);
        ++m_queued;
    }
    // The logger thread waits only on an empty queue, so only the first push
    // into one needs to wake it; this spares the caller a system call per line.
    if (wasEmpty) {
        m_queueCondition.notify_one();
    }
}

// Takes every queued item at once, oldest first, so producers meet the
// logger thread on the queue lock once per batch rather than once per line.
// The rotation check follows each line.
void FileLogger::dequeueAndLog()
{
    std::deque<std::shared_ptr<LogItem>> batch;
    {
        UniqueLock<Mutex> lock(m_queueMutex);
        while (m_queue.empty())
            m_queueCondition.wait(lock);
        batch.swap(m_queue);
    }
    for (auto& item : batch) {
        try {
            logItem(item);
            if (m_bytesWritten >= m_maxFileSize) {
                rotate();
            }
        } catch (const std::exception& error) {
            // Out of memory while building a line: drop it and go on.
            std::printf("Error: %s\n", error.what());
        }
        item.reset();
    }
    {
        LockGuard<Mutex> lock(m_queueMutex);
        m_handled += batch.size();
    }
    m_idleCondition.notify_all();
}

bool FileLogger::waitUntilIdle(std::chrono::milliseconds timeout)
{
    UniqueLock<Mutex> lock(m_queueMutex);
    const uint64_t target = m_queued;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (m_handled < target) {
        if (m_idleCondition.wait_until(lock, deadline) == std::cv_status::timeout)
            return m_handled >= target;
    }
    return true;
}

std::string FileLogger::getLogPath(size_t n) const
{
    if (n == 0) {
        return m_basePath + ".log";
    }
    return m_basePath + fmt::sprintf(".%zu.log", n);
}

// Logger thread only.
void FileLogger::logItem(const std::shared_ptr<LogItem>& item)
{
    const std::string threadColumn = item->m_tag.empty()
        ? fmt::sprintf("0x%08lx", static_cast<unsigned long>(item->m_threadId))
        : fmt::sprintf("%8s", item->m_tag);
    const std::string prefix = fmt::sprintf(" [%s] %s - ", threadColumn, Logger::ToString(item->m_level));

    if (m_file == nullptr) {
        reopenIfDue();
        if (m_file == nullptr) {
            return;
        }
    }

    const std::string redacted = Logger::FilterMessage(item->m_message);
    // Write and flush errors are ignored: there is nowhere left to report them.
    std::fwrite(item->getTime(), 1, item->getTimeSize(), m_file);
    std::fwrite(prefix.data(), 1, prefix.size(), m_file);
    std::fwrite(redacted.data(), 1, redacted.size(), m_file);
    std::fwrite("\n", 1, 1, m_file);
    std::fflush(m_file);
    m_bytesWritten += item->getTimeSize() + prefix.size() + item->m_message.size() + 1;
}

// Logger thread only. A file that could not be opened (a missing folder, a
// full disk) is tried again now and then, so a passing failure does not end
// file logging for the rest of the process. Appending keeps whatever the
// file already holds.
void FileLogger::reopenIfDue()
{
    const auto now = std::chrono::steady_clock::now();
    if (now - m_lastOpenAttempt < m_reopenInterval) {
        return;
    }
    m_lastOpenAttempt = now;
    const std::string path = getLogPath(0);
    m_file = FileUtils::SafeOpen(path, "ab");
    if (m_file != nullptr) {
        m_bytesWritten = static_cast<uint64_t>(FileUtils::GetInfo(path).size);
    }
}

void FileLogger::rotateLogs()
{
    FileUtils::Remove(getLogPath(kKeptFiles));
    for (size_t n = kKeptFiles; n >= 1; --n) {
        FileUtils::Move(getLogPath(n - 1), getLogPath(n));
    }
}

// Logger thread only.
void FileLogger::rotate()
{
    if (m_file != nullptr) {
        std::fclose(m_file);
        m_file = nullptr;
    }
    rotateLogs();
    m_file = FileUtils::SafeOpen(getLogPath(0), "wb");
    m_lastOpenAttempt = std::chrono::steady_clock::now();
    m_bytesWritten = 0;
}

void FileLogger::outputWorker()
{
    ThreadUtils::SetCurrentThreadName("Logger Thread");
    t_loggerOfThisThread = this;
    rotate();
    for (;;) {
        dequeueAndLog();
    }
}
