#include "api/HostApiGuard.h"
#include "api/HostApiJson.h"
#include "api/HostCallbacks.h"
#include "api/tavrin.h"
#include "core/Logger.h"
#include "core/Mutex.h"
#include "core/Utils.h"
#include "http/AsyncHttpRequest.h"
#include "http/HttpRequest.h"
#include "http/HttpServer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Made once and never destroyed, so that they stay valid during process exit.
// Lock order: g_httpLock before g_requestLock.
Mutex& g_httpLock = *new Mutex; // held across a whole start or stop
std::shared_ptr<HttpServer>& g_httpServer GUARDED_BY(g_httpLock) = *new std::shared_ptr<HttpServer>;
Mutex& g_requestLock = *new Mutex; // never held while calling out
std::map<int64_t, std::shared_ptr<AsyncHttpRequest>>& g_requestMap GUARDED_BY(g_requestLock)
    = *new std::map<int64_t, std::shared_ptr<AsyncHttpRequest>>;

// Set while this thread starts or stops the server: a host callback that runs
// meanwhile (a log line) must not start or stop it again.
thread_local bool t_inStartOrStop = false;

// A start or stop from the server thread (any callback that runs there: the
// request callback, log lines of the server) would have the server wait for
// itself or be freed under its own loop; one nested in another start or stop
// would take g_httpLock twice.
bool RefusedHere(const char* function)
{
    if (HttpServer::OnServerThread()) {
        Logger::output(LogLevel::Error, "", "%s called on the HTTP server thread; refused.", function);
        return true;
    }
    if (t_inStartOrStop) {
        Logger::output(
            LogLevel::Error, "", "%s called while the HTTP server starts or stops; refused.", function);
        return true;
    }
    return false;
}

// Marks this thread as starting or stopping the server for a scope.
class StartOrStopScope {
public:
    StartOrStopScope() { t_inStartOrStop = true; }
    ~StartOrStopScope() { t_inStartOrStop = false; }
    StartOrStopScope(const StartOrStopScope&) = delete;
    StartOrStopScope& operator=(const StartOrStopScope&) = delete;
};

// Header names and values, paths and queries come from the client as bytes;
// the host is promised UTF-8.
void WriteClientText(HostJsonWriter& json, const std::string& text)
{
    for (unsigned char c : text) {
        if (c >= 0x80) {
            json.string(Utils::ToValidUtf8(text));
            return;
        }
    }
    json.string(text);
}

// Takes the pending request out of the map when finished is true; null when
// the id is not pending.
std::shared_ptr<AsyncHttpRequest> FindPending(int64_t id, bool finished)
{
    LockGuard<Mutex> lock(g_requestLock);
    const auto entry = g_requestMap.find(id);
    if (entry == g_requestMap.end()) {
        return nullptr;
    }
    std::shared_ptr<AsyncHttpRequest> request = entry->second;
    if (finished) {
        g_requestMap.erase(entry);
    }
    return request;
}

void ForgetPending(int64_t id)
{
    LockGuard<Mutex> lock(g_requestLock);
    g_requestMap.erase(id);
}

// Writes the request JSON into the calling thread's writer, whose buffers are
// reused from one request to the next; the text stays valid until the next
// call on this thread.
struct RequestJsonBuffers {
    HostJsonWriter json;
    std::vector<const std::pair<std::string, std::string>*> headers;
};

// The calling thread's buffers, behind a call the compiler keeps: inlined, each
// use of a thread_local object looks it up again (dozens of lookups a request).
[[gnu::noinline]] RequestJsonBuffers& ThreadRequestJsonBuffers()
{
    thread_local RequestJsonBuffers buffers;
    return buffers;
}

void AppendRaw(rapidjson::StringBuffer& out, std::string_view text)
{
    std::memcpy(out.Push(text.size()), text.data(), text.size());
}

// Appends a client text as a JSON string, exactly as WriteClientText writes
// it. Printable ASCII without a quote or a backslash, which the writer passes
// through as it is (nearly every method, path and header), is copied in one
// piece; anything else goes through the writer on its own.
void AppendClientText(HostJsonWriter& json, std::string_view text)
{
    static constexpr auto kPlain = [] {
        std::array<bool, 256> plain {};
        for (int byte = 0x20; byte < 0x80; ++byte) {
            plain[byte] = byte != '"' && byte != '\\';
        }
        return plain;
    }();
    const bool plain
        = std::all_of(text.begin(), text.end(), [](char c) { return kPlain[static_cast<unsigned char>(c)]; });
    if (plain) {
        char* out = json.buffer.Push(text.size() + 2);
        out[0] = '"';
        std::memcpy(out + 1, text.data(), text.size());
        out[text.size() + 1] = '"';
        return;
    }
    json.writer.Reset(json.buffer); // one value of its own, no separator
    WriteClientText(json, std::string(text));
}

// Writes the request JSON into the calling thread's buffers, reused from one
// request to the next; the text stays valid until the next call on this
// thread. The object's shape is fixed, so only its texts need the writer.
const char* RequestJson(const AsyncHttpRequest& request)
{
    RequestJsonBuffers& buffers = ThreadRequestJsonBuffers();
    HostJsonWriter& json = buffers.json;
    auto& headers = buffers.headers;
    rapidjson::StringBuffer& out = json.buffer;
    out.Clear();
    headers.clear();

    static const HttpRequest kNone;
    const HttpRequest& http = request.request() ? *request.request() : kNone;
    char id[24];
    AppendRaw(out, "{\"id\":");
    AppendRaw(out,
        std::string_view(id, static_cast<size_t>(std::to_chars(id, id + sizeof(id), request.id()).ptr - id)));
    AppendRaw(out, ",\"method\":");
    AppendClientText(json, http.method);
    AppendRaw(out, ",\"path\":");
    AppendClientText(json, http.url);
    AppendRaw(out, ",\"query\":");
    AppendClientText(json, http.query);
    AppendRaw(out, ",\"remoteAddress\":");
    AppendClientText(json, AsyncHttpRequest::AddressAsText(http.remoteAddress));
    AppendRaw(out, ",\"headers\":{");
    for (const auto& header : http.headers) {
        headers.push_back(&header);
    }
    // Names in ascending byte order; of a name sent twice, the later value.
    // The pointers run in arrival order, so they order equal names as a
    // stable sort would, without its buffer.
    std::sort(headers.begin(), headers.end(), [](const auto* a, const auto* b) {
        const int order = a->first.compare(b->first);
        return order != 0 ? order < 0 : a < b;
    });
    bool first = true;
    for (size_t i = 0; i < headers.size(); ++i) {
        if (i + 1 < headers.size() && headers[i + 1]->first == headers[i]->first) {
            continue; // a later one of the same name follows
        }
        if (!first) {
            AppendRaw(out, ",");
        }
        first = false;
        AppendClientText(json, headers[i]->first);
        AppendRaw(out, ":");
        AppendClientText(json, headers[i]->second);
    }
    AppendRaw(out, "}}");
    return out.GetString();
}

void HandOver(const std::shared_ptr<AsyncHttpRequest>& request);

// On the "HTTP Server" thread, for every request.
void internal_http_request_received(std::shared_ptr<AsyncHttpRequest> request, void*)
{
    if (!request) {
        return;
    }
    GuardedExport("internal_http_request_received", [&] { HandOver(request); });
}

// Parked in g_requestMap from here on, so the host may answer it from any
// thread, even before its callback returns.
void HandOver(const std::shared_ptr<AsyncHttpRequest>& request)
{
    const auto callback = g_http_request_callback.load();
    if (callback.function == nullptr) {
        request->complete(500, {}, "", false, false);
        return;
    }
    {
        LockGuard<Mutex> lock(g_requestLock);
        g_requestMap[request->id()] = request;
    }
    callback.function(RequestJson(*request), callback.userData);
}

void StopServerLocked() REQUIRES(g_httpLock)
{
    g_httpLock.assertHeld();
    if (g_httpServer) {
        g_httpServer->stop();
        g_httpServer.reset();
    }
    // The dropped requests are released outside g_requestLock.
    std::map<int64_t, std::shared_ptr<AsyncHttpRequest>> dropped;
    {
        LockGuard<Mutex> lock(g_requestLock);
        dropped.swap(g_requestMap);
    }
}

} // namespace

extern "C" TAVRIN_EXPORT int tavrin_http_start(int port)
{
    return GuardedExport("tavrin_http_start", -1, [&] {
        if (RefusedHere("tavrin_http_start")) {
            return -1;
        }
        LockGuard<Mutex> lock(g_httpLock);
        const StartOrStopScope scope;
        StopServerLocked();
        g_httpServer = std::make_shared<HttpServer>();
        g_httpServer->setCallback(internal_http_request_received, nullptr);
        return g_httpServer->start(port);
    });
}

extern "C" TAVRIN_EXPORT void tavrin_http_stop(void)
{
    GuardedExport("tavrin_http_stop", [] {
        if (RefusedHere("tavrin_http_stop")) {
            return;
        }
        LockGuard<Mutex> lock(g_httpLock);
        const StartOrStopScope scope;
        StopServerLocked();
    });
}

extern "C" TAVRIN_EXPORT void tavrin_http_set_request_callback(
    tavrin_http_request_cb callback, void* userData)
{
    g_http_request_callback.store({callback, userData});
}

extern "C" TAVRIN_EXPORT void tavrin_http_complete_request(
    long long requestId, int status, const char* headersJson, const char* body, int more, int reserved)
{
    GuardedExport("tavrin_http_complete_request", [&] {
        const auto request = FindPending(requestId, more == 0);
        if (!request) {
            return;
        }
        request->complete(status, ReadHostHeaderMap(headersJson), body ? std::string(body) : std::string(),
            more != 0, reserved != 0);
    });
}

extern "C" TAVRIN_EXPORT unsigned char tavrin_http_send_data(long long requestId, const void* data, int len)
{
    return GuardedExport("tavrin_http_send_data", static_cast<unsigned char>(0), [&]() -> unsigned char {
        if (len < 0 || (len > 0 && data == nullptr)) {
            Logger::output(LogLevel::Error, "",
                "tavrin_http_send_data: invalid data (%d bytes at %p); ignored.", len, data);
            return 0;
        }
        const auto request = FindPending(requestId, len == 0);
        if (!request) {
            return 0;
        }
        const std::string chunk
            = len > 0 ? std::string(static_cast<const char*>(data), static_cast<size_t>(len)) : std::string();
        return request->sendData(chunk) ? 1 : 0;
    });
}

extern "C" TAVRIN_EXPORT void tavrin_http_send_file(
    long long requestId, const char* headersJson, const char* path)
{
    GuardedExport("tavrin_http_send_file", [&] {
        if (path == nullptr) {
            Logger::output(
                LogLevel::Error, "", "tavrin_http_send_file: no path for request %lld; ignored.", requestId);
            return;
        }
        const auto request = FindPending(requestId, true);
        if (!request) {
            return;
        }
        const int64_t id = requestId;
        request->streamFile(std::string(path), ReadHostHeaderMap(headersJson), [id] { ForgetPending(id); });
    });
}
