#pragma once

#include "core/Mutex.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <thread>

class AsyncHttpRequest;
class HttpConnection;
class HttpEventLoop;
class HttpListener;
class HttpResponse;
struct HttpRequest;

// A small HTTP server on a local port. It answers nothing itself: every
// request becomes an AsyncHttpRequest handed to one callback, and whoever holds
// that request answers it later from any thread. One event loop runs on the
// "HTTP Server" thread and does every write to a client connection.
class HttpServer {
public:
    // Runs on the "HTTP Server" thread, with no lock of the server held.
    using RequestCallback = std::function<void(std::shared_ptr<AsyncHttpRequest> request, void* context)>;

    // How long a connection may stay without progress: waiting for a request,
    // for its answer, or for the client to take what is being sent.
    static constexpr std::chrono::milliseconds kDefaultIdleTimeout {10000};

    // The name of every server's loop thread.
    static constexpr const char* kThreadName = "HTTP Server";

    HttpServer();
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Stores the callback and its context; called once, before start().
    void setCallback(RequestCallback callback, void* context);

    // The idle time-out of the connections of later starts (tests shorten it).
    void setIdleTimeout(std::chrono::milliseconds timeout);

    // Listens on every local address on the port (0: the system chooses) and
    // returns the port listened on, or -1 when it could not listen. When the
    // server already listens it returns the current port and does nothing else.
    int start(int port);

    // Closes every open connection and the listen socket and waits for the
    // server thread to end. Does nothing when the server is not listening.
    // Must not be called on the server thread (it is refused there).
    void stop();

    // Whether the calling thread is the "HTTP Server" thread of any server:
    // whatever runs there (the request callback, log lines of the server) must
    // not start or stop a server, which would wait for that thread or free
    // the server under its own loop.
    static bool OnServerThread();

private:
    friend class HttpConnection;
    friend class HttpListener;

    void run(int port) EXCLUDES(m_mutex);
    void processRequest(std::shared_ptr<HttpEventLoop> loop, std::shared_ptr<HttpResponse> response,
        std::shared_ptr<HttpRequest> request, int64_t id);
    // The connection filter, on the server thread.
    void connectionOpened(const std::shared_ptr<HttpConnection>& connection) EXCLUDES(m_connectionsMutex);
    void connectionClosed(const std::shared_ptr<HttpConnection>& connection) EXCLUDES(m_connectionsMutex);
    // The close task of stop(), on the server thread.
    void closeAll(const std::shared_ptr<HttpListener>& listener) EXCLUDES(m_connectionsMutex);

    std::thread m_thread GUARDED_BY(m_mutex);
    ConditionVariable m_cv; // a listen attempt completed, or the server stopped
    Mutex m_mutex; // the server mutex
    std::shared_ptr<HttpListener> m_listenSocket GUARDED_BY(m_mutex); // null while not listening
    int m_port GUARDED_BY(m_mutex) = -1;
    // Set under the server mutex once, before start(); the server thread,
    // started after that, reads them without it (stop() holds the mutex while
    // it waits for that thread).
    RequestCallback m_callback;
    void* m_context = nullptr;
    std::shared_ptr<HttpEventLoop> m_loop GUARDED_BY(m_mutex); // null while the thread is not running
    bool m_listenAttempted GUARDED_BY(m_mutex) = false;
    std::chrono::milliseconds m_idleTimeout GUARDED_BY(m_mutex) = kDefaultIdleTimeout;
    Mutex m_connectionsMutex; // the connections mutex
    std::set<std::shared_ptr<HttpConnection>> m_connections GUARDED_BY(m_connectionsMutex);
};
