#pragma once

#include "cache/CachingFileReaderObserver.h"
#include "cache/CachingFileReaderStream.h"
#include "core/Mutex.h"

#include <atomic>
#include <memory>
#include <string>

// Whom a caching reader reports to, its observer (under the owner's key) and
// the caching stream it feeds, and the reports themselves: caching complete
// (once per observer), buffering changes (through the notification queue), a
// final network error, bytes of a version the server no longer has. Any
// thread; the lock is a leaf, taken only around copies, never around a call.
//
// A report may make the owner drop the reader. A report that calls out holds
// the reader (self) for the call, and on a buffering thread lets that
// reference go on the worker pool: dropping the last one there would have
// the reader's destructor stop (and free) the thread it runs on.
class ReaderReporter {
public:
    explicit ReaderReporter(const std::shared_ptr<CachingFileReaderStream>& stream);

    // Marks the calling thread as a reader's buffering thread, for its life.
    static void MarkBufferingThread();

    // A new observer hears of completion again, also when the previous one did.
    void setObserver(const std::shared_ptr<CachingFileReaderObserver>& observer, const std::string& key);
    void clearObserver();
    std::shared_ptr<CachingFileReaderObserver> observer();
    void setStream(const std::shared_ptr<CachingFileReaderStream>& stream);
    std::shared_ptr<CachingFileReaderStream> stream();
    // The current observer has heard of completion.
    bool completeNotified() const { return m_completeNotified.load(); }

    // The part is complete: the observer hears it once.
    void cachingComplete(const std::weak_ptr<void>& self);
    // Queues a buffering change for the observer, if there is one.
    void buffering(bool buffering);
    // The network is lost for good: the stream is marked errored and the
    // observer told.
    void finalError(const std::weak_ptr<void>& self);
    // Bytes already read cannot be continued: the stream is marked errored.
    void streamErrored(const std::weak_ptr<void>& self);

private:
    template <typename Call> static void CallKeepingAlive(const std::weak_ptr<void>& self, Call call);

    Mutex m_mutex;
    std::weak_ptr<CachingFileReaderStream> m_stream GUARDED_BY(m_mutex);
    std::shared_ptr<CachingFileReaderObserver> m_observer GUARDED_BY(m_mutex);
    std::string m_key GUARDED_BY(m_mutex);
    std::atomic<bool> m_completeNotified {false}; // written under m_mutex
};
