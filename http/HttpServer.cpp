/*
 * Runs the server's one loop thread and carries each request from a connection to the host's
 * callback. start() launches run() on a new thread and waits until it has published whether it
 * could listen; the loop then serves until stop() queues closeAll() on it and joins the thread.
 * m_mutex guards the start and stop state and stays held while stop() waits, whereas
 * m_connectionsMutex guards the set of open connections. That split lets connections drop out of
 * the set on the loop thread during that wait.
 */
#include "http/HttpServer.h"

#include "core/Logger.h"
#include "core/ThreadUtils.h"
#include "http/AsioEventLoop.h"
#include "http/AsyncHttpRequest.h"
#include "http/HttpConnection.h"
#include "http/HttpListener.h"
#include "http/HttpResponse.h"

namespace {

// The server thread of any server of the process.
thread_local bool t_onServerThread = false;

} // namespace

HttpServer::HttpServer() = default;

HttpServer::~HttpServer()
{
    stop();
    LockGuard<Mutex> lock(m_mutex);
    // Destroying a std::thread that is still joinable ends the process, so a thread that stop()
    // left is detached or joined here.
    if (m_thread.joinable()) {
        if (m_thread.get_id() == std::this_thread::get_id()) {
            m_thread.detach(); // destroyed from its own loop: it cannot wait for itself
        } else {
            m_thread.join();
        }
    }
}

bool HttpServer::OnServerThread()
{
    return t_onServerThread;
}

void HttpServer::setCallback(RequestCallback callback, void* context)
{
    LockGuard<Mutex> lock(m_mutex);
    m_callback = std::move(callback);
    m_context = context;
}

// run() copies the value once during its set-up, so a change made while the server runs counts
// from the next start().
void HttpServer::setIdleTimeout(std::chrono::milliseconds timeout)
{
    LockGuard<Mutex> lock(m_mutex);
    m_idleTimeout = timeout;
}

int HttpServer::start(int port)
{
    Logger::Get(); // the logger makes the process ignore SIGPIPE
    UniqueLock<Mutex> lock(m_mutex);
    if (!m_listenSocket) {
        if (m_thread.joinable()) {
            m_thread.join(); // a thread whose listen failed earlier
        }
        // Cleared before the thread exists, so the wait below ends on this attempt's result and
        // not on an earlier one's.
        m_listenAttempted = false;
        try {
            m_thread = std::thread([this, port] { run(port); });
        } catch (const std::system_error& e) {
            Logger::output(LogLevel::Error, "", "HTTP: Failed to start the server thread: %s", e.what());
            return -1;
        }
        // The wait releases m_mutex, which run() needs to publish its result; the loop covers
        // spurious wake-ups. With port 0, run() stores the port the system chose, and start()
        // returns that one.
        while (!m_listenAttempted) {
            m_cv.wait(lock);
        }
        // Joining under m_mutex works because run() takes that mutex for the last time when it
        // reports the attempt.
        if (!m_listenSocket) {
            m_thread.join();
            m_loop.reset();
        }
    }
    return m_port;
}

void HttpServer::run(int port)
{
    ThreadUtils::SetCurrentThreadName(kThreadName);
    // Set before the loop can run a callback and before the log lines below, so OnServerThread()
    // is already right for both.
    t_onServerThread = true;
    std::shared_ptr<AsioEventLoop> loop;
    std::shared_ptr<HttpListener> listener;
    int boundPort = -1;
    bool listening = false;
    try {
        loop = std::make_shared<AsioEventLoop>();
        loop->enter();
        std::chrono::milliseconds idleTimeout;
        {
            LockGuard<Mutex> lock(m_mutex);
            m_loop = loop;
            idleTimeout = m_idleTimeout;
        }
        listener = std::make_shared<HttpListener>(loop, this, idleTimeout);
        listening = listener->listen(port, boundPort);
    } catch (const std::exception& e) {
        Logger::output(LogLevel::Error, "", "HTTP: Server set-up failed: %s", e.what());
        listening = false;
    }

    if (listening) {
        Logger::output(LogLevel::Debug, "", "HTTP: Serving on port %d.", boundPort);
    } else {
        Logger::output(LogLevel::Error, "", "HTTP: Failed to setup listener on port %d.", port);
    }
    {
        // The outcome and the flag change under one lock, so once start() sees m_listenAttempted
        // it also sees the matching listener and port.
        LockGuard<Mutex> lock(m_mutex);
        if (listening) {
            m_listenSocket = listener;
            m_port = boundPort;
        } else {
            m_port = -1;
        }
        m_listenAttempted = true;
    }
    m_cv.notify_all();

    if (listening) {
        listener->accept();
        // The loop returns once no socket is left, which stop() arranges. A
        // handler that throws is logged and the loop goes on.
        for (;;) {
            // Asio lets run() be called again after a handler threw, without a restart; a normal
            // return ends the loop.
            try {
                loop->context().run();
                break;
            } catch (const std::exception& e) {
                Logger::output(LogLevel::Error, "", "HTTP: Error in the event loop: %s", e.what());
            }
        }
    }
    // The loop is null if creating it threw. The close has its own try because an exception
    // leaving a thread's function ends the process.
    if (loop) {
        try {
            loop->close();
        } catch (const std::exception& e) {
            Logger::output(LogLevel::Error, "", "HTTP: Error in the event loop: %s", e.what());
        }
    }
    Logger::output(LogLevel::Debug, "", "HTTP: Done serving.");
}

void HttpServer::processRequest(std::shared_ptr<HttpEventLoop> loop, std::shared_ptr<HttpResponse> response,
    std::shared_ptr<HttpRequest> request, int64_t id)
{
    // The request holds the response from here on, and the connection holds
    // it while it is open.
    HttpResponse& answer = *response;
    auto asyncRequest
        = std::make_shared<AsyncHttpRequest>(std::move(request), std::move(response), id, std::move(loop));
    // The handler holds the request and the request holds the response, a ring that the response
    // breaks by dropping its handlers when it ends or is aborted. It is set before the callback
    // runs, so a close during the callback already reaches the request.
    answer.onAborted([asyncRequest] { asyncRequest->abort(); });
    if (m_callback) {
        try {
            m_callback(std::move(asyncRequest), m_context);
        } catch (const std::exception& e) {
            Logger::output(LogLevel::Error, "", "HTTP: Request callback failed: %s", e.what());
        }
    } else {
        // With no callback the client still gets an answer: "200 OK" with "Content-Length: 0".
        answer.end(std::string());
    }
}

void HttpServer::connectionOpened(const std::shared_ptr<HttpConnection>& connection)
{
    ThreadUtils::AssertCurrentThreadIs(kThreadName);
    {
        LockGuard<Mutex> lock(m_connectionsMutex);
        m_connections.insert(connection);
    }
    // Started with the mutex released and the entry already in the set, so a connection that
    // closes during start() can take the mutex and be erased.
    connection->start();
}

void HttpServer::connectionClosed(const std::shared_ptr<HttpConnection>& connection)
{
    ThreadUtils::AssertCurrentThreadIs(kThreadName);
    LockGuard<Mutex> lock(m_connectionsMutex);
    m_connections.erase(connection);
}

void HttpServer::closeAll(const std::shared_ptr<HttpListener>& listener)
{
    ThreadUtils::AssertCurrentThreadIs(kThreadName);
    // Closing runs abort handlers, and through them host code: not under the
    // connections mutex, which each close takes again to drop its entry.
    std::set<std::shared_ptr<HttpConnection>> connections;
    {
        LockGuard<Mutex> lock(m_connectionsMutex);
        // The copy also keeps each connection alive through the loop below, which erasing from the
        // original set cannot disturb.
        connections = m_connections;
    }
    for (const auto& connection : connections) {
        connection->close();
    }
    listener->close();
}

void HttpServer::stop()
{
    UniqueLock<Mutex> lock(m_mutex);
    if (!m_listenSocket) {
        return;
    }
    if (m_loop && m_loop->isLoopThread()) {
        Logger::output(LogLevel::Error, "", "HTTP: stop() called on the server thread; refused.");
        return;
    }
    Logger::output(LogLevel::Info, "", "HTTP: stop() — port %d", m_port);
    size_t open;
    {
        LockGuard<Mutex> connectionsLock(m_connectionsMutex);
        open = m_connections.size();
    }
    auto listener = m_listenSocket;
    // The task owns a reference to the listener, and this stays valid for it because the join
    // below comes before stop() returns.
    m_loop->defer([this, listener] { closeAll(listener); });
    Logger::output(LogLevel::Info, "",
        "HTTP: stop() — deferred close of %zu socket(s) + listener, waiting for thread.join()", open);
    auto began = std::chrono::steady_clock::now();
    if (m_thread.joinable()) {
        m_thread.join();
    }
    auto elapsed
        = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    Logger::output(LogLevel::Info, "", "HTTP: stop() — thread.join returned after %lld ms",
        static_cast<long long>(elapsed.count()));
    // Cleared only after the join, when the thread no longer uses any of it; a null m_listenSocket
    // lets a later start() launch a new thread.
    m_listenSocket.reset();
    m_port = -1;
    m_loop.reset();
    m_listenAttempted = false;
    m_cv.notify_all();
}
