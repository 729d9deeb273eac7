#pragma once

#include "core/Mutex.h"

#include <algorithm>
#include <atomic>
#include <chrono>

// A one-shot result slot that several threads complete and wait on: the first
// value set wins. Aborting only tells the producers to stop trying; it neither
// completes the slot nor wakes waiters.
template <typename T> class AsyncResult {
public:
    void complete(const T& value)
    {
        {
            LockGuard<Mutex> lock(m_mutex);
            if (m_completed)
                return;
            m_completed = true;
            m_value = value;
        }
        m_condition.notify_all();
    }

    bool completed() const
    {
        LockGuard<Mutex> lock(m_mutex);
        return m_completed;
    }

    T result() const
    {
        LockGuard<Mutex> lock(m_mutex);
        return m_value;
    }

    void abort() { m_aborted = true; }
    bool aborted() const { return m_aborted; }

    T waitForCompletion()
    {
        UniqueLock<Mutex> lock(m_mutex);
        while (!m_completed)
            m_condition.wait(lock);
        return m_value;
    }

    // Waits until completed or until ms milliseconds have passed; spurious
    // wake-ups do not shorten the wait. Returns whether the slot is completed.
    bool waitForCompletion(int ms)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(0, ms));
        UniqueLock<Mutex> lock(m_mutex);
        while (!m_completed) {
            if (m_condition.wait_until(lock, deadline) == std::cv_status::timeout)
                break;
        }
        return m_completed;
    }

private:
    mutable Mutex m_mutex;
    T m_value GUARDED_BY(m_mutex) {};
    bool m_completed GUARDED_BY(m_mutex) = false;
    std::atomic<bool> m_aborted {false};
    ConditionVariable m_condition;
};
