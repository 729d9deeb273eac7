#pragma once

#include "api/tavrin.h"
#include "core/Mutex.h"

// One registration of the host: its callback functions and their user
// pointer, stored and read as one, so that a bridge never calls a new
// function with an old pointer (or the other way round) while the host
// registers anew on another thread. Bridges take a copy and call it with no
// lock held; a callback cleared meanwhile is called once more or not at all.
template <typename Registration> class HostCallback {
public:
    void store(const Registration& registration)
    {
        LockGuard<Mutex> guard(m_mutex);
        m_registration = registration;
    }

    Registration load() const
    {
        LockGuard<Mutex> guard(m_mutex);
        return m_registration;
    }

private:
    mutable Mutex m_mutex; // a leaf: held only to copy the registration
    Registration m_registration GUARDED_BY(m_mutex) {};
};

// A callback with a user pointer of its own.
template <typename Function> struct CallbackPair {
    Function function = nullptr;
    void* userData = nullptr;
};

// The three fetch callbacks share one user pointer.
struct FetchCallbacks {
    tavrin_net_progress_cb progress = nullptr;
    tavrin_net_complete_cb complete = nullptr;
    tavrin_net_eventsource_cb eventSource = nullptr;
    void* userData = nullptr;
};

// Empty at load.
extern HostCallback<CallbackPair<tavrin_state_cb>> g_state_callback;
extern HostCallback<CallbackPair<tavrin_log_cb>> g_log_callback;
extern HostCallback<CallbackPair<tavrin_device_changed_cb>> g_device_changed_callback;
extern HostCallback<CallbackPair<tavrin_analysis_cb>> g_analysis_callback;
extern HostCallback<CallbackPair<tavrin_cache_complete_cb>> g_cache_complete_callback;
extern HostCallback<FetchCallbacks> g_net_callbacks;
extern HostCallback<CallbackPair<tavrin_net_cost_change_cb>> g_net_cost_change_callback;
extern HostCallback<CallbackPair<tavrin_http_request_cb>> g_http_request_callback;
