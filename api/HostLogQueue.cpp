#include "api/HostLogQueue.h"

#include "core/ThreadUtils.h"

#include <cxxabi.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

namespace {

HostLogQueue* g_hostLogQueue = nullptr;
std::once_flag g_hostLogQueueOnce;

// Set on the delivery thread, so that an export its host callback calls (one
// that flushes, say) delivers there instead of waiting for itself.
thread_local bool t_deliveryThread = false;

void CallHost(tavrin_log_cb callback, void* userData, int level, const std::string& text)
{
    try {
        callback(level, text.c_str(), userData);
    } catch (const abi::__forced_unwind&) {
        throw; // a cancelled thread must finish unwinding
    } catch (...) {
        // A C++ host's callback threw: the line is lost, the delivery goes on.
    }
}

} // namespace

HostLogQueue& HostLogQueue::Get()
{
    // Never destroyed: engine threads log until the process ends.
    std::call_once(g_hostLogQueueOnce, [] { g_hostLogQueue = new HostLogQueue(); });
    return *g_hostLogQueue;
}

HostLogQueue::HostLogQueue()
{
    try {
        std::thread(&HostLogQueue::run, this).detach();
        m_threadRunning = true;
    } catch (const std::exception&) {
        // No thread: lines are handed over on the thread that logs.
    }
    std::atexit(&HostLogQueue::FlushAtExit);
}

void HostLogQueue::FlushAtExit()
{
    if (g_hostLogQueue != nullptr) {
        g_hostLogQueue->flush();
    }
}

void HostLogQueue::push(tavrin_log_cb callback, void* userData, int level, const std::string& text)
{
    if (!m_threadRunning) {
        CallHost(callback, userData, level, text);
        return;
    }
    bool wake = false;
    {
        LockGuard<Mutex> lock(m_mutex);
        if (m_lines.size() >= kMaxQueued) {
            ++m_lost;
            return;
        }
        if (m_lost > 0) {
            m_lines.push_back(Line {callback, userData, 1,
                "Logger: " + std::to_string(m_lost) + " log lines were lost: the log callback fell behind."});
            ++m_pushedCount;
            m_lost = 0;
        }
        m_lines.push_back(Line {callback, userData, level, text});
        ++m_pushedCount;
        wake = m_waiting;
    }
    // Only a sleeping thread needs the system call.
    if (wake) {
        m_queued.notify_one();
    }
}

void HostLogQueue::flush()
{
    UniqueLock<Mutex> lock(m_mutex);
    if (t_deliveryThread || !m_threadRunning) {
        while (!m_lines.empty()) {
            const Line line = takeLineLocked();
            lock.unlock();
            CallHost(line.callback, line.userData, line.level, line.text);
            lock.lock();
            lineDoneLocked();
        }
        return;
    }
    const uint64_t target = m_pushedCount;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kFlushTimeoutMs);
    while (m_doneCount < target) {
        if (m_progress.wait_until(lock, deadline) == std::cv_status::timeout) {
            break;
        }
    }
}

HostLogQueue::Line HostLogQueue::takeLineLocked()
{
    m_mutex.assertHeld();
    Line line = std::move(m_lines.front());
    m_lines.pop_front();
    return line;
}

void HostLogQueue::lineDoneLocked()
{
    m_mutex.assertHeld();
    ++m_doneCount;
    m_progress.notify_all();
}

void HostLogQueue::run()
{
    ThreadUtils::SetCurrentThreadName("Log Delivery");
    t_deliveryThread = true;
    UniqueLock<Mutex> lock(m_mutex);
    for (;;) {
        m_waiting = true;
        while (m_lines.empty()) {
            m_queued.wait(lock);
        }
        m_waiting = false;
        // The host is called with the lock let go.
        while (!m_lines.empty()) {
            const Line line = takeLineLocked();
            lock.unlock();
            CallHost(line.callback, line.userData, line.level, line.text);
            lock.lock();
            lineDoneLocked();
        }
    }
}
