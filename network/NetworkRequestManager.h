#pragma once

#include "core/Mutex.h"
#include "network/NetworkRequestContext.h"
#include "platform/lib/curl/CurlMulti.h"

#include <atomic>
#include <map>
#include <memory>
#include <thread>
#include <vector>

// The process-wide fetch service: one "Network Manager" thread runs every host
// fetch over one libcurl multi handle and reports progress, events and
// completions through the callbacks of each request. Made on first use and
// never destroyed; an exit handler stops its thread.
//
// Host threads queue requests and cancellations; only the manager thread
// touches running transfers. Every request is completed exactly once.
class NetworkRequestManager {
public:
    // The name of the one thread that runs every transfer.
    static constexpr const char* kThreadName = "Network Manager";

    static NetworkRequestManager& Get();

    // Stored for requests queued later (the host sets them before its first
    // fetch). Any thread.
    void setEventCallbacks(NetworkProgressCallback progress, NetworkCompletionCallback completion,
        NetworkEventSourceCallback eventSource, void* userData);

    // Queues a request and wakes the thread. Any thread, also from inside a
    // fetch callback.
    void request(const std::shared_ptr<NetworkRequestContext>& context);

    // Queues a cancellation: a running request with this id completes with
    // kCancelled on the manager thread; an unknown or finished id does nothing.
    void cancel(int id);

    // Reset: every running request is cancelled by the thread on its next
    // pass, and every queued one is completed at once on the caller's thread
    // (code 0: it never started).
    void initialize();

    // Wakes the thread out of its wait on the multi handle.
    void tickle();

    // Ends the thread and joins it (the exit handler calls it).
    void stop();

private:
    NetworkRequestManager();
    static void CreateSingletonStatic();

    using ActiveMap = std::multimap<int, std::shared_ptr<NetworkRequestContext>>;

    // The "Network Manager" thread, and what only it runs.
    void run();
    void finishTransfers() EXCLUDES(m_mutex);
    void startAndCancel() EXCLUDES(m_mutex);
    void failAllTransfers(CURLMcode code) EXCLUDES(m_mutex);
    void forgetActive(const std::shared_ptr<NetworkRequestContext>& context) EXCLUDES(m_mutex);
    void detach(NetworkRequestContext& context);

    std::thread m_thread;
    Mutex m_mutex;
    // Running requests by id. A host that reuses an id while the first request
    // still runs gets both run and reported; a cancellation ends both.
    ActiveMap m_active GUARDED_BY(m_mutex);
    std::vector<std::shared_ptr<NetworkRequestContext>> m_pending GUARDED_BY(m_mutex);
    std::vector<int> m_cancelled GUARDED_BY(m_mutex);
    CurlMulti m_multi;
    std::atomic<bool> m_running {true};
    std::atomic<bool> m_stopped {false};
    std::atomic<NetworkProgressCallback> m_progressCallback {nullptr};
    std::atomic<NetworkCompletionCallback> m_completionCallback {nullptr};
    std::atomic<NetworkEventSourceCallback> m_eventSourceCallback {nullptr};
    std::atomic<void*> m_userData {nullptr};
    // Manager thread only: the requests whose handles are on m_multi, by
    // handle. Holding them here keeps each context alive while libcurl uses it.
    std::map<CURL*, std::shared_ptr<NetworkRequestContext>> m_transfers;
};
