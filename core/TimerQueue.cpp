/*
 * A single thread sleeps until the earliest deadline in an ordered map, then moves that job to the
 * pool, which runs it. schedule() and the destructor change the map or the stop flag under the
 * mutex and notify afterwards; the loop looks at both again after each wake-up.
 */
#include "core/TimerQueue.h"

#include "core/ThreadUtils.h"
#include "core/WorkerPool.h"

TimerQueue::TimerQueue(WorkerPool& pool, const char* threadName)
    : m_pool(pool)
    , m_threadName(threadName != nullptr ? threadName : "")
    , m_thread(&TimerQueue::run, this)
{
}

TimerQueue::~TimerQueue()
{
    {
        LockGuard<Mutex> guard(m_mutex);
        m_stopping = true;
        m_jobs.clear();
    }
    m_condition.notify_all();
    m_thread.join();
}

void TimerQueue::schedule(std::chrono::milliseconds delay, std::function<void()> job)
{
    // Such a job bypasses the map, so it may reach the pool ahead of jobs already due.
    if (delay.count() <= 0) {
        m_pool.push_task(std::move(job));
        return;
    }
    {
        LockGuard<Mutex> guard(m_mutex);
        // The sequence number keeps keys unique; without it, emplace would drop a second job with
        // an equal deadline.
        m_jobs.emplace(
            std::make_pair(std::chrono::steady_clock::now() + delay, m_sequence++), std::move(job));
    }
    // The new job may be due before the one the thread is sleeping for.
    m_condition.notify_all();
}

size_t TimerQueue::pending()
{
    LockGuard<Mutex> guard(m_mutex);
    return m_jobs.size();
}

void TimerQueue::run()
{
    ThreadUtils::SetCurrentThreadName(m_threadName.c_str());
    UniqueLock<Mutex> lock(m_mutex);
    while (!m_stopping) {
        if (m_jobs.empty()) {
            m_condition.wait(lock);
            continue;
        }
        // A copy, since the map may change while the wait lets go of the lock.
        const auto deadline = m_jobs.begin()->first.first;
        if (std::chrono::steady_clock::now() < deadline) {
            m_condition.wait_until(lock, deadline);
            continue;
        }
        std::function<void()> job = std::move(m_jobs.begin()->second);
        m_jobs.erase(m_jobs.begin());
        // The pool's own lock is a leaf; handing over under ours keeps the order of due jobs.
        m_pool.push_task(std::move(job));
    }
}
