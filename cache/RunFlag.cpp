#include "cache/RunFlag.h"

#include <chrono>

void RunFlag::start()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_running = true;
}

void RunFlag::stop()
{
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_running = false;
        if (m_waker)
            m_waker();
    }
    m_changed.notify_all();
}

void RunFlag::sleepFor(int ms, bool wakeable)
{
    std::unique_lock<std::mutex> guard(m_mutex);
    m_woken = false;
    m_wakeableSleep = wakeable;
    m_changed.wait_for(
        guard, std::chrono::milliseconds(ms), [&] { return !m_running.load() || (wakeable && m_woken); });
    m_wakeableSleep = false;
}

void RunFlag::wake()
{
    if (!m_wakeableSleep.load())
        return;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_woken = true;
    }
    m_changed.notify_all();
}

void RunFlag::setWaker(std::function<void()> waker)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_waker = std::move(waker);
}
