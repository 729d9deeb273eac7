#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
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

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::vector<Entry> m_entries; // guarded by m_mutex
    bool m_stop = false; // guarded by m_mutex
    std::thread m_thread; // started on the first schedule, under m_mutex
};
