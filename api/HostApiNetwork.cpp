/*
 * Connects the host's C functions for network fetches with NetworkRequestManager, in both
 * directions. A fetch text goes through parsing and an offset check before it reaches the manager
 * as a request; progress, completion and event-source messages come back through the bridge
 * functions. The bridges get no context pointer: they look up the host's functions in the global
 * registration slots at each event, so a new registration takes effect from the next event on.
 * Both registration exports fill the slot first and install the bridge second.
 */
#include "api/FetchRequest.h"
#include "api/HostApiArguments.h"
#include "api/HostApiGuard.h"
#include "api/HostApiJson.h"
#include "api/HostCallbacks.h"
#include "api/tavrin.h"
#include "core/Logger.h"
#include "core/Utils.h"
#include "network/NetworkRequestContext.h"
#include "network/NetworkRequestManager.h"
#include "player/AudioPlayer.h"

#include <cstdint>
#include <memory>
#include <string>

namespace {

// The bridges run on the "Network Manager" thread (completions of never
// started fetches on the thread calling tavrin_network_initialize).
void internal_net_progress(void*, int id, uint64_t received, uint64_t expected)
{
    // One copy serves both the null check and the call, so the function and its user pointer
    // belong to the same registration even if the host registers anew in between.
    const FetchCallbacks callbacks = g_net_callbacks.load();
    if (callbacks.progress != nullptr) {
        callbacks.progress(id, received, expected, callbacks.userData);
    }
}

void internal_net_complete(void*, int id, const NetworkResponseHeaders& headers, int code, const std::string&,
    const std::string& body, uint64_t fileBytes, const std::string& responseType)
{
    const FetchCallbacks callbacks = g_net_callbacks.load();
    const tavrin_net_complete_cb callback = callbacks.complete;
    if (callback == nullptr) {
        return;
    }
    HostJsonWriter json;
    json.writer.StartObject();
    // Names and values are both written as plain strings: inside an object the writer takes them
    // in turn as key and value and sets the colon and comma itself. A header a with value 1 gives
    // {"a":"1"}, so the two calls must stay paired and in this order.
    for (const auto& [name, value] : headers) {
        json.string(name);
        json.string(value);
    }
    json.writer.EndObject();
    const std::string headersJson = json.text();
    // Binary bodies go out byte for byte. They may contain NUL, so the host has to go by the size,
    // not by a terminator.
    if (responseType == "arraybuffer") {
        callback(id, code, headersJson.c_str(), body.c_str(), body.size(), responseType.c_str(), fileBytes,
            callbacks.userData);
        return;
    }
    // The body is const, so a copy is cleaned. The size is read from that copy afterwards and
    // therefore matches the text passed along. Copy and header text are locals: the host's
    // pointers end with the callback.
    std::string text = body;
    Utils::CleanUtf8String(text);
    callback(id, code, headersJson.c_str(), text.c_str(), text.size(), responseType.c_str(), fileBytes,
        callbacks.userData);
}

void internal_net_eventsource(void*, int id, const std::string& event, const std::string& data)
{
    const FetchCallbacks callbacks = g_net_callbacks.load();
    if (callbacks.eventSource != nullptr) {
        callbacks.eventSource(id, event.c_str(), data.c_str(), callbacks.userData);
    }
}

// On the registering host thread, then on the network path monitor's thread.
void internal_net_cost_change(void*, bool constrained, bool expensive)
{
    const auto callback = g_net_cost_change_callback.load();
    if (callback.function != nullptr) {
        callback.function(constrained ? 1 : 0, expensive ? 1 : 0, callback.userData);
    }
}

} // namespace

extern "C" TAVRIN_EXPORT void tavrin_network_initialize(void)
{
    GuardedExport("tavrin_network_initialize", [] { NetworkRequestManager::Get().initialize(); });
}

extern "C" TAVRIN_EXPORT void tavrin_network_set_request_callbacks(tavrin_net_progress_cb progress,
    tavrin_net_complete_cb complete, tavrin_net_eventsource_cb eventSource, void* userData)
{
    GuardedExport("tavrin_network_set_request_callbacks", [&] {
        g_net_callbacks.store({progress, complete, eventSource, userData});
        NetworkRequestManager::Get().setEventCallbacks(
            internal_net_progress, internal_net_complete, internal_net_eventsource, nullptr);
    });
}

extern "C" TAVRIN_EXPORT void tavrin_network_set_cost_change_callback(
    tavrin_net_cost_change_cb callback, void* userData)
{
    GuardedExport("tavrin_network_set_cost_change_callback", [&] {
        // The slot must be filled before the bridge is installed, because the bridge first runs on
        // this very thread during registration and would find no function to report to.
        g_net_cost_change_callback.store({callback, userData});
        AudioPlayer::Get().setNetworkCostChangeCallback(internal_net_cost_change, nullptr);
    });
}

extern "C" TAVRIN_EXPORT void tavrin_network_fetch(const char* fetchJson)
{
    GuardedExport("tavrin_network_fetch", [&] {
        if (!RequireText("tavrin_network_fetch", fetchJson)) {
            return;
        }
        const auto request = FetchRequest::Parse(fetchJson);
        if (!request) {
            return;
        }
        // Offsets past 2 GiB are real (large downloads resumed); a negative one
        // would be widened to an offset past any file, so it is refused.
        if (request->offset < 0) {
            Logger::output(LogLevel::Error, "",
                "tavrin_network_fetch: offset %lld of request %d is negative; no fetch made.",
                static_cast<long long>(request->offset), request->id);
            return;
        }
        NetworkRequestManager::Get().request(request->makeContext());
    });
}

extern "C" TAVRIN_EXPORT void tavrin_network_cancel(int requestId)
{
    GuardedExport("tavrin_network_cancel", [&] { NetworkRequestManager::Get().cancel(requestId); });
}
