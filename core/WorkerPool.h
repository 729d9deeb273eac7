#pragma once

#include "core/Mutex.h"
#include "core/ThreadUtils.h"

#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

// A fixed set of worker threads taking jobs in submission order. Submitting
// never blocks (the queue is unbounded) and works from a worker too. A job that
// throws is logged and the worker goes on; nothing a job does ends the process.
class WorkerPool {
public:
    // Starts threadCount workers, each named threadName.
    WorkerPool(size_t threadCount, const char* threadName);
    // Stops the workers after the jobs already queued. The process-wide pool is
    // never destroyed; this serves pools owned by a component or a test.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Queues a job; fire and forget.
    template <typename F, typename... A> void push_task(F&& task, A&&... args)
    {
        if constexpr (sizeof...(A) == 0) {
            enqueue(std::function<void()>(std::forward<F>(task)));
        } else {
            enqueue(std::function<void()>(std::bind(std::forward<F>(task), std::forward<A>(args)...)));
        }
    }

    // Queues a job and returns a future of its result. Callers may drop the
    // future; an exception of the job is then logged by the pool as well.
    template <typename F, typename... A,
        typename R = std::invoke_result_t<std::decay_t<F>, std::decay_t<A>...>>
    std::future<R> submit(F&& task, A&&... args)
    {
        auto promise = std::make_shared<std::promise<R>>();
        std::future<R> future = promise->get_future();
        auto bound = std::bind(std::forward<F>(task), std::forward<A>(args)...);
        enqueue([promise, bound = std::move(bound)]() mutable {
            try {
                if constexpr (std::is_void_v<R>) {
                    bound();
                    promise->set_value();
                } else {
                    promise->set_value(bound());
                }
            } catch (...) {
                if (ThreadUtils::CaughtThreadUnwinding()) {
                    throw;
                }
                promise->set_exception(std::current_exception());
                throw; // the worker logs it
            }
        });
        return future;
    }

    size_t get_thread_count() const { return m_threads.size(); }

    // Jobs queued and not yet started.
    size_t get_tasks_queued();

private:
    void enqueue(std::function<void()> job);
    void worker();

    const std::string m_threadName;
    Mutex m_mutex;
    ConditionVariable m_condition;
    std::deque<std::function<void()>> m_jobs GUARDED_BY(m_mutex);
    bool m_stopping GUARDED_BY(m_mutex) = false;
    std::vector<std::thread> m_threads;
};
