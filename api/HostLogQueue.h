#pragma once

#include "api/tavrin.h"
#include "core/Mutex.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

// Hands log lines to the host's log callback on one thread of its own, in the
// order they were logged. Engine code logs with its own locks held (a stream's
// mutex during part selection, the player's during its creation); calling the
// host there would let a host that calls an export, or takes a lock of its
// own, from its log callback deadlock the engine. Here the host is called with
// no engine lock held, so its callback may call any export.
class HostLogQueue {
public:
    // The process-wide queue, made on first use and never destroyed. Its
    // thread starts with it; lines still queued at process exit are delivered
    // by an exit handler (within kFlushTimeout).
    static HostLogQueue& Get();

    // Any thread. Queues one line for callback with its user pointer, taken
    // now, so a line goes to the callback registered when it was logged.
    void push(tavrin_log_cb callback, void* userData, int level, const std::string& text);

    // Returns once every line queued before the call has been delivered, or
    // after kFlushTimeout when the host's callback does not return (a host
    // that holds a lock its callback needs while it calls us). On the
    // delivery thread itself (an export called from the log callback) the
    // queued lines are delivered there and then.
    void flush();

    // Lines beyond this wait in no queue: a callback that blocks for good
    // must not make the engine's memory grow without bound. The first line
    // delivered after a loss says how many were lost.
    static constexpr size_t kMaxQueued = 100000;
    static constexpr int kFlushTimeoutMs = 5000;

private:
    struct Line {
        tavrin_log_cb callback;
        void* userData;
        int level;
        std::string text;
    };

    HostLogQueue();
    void run();
    // The next queued line, taken out of the queue; there is one.
    Line takeLineLocked() REQUIRES(m_mutex);
    // Counts a line taken out as delivered and wakes the flushers.
    void lineDoneLocked() REQUIRES(m_mutex);
    static void FlushAtExit();

    Mutex m_mutex;
    ConditionVariable m_queued; // the delivery thread waits for lines
    ConditionVariable m_progress; // flushers wait for deliveries
    std::deque<Line> m_lines GUARDED_BY(m_mutex);
    uint64_t m_pushedCount GUARDED_BY(m_mutex) = 0; // lines ever queued
    uint64_t m_doneCount GUARDED_BY(m_mutex) = 0; // lines delivered or dropped
    size_t m_lost GUARDED_BY(m_mutex) = 0; // lines refused since the last report
    bool m_waiting GUARDED_BY(m_mutex) = false; // the delivery thread sleeps
    bool m_threadRunning = false; // set once in the constructor
};
