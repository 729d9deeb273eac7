#include "cache/ReaderReporter.h"

#include "cache/BufferingNotificationQueue.h"
#include "core/Logger.h"
#include "core/ThreadPool.h"

namespace {

// Set on every "Buffering Thread": a reader must never be destroyed there.
thread_local bool t_onBufferingThread = false;

} // namespace

ReaderReporter::ReaderReporter(const std::shared_ptr<CachingFileReaderStream>& stream)
    : m_stream(stream)
{
}

void ReaderReporter::MarkBufferingThread()
{
    t_onBufferingThread = true;
}

template <typename Call> void ReaderReporter::CallKeepingAlive(const std::weak_ptr<void>& self, Call call)
{
    std::shared_ptr<void> held = self.lock();
    call();
    if (held && t_onBufferingThread)
        ThreadPool::Get().pool().push_task([held = std::move(held)]() mutable { held.reset(); });
}

void ReaderReporter::setObserver(
    const std::shared_ptr<CachingFileReaderObserver>& observer, const std::string& key)
{
    LockGuard<Mutex> guard(m_mutex);
    // Completion is reported to each observer once: an owner that takes the
    // reader over after the previous owner heard of it must hear it too.
    if (observer != m_observer)
        m_completeNotified = false;
    m_observer = observer;
    m_key = key;
}

void ReaderReporter::clearObserver()
{
    LockGuard<Mutex> guard(m_mutex);
    m_observer.reset();
}

std::shared_ptr<CachingFileReaderObserver> ReaderReporter::observer()
{
    LockGuard<Mutex> guard(m_mutex);
    return m_observer;
}

void ReaderReporter::setStream(const std::shared_ptr<CachingFileReaderStream>& stream)
{
    LockGuard<Mutex> guard(m_mutex);
    m_stream = stream;
}

std::shared_ptr<CachingFileReaderStream> ReaderReporter::stream()
{
    LockGuard<Mutex> guard(m_mutex);
    return m_stream.lock();
}

// Runs on the Buffering Thread, or on the thread that sets an observer on a
// complete entry.
void ReaderReporter::cachingComplete(const std::weak_ptr<void>& self)
{
    std::shared_ptr<CachingFileReaderObserver> current;
    std::string key;
    {
        LockGuard<Mutex> guard(m_mutex);
        if (!m_observer || m_completeNotified)
            return;
        m_completeNotified = true;
        current = m_observer;
        key = m_key;
    }
    Logger::output(LogLevel::Debug, "", "Cache: Caching completed, notifying observer.");
    CallKeepingAlive(self, [&] { current->onCachingComplete(key); });
}

void ReaderReporter::buffering(bool buffering)
{
    if (auto current = observer())
        BufferingNotificationQueue::Get().push(current, buffering);
}

// Runs on the Buffering Thread.
void ReaderReporter::finalError(const std::weak_ptr<void>& self)
{
    std::shared_ptr<CachingFileReaderStream> stream;
    std::shared_ptr<CachingFileReaderObserver> current;
    std::string key;
    {
        LockGuard<Mutex> guard(m_mutex);
        stream = m_stream.lock();
        current = m_observer;
        key = m_key;
    }
    CallKeepingAlive(self, [&] {
        if (stream)
            stream->setErrored();
        if (current)
            current->onCachingErrored(key);
    });
}

// Runs on the Buffering Thread.
void ReaderReporter::streamErrored(const std::weak_ptr<void>& self)
{
    if (auto current = stream())
        CallKeepingAlive(self, [&] { current->setErrored(); });
}
