#pragma once

#include "core/Mutex.h"

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

class Channel;

// Ends attribute slides in real time, also on channels nobody pulls: its
// thread ("Audio Slides") sleeps until the earliest slide is due, then lets
// the channel finish it (which fires the slide syncs, with no lock held).
// Values between start and end are computed from the clock when read, so the
// thread only matters for the end.
class SlideTimer {
public:
    static SlideTimer& Get();
    ~SlideTimer();

    // Any thread: the channel has a slide that ends at `due`.
    void schedule(const std::shared_ptr<Channel>& channel, std::chrono::steady_clock::time_point due);

private:
    SlideTimer() = default;
    void run();

    struct Entry {
        std::weak_ptr<Channel> channel;
        std::chrono::steady_clock::time_point due;
    };

    Mutex m_mutex;
    ConditionVariable m_wake;
    std::vector<Entry> m_entries GUARDED_BY(m_mutex);
    bool m_stop GUARDED_BY(m_mutex) = false;
    std::thread m_thread GUARDED_BY(m_mutex); // started on the first schedule
};
