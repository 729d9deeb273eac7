#include "api/HostCallbacks.h"

std::atomic<tavrin_log_cb> g_log_cb {nullptr};
std::atomic<void*> g_log_ud {nullptr};

std::atomic<tavrin_net_progress_cb> g_net_progress_cb {nullptr};
std::atomic<tavrin_net_complete_cb> g_net_complete_cb {nullptr};
std::atomic<tavrin_net_eventsource_cb> g_net_eventsource_cb {nullptr};
std::atomic<void*> g_net_ud {nullptr};

std::atomic<tavrin_http_request_cb> g_http_request_cb {nullptr};
std::atomic<void*> g_http_request_ud {nullptr};
