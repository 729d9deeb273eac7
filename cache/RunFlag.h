#pragma once

#include "core/Mutex.h"

#include <atomic>
#include <functional>

// Whether a worker thread is to keep running, with sleeps that end the moment
// it is told to stop. Some sleeps may also be cut short by wake() (the reader
// made room the thread waits for); stop() also calls the waker the thread has
// set, so a network wait in progress ends at once too.
class RunFlag {
public:
    void start();
    void stop();
    bool running() const { return m_running.load(); }
    explicit operator bool() const { return running(); }

    // Sleeps up to ms, less once stopped, and, when wakeable, once woken.
    void sleepFor(int ms, bool wakeable = false);
    // Ends a wakeable sleep in progress (nothing when none is).
    void wake();
    // What stop() calls besides ending sleeps; set and cleared by the thread
    // itself. It runs under this flag's lock, so it must be quick and take no
    // lock of the caller's.
    void setWaker(std::function<void()> waker);

private:
    std::atomic<bool> m_running {false};
    std::atomic<bool> m_wakeableSleep {false};
    Mutex m_mutex;
    ConditionVariable m_changed;
    bool m_woken GUARDED_BY(m_mutex) = false;
    std::function<void()> m_waker GUARDED_BY(m_mutex);
};
