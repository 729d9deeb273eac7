/*
 * Feeds a set of threads from one deque, whose mutex is released before a job runs. enqueue()
 * appends and wakes one sleeper, and worker() takes from the front. The destructor raises the stop
 * flag, then joins the workers once they have drained the deque.
 */
#include "core/WorkerPool.h"

#include "core/Logger.h"
#include "core/ThreadUtils.h"

#include <exception>

WorkerPool::WorkerPool(size_t threadCount, const char* threadName)
    : m_threadName(threadName != nullptr ? threadName : "")
{
    m_threads.reserve(threadCount);
    for (size_t i = 0; i < threadCount; ++i) {
        m_threads.emplace_back(&WorkerPool::worker, this);
    }
}

// Must not run on one of the pool's own workers: a thread cannot join itself.
WorkerPool::~WorkerPool()
{
    {
        // Without the lock, a worker between its test of the flag and its wait would miss the
        // wakeup.
        LockGuard<Mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_condition.notify_all();
    for (auto& thread : m_threads) {
        thread.join();
    }
}

void WorkerPool::enqueue(std::function<void()> job)
{
    {
        LockGuard<Mutex> lock(m_mutex);
        m_jobs.push_back(std::move(job));
    }
    m_condition.notify_one();
}

size_t WorkerPool::get_tasks_queued()
{
    LockGuard<Mutex> lock(m_mutex);
    return m_jobs.size();
}

void WorkerPool::worker()
{
    ThreadUtils::SetCurrentThreadName(m_threadName.c_str());
    for (;;) {
        // Scoped to one iteration, so a finished job's captures are destroyed outside the lock and
        // before the next wait.
        std::function<void()> job;
        {
            UniqueLock<Mutex> lock(m_mutex);
            while (!m_stopping && m_jobs.empty()) {
                m_condition.wait(lock);
            }
            // Empty here implies stopping; a stopping pool with jobs left still runs them.
            if (m_jobs.empty()) {
                return;
            }
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
        }
        // A job names itself when it needs to ("Opening Thread"); the name stays.
        try {
            job();
        } catch (const std::exception& error) {
            Logger::output(LogLevel::Error, "", "ThreadPool: job threw an exception: %s", error.what());
        } catch (...) {
            if (ThreadUtils::CaughtThreadUnwinding()) {
                // The job ended its thread (pthread_exit, or a cancellation, by a
                // host's callback): only this worker goes.
                throw;
            }
            Logger::output(LogLevel::Error, "", "ThreadPool: job threw an unknown exception");
        }
    }
}
