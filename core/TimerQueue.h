#pragma once

#include "core/Mutex.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>

class WorkerPool;

// Runs jobs after a delay without tying up a worker while they wait: one
// thread of its own keeps the deadlines and hands each job to a worker pool
// when it falls due. Jobs with the same deadline run in the order they were
// scheduled. Scheduling never blocks and works from any thread, a pool job
// included.
class TimerQueue {
public:
    // The thread is named threadName and starts at once.
    TimerQueue(WorkerPool& pool, const char* threadName);
    // Drops the jobs that are not due yet and joins the thread.
    ~TimerQueue();
    TimerQueue(const TimerQueue&) = delete;
    TimerQueue& operator=(const TimerQueue&) = delete;

    // Hands `job` to the pool once `delay` has passed (at once for 0 or less).
    void schedule(std::chrono::milliseconds delay, std::function<void()> job);
    // Jobs waiting for their deadline.
    size_t pending();

private:
    void run();

    WorkerPool& m_pool;
    const std::string m_threadName;
    Mutex m_mutex;
    ConditionVariable m_condition;
    // Keyed by deadline and then by scheduling order.
    std::map<std::pair<std::chrono::steady_clock::time_point, uint64_t>, std::function<void()>>
        m_jobs GUARDED_BY(m_mutex);
    uint64_t m_sequence GUARDED_BY(m_mutex) = 0;
    bool m_stopping GUARDED_BY(m_mutex) = false;
    std::thread m_thread;
};
