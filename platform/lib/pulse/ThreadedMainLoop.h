#pragma once

#include <pulse/thread-mainloop.h>

#include <utility>

// Owns one pa_threaded_mainloop: stopped (its thread joined) and freed here.
// Every other libpulse object of a connection must be released before it.
class ThreadedMainLoop {
public:
    ThreadedMainLoop()
        : m_loop(pa_threaded_mainloop_new())
    {
    }
    ~ThreadedMainLoop()
    {
        if (m_loop) {
            if (m_started)
                pa_threaded_mainloop_stop(m_loop);
            pa_threaded_mainloop_free(m_loop);
        }
    }
    ThreadedMainLoop(const ThreadedMainLoop&) = delete;
    ThreadedMainLoop& operator=(const ThreadedMainLoop&) = delete;

    bool start()
    {
        m_started = m_loop && pa_threaded_mainloop_start(m_loop) == 0;
        return m_started;
    }

    pa_threaded_mainloop* get() const { return m_loop; }
    pa_mainloop_api* api() const { return m_loop ? pa_threaded_mainloop_get_api(m_loop) : nullptr; }
    explicit operator bool() const { return m_loop != nullptr; }

private:
    pa_threaded_mainloop* m_loop;
    bool m_started = false;
};

// Holds the main loop's lock for a scope (never on the main loop's own thread,
// where callbacks already run with it held).
class PulseLock {
public:
    explicit PulseLock(pa_threaded_mainloop* loop)
        : m_loop(loop)
    {
        pa_threaded_mainloop_lock(m_loop);
    }
    ~PulseLock() { pa_threaded_mainloop_unlock(m_loop); }
    PulseLock(const PulseLock&) = delete;
    PulseLock& operator=(const PulseLock&) = delete;

private:
    pa_threaded_mainloop* m_loop;
};
