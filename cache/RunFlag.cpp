/*
 * Lets a worker thread sleep on a condition variable until a deadline, a stop or a wake. The flags
 * the sleeper tests change under the mutex, so no notification is lost between its test and its
 * wait.
 */
#include "cache/RunFlag.h"

#include <chrono>

void RunFlag::start()
{
    LockGuard<Mutex> guard(m_mutex);
    m_running = true;
}

void RunFlag::stop()
{
    {
        LockGuard<Mutex> guard(m_mutex);
        m_running = false;
        if (m_waker)
            m_waker();
    }
    m_changed.notify_all();
}

// Runs on the worker thread itself.
void RunFlag::sleepFor(int ms, bool wakeable)
{
    // One fixed deadline keeps spurious wakeups from lengthening the sleep.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    UniqueLock<Mutex> guard(m_mutex);
    // A wake that came before this sleep does not cut it short.
    m_woken = false;
    m_wakeableSleep = wakeable;
    while (m_running.load() && !(wakeable && m_woken)) {
        if (m_changed.wait_until(guard, deadline) == std::cv_status::timeout)
            break;
    }
    m_wakeableSleep = false;
}

// Runs on the thread that made room, a decoder's reading thread.
void RunFlag::wake()
{
    if (!m_wakeableSleep.load())
        return;
    {
        LockGuard<Mutex> guard(m_mutex);
        m_woken = true;
    }
    m_changed.notify_all();
}

void RunFlag::setWaker(std::function<void()> waker)
{
    LockGuard<Mutex> guard(m_mutex);
    m_waker = std::move(waker);
}
