#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

// A one-shot result slot that several threads complete and wait on: the first
// value set wins. Aborting only tells the producers to stop trying; it neither
// completes the slot nor wakes waiters.
template <typename T> class AsyncResult {
public:
    void complete(const T& value)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_completed)
                return;
            m_completed = true;
            m_value = value;
        }
        m_condition.notify_all();
    }

    bool completed() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_completed;
    }

    T result() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_value;
    }

    void abort() { m_aborted = true; }
    bool aborted() const { return m_aborted; }

    T waitForCompletion()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_condition.wait(lock, [this] { return m_completed; });
        return m_value;
    }

    // Waits until completed or until ms milliseconds have passed; spurious
    // wake-ups do not shorten the wait. Returns whether the slot is completed.
    bool waitForCompletion(int ms)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_condition.wait_for(
            lock, std::chrono::milliseconds(std::max(0, ms)), [this] { return m_completed; });
    }

private:
    mutable std::mutex m_mutex;
    T m_value {}; // guarded by m_mutex
    bool m_completed = false; // guarded by m_mutex
    std::atomic<bool> m_aborted {false};
    std::condition_variable m_condition;
};
