#include "api/HostCallbacks.h"

std::atomic<tavrin_state_cb> g_state_cb {nullptr};
std::atomic<void*> g_state_ud {nullptr};

std::atomic<tavrin_log_cb> g_log_cb {nullptr};
std::atomic<void*> g_log_ud {nullptr};

std::atomic<tavrin_device_changed_cb> g_device_changed_cb {nullptr};
std::atomic<void*> g_device_changed_ud {nullptr};

std::atomic<tavrin_analysis_cb> g_analysis_cb {nullptr};
std::atomic<void*> g_analysis_ud {nullptr};

std::atomic<tavrin_cache_complete_cb> g_cache_complete_cb {nullptr};
std::atomic<void*> g_cache_complete_ud {nullptr};

std::atomic<tavrin_net_progress_cb> g_net_progress_cb {nullptr};
std::atomic<tavrin_net_complete_cb> g_net_complete_cb {nullptr};
std::atomic<tavrin_net_eventsource_cb> g_net_eventsource_cb {nullptr};
std::atomic<void*> g_net_ud {nullptr};

std::atomic<tavrin_net_cost_change_cb> g_net_cost_change_cb {nullptr};
std::atomic<void*> g_net_cost_change_ud {nullptr};

std::atomic<tavrin_http_request_cb> g_http_request_cb {nullptr};
std::atomic<void*> g_http_request_ud {nullptr};
