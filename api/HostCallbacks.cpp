#include "api/HostCallbacks.h"

// Constant-initialised: usable before any constructor of the library runs,
// and by engine threads still running while the process exits.
constinit HostCallback<CallbackPair<tavrin_state_cb>> g_state_callback;
constinit HostCallback<CallbackPair<tavrin_log_cb>> g_log_callback;
constinit HostCallback<CallbackPair<tavrin_device_changed_cb>> g_device_changed_callback;
constinit HostCallback<CallbackPair<tavrin_analysis_cb>> g_analysis_callback;
constinit HostCallback<CallbackPair<tavrin_cache_complete_cb>> g_cache_complete_callback;
constinit HostCallback<FetchCallbacks> g_net_callbacks;
constinit HostCallback<CallbackPair<tavrin_net_cost_change_cb>> g_net_cost_change_callback;
constinit HostCallback<CallbackPair<tavrin_http_request_cb>> g_http_request_callback;
