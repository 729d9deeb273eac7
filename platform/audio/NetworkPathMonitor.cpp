#include "platform/audio/NetworkPathMonitor.h"

#include "core/ThreadUtils.h"
#include "platform/lib/gio/GioRef.h"

namespace {

struct Injection {
    NetworkPathMonitor* monitor;
    bool metered;
};

} // namespace

NetworkPathMonitor& NetworkPathMonitor::Get()
{
    static NetworkPathMonitor* instance = new NetworkPathMonitor();
    return *instance;
}

void NetworkPathMonitor::start(Handler handler)
{
    LockGuard<Mutex> guard(m_mutex);
    m_handler = std::move(handler);
    if (m_context)
        return;
    m_context = std::make_unique<GMainContextRef>();
    // The monitor lives as long as the process; its thread is never joined.
    m_thread = std::thread([this] { run(); });
    m_thread.detach();
}

// Runs on the "Network Path" thread.
void NetworkPathMonitor::report(bool metered)
{
    Handler handler;
    {
        LockGuard<Mutex> guard(m_mutex);
        handler = m_handler;
    }
    if (handler)
        handler(false, metered);
}

void NetworkPathMonitor::OnChanged(void* monitor, int, void* self)
{
    static_cast<NetworkPathMonitor*>(self)->report(
        g_network_monitor_get_network_metered(G_NETWORK_MONITOR(monitor)) != FALSE);
}

void NetworkPathMonitor::OnMeteredNotify(void* monitor, void*, void* self)
{
    OnChanged(monitor, 0, self);
}

int NetworkPathMonitor::OnInjected(void* data)
{
    auto* injection = static_cast<Injection*>(data);
    injection->monitor->report(injection->metered);
    delete injection;
    return G_SOURCE_REMOVE;
}

void NetworkPathMonitor::injectForTest(bool metered)
{
    LockGuard<Mutex> guard(m_mutex);
    if (!m_context)
        return;
    // Queued on the monitor's context; its loop runs it in order.
    g_main_context_invoke(m_context->get(), OnInjected, new Injection {this, metered});
}

void NetworkPathMonitor::run()
{
    ThreadUtils::SetCurrentThreadName("Network Path");
    ThreadUtils::LowerCurrentThreadToUtilityPriority();

    GMainContext* context;
    {
        LockGuard<Mutex> guard(m_mutex);
        context = m_context->get();
    }
    g_main_context_push_thread_default(context);
    // The default monitor emits its signals in the context that is the
    // thread default where it is first asked for: ours.
    GNetworkMonitor* monitor = g_network_monitor_get_default();
    g_signal_connect(monitor, "network-changed", G_CALLBACK(OnChanged), this);
    g_signal_connect(monitor, "notify::network-metered", G_CALLBACK(OnMeteredNotify), this);
    report(g_network_monitor_get_network_metered(monitor) != FALSE);

    GMainLoopRef loop(context);
    g_main_loop_run(loop.get());
}
