/*
 * Finishes due slides of channels on one background thread, started by the first schedule().
 * Entries hold channels weakly, so a waiting entry does not keep its channel alive. The thread
 * collects what is due under the lock, calls the channels without it, then queues the later times
 * they return and sleeps until the earliest one.
 */
#include "platform/audio/SlideTimer.h"

#include "core/ThreadUtils.h"
#include "platform/audio/Channel.h"

SlideTimer& SlideTimer::Get()
{
    static SlideTimer timer;
    return timer;
}

SlideTimer::~SlideTimer()
{
    // Taken out under the lock, joined outside it: the thread needs the
    // lock to see m_stop.
    std::thread thread;
    {
        LockGuard<Mutex> lock(m_mutex);
        m_stop = true;
        thread = std::move(m_thread);
    }
    m_wake.notify_all();
    if (thread.joinable()) {
        thread.join();
    }
}

void SlideTimer::schedule(const std::shared_ptr<Channel>& channel, std::chrono::steady_clock::time_point due)
{
    {
        LockGuard<Mutex> lock(m_mutex);
        // Once the destructor has set m_stop, no new thread may start, since nobody would join it.
        if (m_stop) {
            return;
        }
        m_entries.push_back({channel, due});
        if (!m_thread.joinable()) {
            // The new thread blocks on m_mutex until this scope ends, then finds the entry already
            // queued.
            m_thread = std::thread([this] { run(); });
        }
    }
    m_wake.notify_all();
}

void SlideTimer::run()
{
    ThreadUtils::SetCurrentThreadName("Audio Slides");
    UniqueLock<Mutex> lock(m_mutex);
    while (!m_stop) {
        auto now = std::chrono::steady_clock::now();
        auto next = std::chrono::steady_clock::time_point::max();
        std::vector<std::shared_ptr<Channel>> due;
        for (auto it = m_entries.begin(); it != m_entries.end();) {
            if (it->due <= now) {
                // An entry whose channel is gone is simply erased.
                if (auto channel = it->channel.lock()) {
                    due.push_back(std::move(channel));
                }
                it = m_entries.erase(it);
            } else {
                next = std::min(next, it->due);
                ++it;
            }
        }
        if (!due.empty()) {
            // Unlocked, so other threads can schedule() during the calls, and a channel may do so
            // itself without deadlock.
            lock.unlock();
            std::vector<std::pair<std::weak_ptr<Channel>, std::chrono::steady_clock::time_point>> again;
            for (auto& channel : due) {
                auto more = channel->finishDueSlides(now);
                if (more != std::chrono::steady_clock::time_point::max()) {
                    again.emplace_back(channel, more);
                }
            }
            // Drop the references before taking the lock: a last reference may
            // destroy a channel.
            due.clear();
            lock.lock();
            for (auto& [channel, when] : again) {
                m_entries.push_back({channel, when});
            }
            // Scans again before sleeping: entries or m_stop may have changed while the lock was
            // free, and that notification found nobody waiting.
            continue;
        }
        if (next == std::chrono::steady_clock::time_point::max()) {
            // A spurious wake-up only costs another scan.
            m_wake.wait(lock);
        } else {
            m_wake.wait_until(lock, next);
        }
    }
}
