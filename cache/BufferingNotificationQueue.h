#pragma once

#include "cache/CachingFileReaderObserver.h"
#include "core/Mutex.h"

#include <deque>
#include <memory>

// The process-wide FIFO of buffering state changes of every caching reader,
// drained by one "Buffering Queue Thread": observers hear the changes in the
// order they happened, on that thread, with no reader lock held. A queued
// change holds its observer, so an observer lives until its last change has
// been delivered. Made on first use and never destroyed.
class BufferingNotificationQueue {
public:
    struct Notification {
        std::shared_ptr<CachingFileReaderObserver> observer;
        bool buffering = false;
    };

    static BufferingNotificationQueue& Get();

    // Starts the thread once; later calls do nothing. Any thread.
    void start();
    // Queues a change. Any thread; the queue's mutex is a leaf lock (a reader
    // queues while holding its own m_mutex).
    void push(const std::shared_ptr<CachingFileReaderObserver>& observer, bool buffering);
    // The body of the "Buffering Queue Thread": delivers one change per lock
    // round, for the rest of the process.
    void run();

private:
    BufferingNotificationQueue() = default;

    Mutex m_mutex;
    ConditionVariable m_changed;
    std::deque<Notification> m_queue GUARDED_BY(m_mutex);
    bool m_running GUARDED_BY(m_mutex) = false; // set once, never cleared
};
