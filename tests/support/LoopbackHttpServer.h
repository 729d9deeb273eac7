#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// A scripted HTTP/1.1 server for tests, on 127.0.0.1 and ::1 only, at an
// ephemeral port (the same port on both). Each test registers what a path
// answers: a fixed Response or a handler function. Every loop of the server is
// bounded in time (socket time-outs, a bounded stall), and the destructor stops
// and joins everything. The HTTPS variant serves a certificate made for the
// test (for "localhost", 127.0.0.1 and ::1); hand certificatePath() to the client.
class LoopbackHttpServer {
public:
    using Headers = std::vector<std::pair<std::string, std::string>>;

    // One request as it arrived; headers in the order sent.
    struct Request {
        std::string method;
        std::string target; // path and query, as sent
        std::string path; // before "?"
        std::string query; // after "?", without it
        Headers headers;
        std::string body;
        // First header of that name (case-insensitive), or "" when absent.
        std::string header(const std::string& name) const;
        bool hasHeader(const std::string& name) const;
    };

    // What the server answers. The body is either `body` or, when
    // patternSize is set, patternSize bytes of Pattern() (made on the fly, so
    // large bodies cost no memory), or whatever `producer` yields.
    struct Response {
        int status = 200;
        Headers headers; // extra header lines, in order
        std::string body;
        std::optional<uint64_t> patternSize;
        // Streams the body: called until it returns false; each piece it puts
        // in `chunk` is sent at once (chunked encoding unless a size is given).
        std::function<bool(std::string& chunk)> producer;

        bool sendContentLength = true; // false: the size is never announced
        bool chunked = false; // Transfer-Encoding: chunked
        size_t chunkSize = 16384; // write (and chunk) size of the body
        // "bytes=N-" gives 206 with Content-Range, unless an If-Range names
        // another version than the ETag or Last-Modified among `headers`.
        bool honourRanges = true;
        bool gzip = false; // Content-Encoding: gzip of the whole body
        uint64_t throttleBytesPerSecond = 0;
        std::optional<uint64_t> stallAfter; // hold the body here until openGate()
        std::optional<uint64_t> dropAfter; // close the connection after this many body bytes
        bool closeConnection = false; // "Connection: close" and close after the answer

        static Response Text(
            int status, const std::string& body, const std::string& contentType = "text/plain");
        static Response Pattern(uint64_t size);
        static Response Redirect(int status, const std::string& location);
    };

    using Handler = std::function<Response(const Request&)>;

    explicit LoopbackHttpServer(bool https = false);
    ~LoopbackHttpServer();
    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    int port() const { return m_port; }
    bool https() const { return m_https; }
    bool hasIPv6() const { return m_listenV6 >= 0; }
    // "http://127.0.0.1:<port>" plus path (https for the HTTPS variant).
    std::string url(const std::string& path = "") const;
    // "http://[::1]:<port>" plus path.
    std::string urlV6(const std::string& path = "") const;
    // "http(s)://localhost:<port>" plus path (what the certificate names).
    std::string urlLocalhost(const std::string& path = "") const;
    // The PEM file of the test certificate (HTTPS variant only, else "").
    std::string certificatePath() const { return m_certPath; }

    // Exact path (without query); a later registration replaces an earlier one.
    void handle(const std::string& path, Handler handler);
    void serve(const std::string& path, const Response& response);
    // For paths without a registration (by default 404 "not found").
    void setDefaultHandler(Handler handler);

    // The stall gate shared by every response with stallAfter.
    void openGate();
    void closeGate();
    // Waits until a body is held at the gate; false after timeoutMs.
    bool waitForStall(int timeoutMs = 5000);

    std::vector<Request> requests() const;
    size_t requestCount() const;
    // Waits until at least n requests have arrived; false after timeoutMs.
    bool waitForRequests(size_t n, int timeoutMs = 5000) const;
    void clearRequests();
    // TCP connections accepted so far.
    size_t connectionCount() const { return m_connections; }

    // The byte at a stream offset of every pattern body: it repeats only
    // every 251 * 256 bytes, so a shift, gap or duplicate shows.
    static char PatternByte(uint64_t offset);
    static std::string Pattern(uint64_t offset, size_t size);

    // A gzip stream (stored blocks) of the data; any gzip reader decodes it.
    static std::string Gzip(const std::string& data);

    // Stops accepting, cuts every connection and joins the threads.
    void stop();

private:
    class Connection;
    struct Tls;

    void acceptLoop();
    void serveConnection(int fd);
    Response answer(const Request& request);
    void log(const Request& request);
    bool waitGate(int maxMs);

    bool m_https;
    std::unique_ptr<Tls> m_tls;
    std::string m_certPath;
    int m_listenV4 = -1;
    int m_listenV6 = -1;
    int m_port = 0;
    std::atomic<bool> m_stopping {false};
    std::atomic<size_t> m_connections {0};
    std::thread m_acceptThread;

    mutable std::mutex m_mutex; // guards everything below
    mutable std::condition_variable m_changed;
    std::vector<std::pair<std::string, Handler>> m_handlers;
    Handler m_defaultHandler;
    std::vector<Request> m_requests;
    struct ConnectionThread {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::vector<ConnectionThread> m_connectionThreads;
    std::vector<int> m_openFds;
    bool m_gateOpen = false;
    size_t m_stalled = 0;
};
