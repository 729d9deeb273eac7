#include "platform/audio/NoSoundSink.h"

#include <algorithm>

namespace {

// Never destroyed: an output thread may still run while the process exits.
struct TestTap {
    Mutex mutex;
    NoSoundSink::Tap tap GUARDED_BY(mutex);
};
TestTap& TheTap()
{
    static TestTap* tap = new TestTap();
    return *tap;
}

} // namespace

NoSoundSink::NoSoundSink(unsigned rate, unsigned channels, unsigned periodMs)
    : m_channels(channels)
    , m_periodFrames(std::max<size_t>(1, size_t(rate) * std::max(1u, periodMs) / 1000))
    , m_period(std::chrono::nanoseconds(int64_t(m_periodFrames) * 1000000000 / std::max(1u, rate)))
{
}

// Runs on the "Audio Output" thread, as write() does.
size_t NoSoundSink::waitWritable(std::chrono::milliseconds timeout)
{
    UniqueLock<Mutex> lock(m_mutex);
    if (m_interrupted)
        return 0;
    if (m_paused) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!m_interrupted && m_paused) {
            if (m_condition.wait_until(lock, deadline) == std::cv_status::timeout)
                break;
        }
        m_clockStarted = false;
        return 0;
    }
    const auto now = std::chrono::steady_clock::now();
    // After a pause or a long stall the clock starts afresh instead of
    // rushing to catch up.
    if (!m_clockStarted || now - m_next > std::chrono::milliseconds(200)) {
        m_next = now;
        m_clockStarted = true;
    }
    if (m_next > now + timeout) {
        const auto deadline = now + timeout;
        while (!m_interrupted) {
            if (m_condition.wait_until(lock, deadline) == std::cv_status::timeout)
                break;
        }
        return 0;
    }
    while (!m_interrupted && m_clockStarted) {
        if (m_condition.wait_until(lock, m_next) == std::cv_status::timeout)
            break;
    }
    // A flush meanwhile: the caller comes back with the frames mixed since.
    if (m_interrupted || !m_clockStarted)
        return 0;
    m_next += m_period;
    return m_periodFrames;
}

void NoSoundSink::write(const float* frames, size_t count)
{
    TestTap& test = TheTap();
    LockGuard<Mutex> guard(test.mutex);
    if (test.tap)
        test.tap(frames, count, m_channels);
}

void NoSoundSink::flush()
{
    LockGuard<Mutex> guard(m_mutex);
    m_clockStarted = false;
    m_condition.notify_all();
}

void NoSoundSink::setPaused(bool paused)
{
    LockGuard<Mutex> guard(m_mutex);
    m_paused = paused;
    m_condition.notify_all();
}

void NoSoundSink::interrupt()
{
    LockGuard<Mutex> guard(m_mutex);
    m_interrupted = true;
    m_condition.notify_all();
}

void NoSoundSink::SetTestTap(Tap tap)
{
    TestTap& test = TheTap();
    LockGuard<Mutex> guard(test.mutex);
    test.tap = std::move(tap);
}
