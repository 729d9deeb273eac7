#pragma once

#include "core/Mutex.h"

#include <functional>
#include <memory>
#include <thread>

class GMainContextRef;

// The cost of the current network path, from GIO's GNetworkMonitor: a
// metered network ("network-metered") counts as expensive; constrained (a
// low-data mode) has no counterpart here and is always false.
//
// One process-wide monitor, made on first use and never stopped. Its thread
// ("Network Path", utility priority) runs a GMainContext of its own; every
// report reaches the handler there: once at start with the current state,
// then on each change GIO announces.
class NetworkPathMonitor {
public:
    using Handler = std::function<void(bool constrained, bool expensive)>;

    static NetworkPathMonitor& Get();

    // Sets the handler and starts the thread on the first call; a later call
    // replaces the handler (it gets the next report).
    void start(Handler handler);

    // Test seam: a path update with this metered state, delivered as GIO's
    // would be (on the monitor's thread, after the start report). Ignored
    // before start().
    void injectForTest(bool metered);

private:
    NetworkPathMonitor() = default;
    void run();
    void report(bool metered);
    static int OnInjected(void* data);
    static void OnChanged(void* monitor, int available, void* self);
    static void OnMeteredNotify(void* monitor, void* spec, void* self);

    Mutex m_mutex;
    Handler m_handler GUARDED_BY(m_mutex);
    // Made by start() before the thread runs; lives as long as the process.
    std::unique_ptr<GMainContextRef> m_context GUARDED_BY(m_mutex);
    std::thread m_thread;
};
