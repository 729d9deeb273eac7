#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// A plain-socket HTTP client for the server tests: it writes raw bytes and
// parses what comes back by hand, so the tests see exactly what was sent.
// Every wait is bounded.
class HttpTestClient {
public:
    struct Response {
        std::string statusLine; // without "HTTP/1.1 "
        std::vector<std::pair<std::string, std::string>> headers; // as sent
        std::string body;
        std::vector<std::string> chunks; // the pieces of a chunked body
        bool chunked = false;

        // The value of the first header of that name (case-insensitive), or "".
        std::string header(const std::string& name) const;
        int count(const std::string& name) const;
    };

    // Connects to 127.0.0.1:port (::1 with ipv6); a receive buffer size above
    // 0 is set first.
    explicit HttpTestClient(int port, int receiveBuffer = 0, bool ipv6 = false);
    ~HttpTestClient();
    HttpTestClient(const HttpTestClient&) = delete;
    HttpTestClient& operator=(const HttpTestClient&) = delete;

    bool connected() const { return m_fd >= 0; }
    bool send(const std::string& data);
    // Reads one whole response; nothing when it did not arrive in time or its
    // framing is not valid HTTP/1.1 (error() says which).
    std::optional<Response> readResponse(int timeoutMs = 5000);
    const std::string& error() const { return m_error; }
    // Reads until the buffer holds at least n bytes; false on time-out or close.
    bool readAtLeast(size_t n, int timeoutMs = 5000);
    // Reads at most n bytes that are available within the time-out.
    std::string readSome(size_t n, int timeoutMs);
    // Ends the sending side: the server reads the end of the stream.
    void shutdownWrite();
    // True once the server has closed the connection (end of stream or reset).
    bool waitClosed(int timeoutMs = 5000);
    void close();

    std::string& buffer() { return m_buffer; }

private:
    // One read into the buffer: false on time-out; sets m_closed at the end.
    bool readMore(int timeoutMs, size_t max = 65536);
    std::optional<Response> fail(const std::string& why);

    int m_fd = -1;
    bool m_closed = false;
    std::string m_buffer;
    std::string m_error;
};
