/*
 * Hands buffering changes from the threads that push them to one detached thread, which calls the
 * observers. Changes pushed before start() wait in the deque until that thread runs.
 */
#include "cache/BufferingNotificationQueue.h"

#include "core/ThreadUtils.h"

#include <thread>

BufferingNotificationQueue& BufferingNotificationQueue::Get()
{
    // Never destroyed: its thread runs until the process ends.
    static auto* queue = new BufferingNotificationQueue();
    return *queue;
}

void BufferingNotificationQueue::start()
{
    LockGuard<Mutex> guard(m_mutex);
    if (m_running)
        return;
    m_running = true;
    std::thread([this] { run(); }).detach();
}

void BufferingNotificationQueue::push(
    const std::shared_ptr<CachingFileReaderObserver>& observer, bool buffering)
{
    {
        LockGuard<Mutex> guard(m_mutex);
        m_queue.push_back({observer, buffering});
    }
    m_changed.notify_one();
}

void BufferingNotificationQueue::run()
{
    ThreadUtils::SetCurrentThreadName("Buffering Queue Thread");
    for (;;) {
        // Made anew each round, so the observer reference is dropped before the next wait.
        Notification next;
        {
            UniqueLock<Mutex> guard(m_mutex);
            // Rechecked after each wake, since a condition variable can wake with nothing queued.
            while (m_queue.empty())
                m_changed.wait(guard);
            next = std::move(m_queue.front());
            m_queue.pop_front();
        }
        // Called after the lock's scope has ended, so a slow observer does not block push().
        if (next.observer)
            next.observer->onBuffering(next.buffering);
    }
}
