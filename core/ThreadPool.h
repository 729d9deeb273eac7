#pragma once

#include "core/WorkerPool.h"

// The process-wide pool of five workers for short asynchronous jobs (opening a
// stream, passing on stream notifications, device changes). Made on first use
// and never destroyed, so the workers run until the process ends.
class ThreadPool {
public:
    static constexpr size_t kThreadCount = 5;

    static ThreadPool& Get();

    // The pool itself: pool().push_task(job), or pool().submit(job) for a future.
    WorkerPool& pool() { return m_pool; }

    // The version text of the pool, for the start-up log.
    static const char* Version();

private:
    ThreadPool();
    static void CreateSingletonStatic();

    WorkerPool m_pool;
};
