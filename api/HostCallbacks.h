#pragma once

#include "api/tavrin.h"

#include <atomic>

// The host's callbacks and their user pointers, null at load. Registering
// functions store them; bridges on engine threads load the function pointer
// once per call, so a callback cleared concurrently is called once more or
// not at all, never through a null pointer.
extern std::atomic<tavrin_state_cb> g_state_cb;
extern std::atomic<void*> g_state_ud;

extern std::atomic<tavrin_log_cb> g_log_cb;
extern std::atomic<void*> g_log_ud;

extern std::atomic<tavrin_device_changed_cb> g_device_changed_cb;
extern std::atomic<void*> g_device_changed_ud;

extern std::atomic<tavrin_analysis_cb> g_analysis_cb;
extern std::atomic<void*> g_analysis_ud;

extern std::atomic<tavrin_cache_complete_cb> g_cache_complete_cb;
extern std::atomic<void*> g_cache_complete_ud;

// The three fetch callbacks share one user pointer.
extern std::atomic<tavrin_net_progress_cb> g_net_progress_cb;
extern std::atomic<tavrin_net_complete_cb> g_net_complete_cb;
extern std::atomic<tavrin_net_eventsource_cb> g_net_eventsource_cb;
extern std::atomic<void*> g_net_ud;

extern std::atomic<tavrin_net_cost_change_cb> g_net_cost_change_cb;
extern std::atomic<void*> g_net_cost_change_ud;

extern std::atomic<tavrin_http_request_cb> g_http_request_cb;
extern std::atomic<void*> g_http_request_ud;
