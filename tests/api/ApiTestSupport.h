#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

// What host callbacks saw, shared between the engine's threads and the test.
template <typename Record> class Recorder {
public:
    void with(const std::function<void(Record&)>& change)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            change(m_record);
        }
        m_changed.notify_all();
    }
    // Waits (bounded) until the record satisfies the predicate.
    bool waitFor(const std::function<bool(const Record&)>& done, int ms = 10000)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::milliseconds(ms), [&] { return done(m_record); });
    }
    // Forgets everything recorded: each test starts from an empty record,
    // also when the whole binary runs in one process.
    void reset()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_record = Record {};
    }
    Record snapshot()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_record;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    Record m_record;
};

inline size_t CountOf(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
        ++n;
    }
    return n;
}
