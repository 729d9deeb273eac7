/*
 * Drives one loopback TCP connection for the tests, sending raw bytes and parsing the responses
 * strictly. Received bytes enter through readMore, which appends them to m_buffer; readAtLeast and
 * waitClosed leave them there, while readSome and a successful readResponse take theirs off the
 * front. A negative m_fd means there is no socket, and m_closed means the peer has ended or reset
 * the stream, after which buffered bytes can still be read. The calls that read in a loop fix a
 * deadline on entry and give each read only the time left.
 */
#include "HttpTestClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace {

using Clock = std::chrono::steady_clock;

// Never negative, because poll takes a negative time-out as waiting without end. A past deadline
// gives 0, with which poll checks once and returns at once.
int RemainingMs(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

} // namespace

std::string HttpTestClient::Response::header(const std::string& name) const
{
    for (const auto& [key, value] : headers) {
        if (strcasecmp(key.c_str(), name.c_str()) == 0) {
            return value;
        }
    }
    return {};
}

// Tells a missing header from an empty one, which header() both reports as "", and shows repeats,
// of which header() returns only the first.
int HttpTestClient::Response::count(const std::string& name) const
{
    int n = 0;
    for (const auto& header : headers) {
        n += strcasecmp(header.first.c_str(), name.c_str()) == 0 ? 1 : 0;
    }
    return n;
}

HttpTestClient::HttpTestClient(int port, int receiveBuffer, bool ipv6)
{
    m_fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0) {
        return;
    }
    // Set before connect, since TCP settles the window scale in the handshake and a later change
    // cannot alter it.
    if (receiveBuffer > 0) {
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
    }
    int result;
    if (ipv6) {
        sockaddr_in6 address {};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(static_cast<uint16_t>(port));
        address.sin6_addr = in6addr_loopback;
        result = ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    } else {
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        result = ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    }
    if (result != 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

HttpTestClient::~HttpTestClient()
{
    close();
}

void HttpTestClient::close()
{
    if (m_fd >= 0) {
        ::close(m_fd);
        // Reset so that the destructor after an explicit close() does not close a descriptor
        // number that may by then belong to something else.
        m_fd = -1;
    }
}

void HttpTestClient::shutdownWrite()
{
    if (m_fd >= 0) {
        ::shutdown(m_fd, SHUT_WR);
    }
}

bool HttpTestClient::send(const std::string& data)
{
    size_t sent = 0;
    while (m_fd >= 0 && sent < data.size()) {
        // One call may accept only part of the data, so the loop goes on from sent. MSG_NOSIGNAL
        // makes writing to a closed connection an error return; otherwise SIGPIPE would end the
        // test process.
        ssize_t n = ::send(m_fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        sent += static_cast<size_t>(n);
    }
    return sent == data.size();
}

bool HttpTestClient::readMore(int timeoutMs, size_t max)
{
    if (m_fd < 0 || m_closed) {
        return false;
    }
    pollfd pfd {m_fd, POLLIN, 0};
    if (::poll(&pfd, 1, timeoutMs) <= 0) {
        return false;
    }
    std::string chunk(max, '\0');
    ssize_t n = ::recv(m_fd, chunk.data(), chunk.size(), 0);
    // 0 is the orderly end of the stream, a negative result an error such as a reset. Both count
    // as closed, and the socket is not read again.
    if (n <= 0) {
        m_closed = true;
        return false;
    }
    m_buffer.append(chunk.data(), static_cast<size_t>(n));
    return true;
}

bool HttpTestClient::readAtLeast(size_t n, int timeoutMs)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (m_buffer.size() < n) {
        // readMore also returns false when a signal interrupts poll, so false alone does not end
        // the wait; a closed stream or a used-up deadline does.
        if (!readMore(RemainingMs(deadline)) && (m_closed || RemainingMs(deadline) == 0)) {
            return false;
        }
    }
    return true;
}

std::string HttpTestClient::readSome(size_t n, int timeoutMs)
{
    // Buffered bytes are returned at once, even if fewer than n. Limiting the read to n leaves
    // further bytes in the socket, where they go on filling the receive window.
    if (m_buffer.empty()) {
        readMore(timeoutMs, n);
    }
    std::string out = m_buffer.substr(0, n);
    m_buffer.erase(0, out.size());
    return out;
}

bool HttpTestClient::waitClosed(int timeoutMs)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!m_closed) {
        // Data ahead of the close is buffered and the loop goes on, because the end of the stream
        // shows only after everything before it has been read.
        if (!readMore(RemainingMs(deadline)) && !m_closed && RemainingMs(deadline) == 0) {
            return false;
        }
    }
    return true;
}

std::optional<HttpTestClient::Response> HttpTestClient::fail(const std::string& why)
{
    m_error = why;
    return std::nullopt;
}

// Strict HTTP/1.1 framing: every line ends in CRLF, chunk sizes are hex digits
// only, each chunk's data is followed by exactly CRLF and the body ends with
// the last chunk and the empty line after its (empty) trailer. Anything else is
// a framing fault of the server and fails the read.
std::optional<HttpTestClient::Response> HttpTestClient::readResponse(int timeoutMs)
{
    m_error.clear();
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    auto more = [&] { return readMore(RemainingMs(deadline)) || (!m_closed && RemainingMs(deadline) > 0); };
    // Waits until the buffer holds n bytes from the start.
    auto have = [&](size_t n) {
        while (m_buffer.size() < n) {
            if (!more()) {
                return false;
            }
        }
        return true;
    };
    // The end of the CRLF-terminated line starting at pos; a bare LF fails.
    auto lineEnd = [&](size_t pos) -> std::optional<size_t> {
        size_t lf;
        while ((lf = m_buffer.find('\n', pos)) == std::string::npos) {
            if (!more()) {
                return std::nullopt;
            }
        }
        // npos inside the optional marks a malformed line, nullopt one that did not come, so
        // callers can word the error. Without the lf == pos test, a bare LF at pos would be judged
        // by the byte before its line.
        if (lf == pos || m_buffer[lf - 1] != '\r') {
            return std::string::npos;
        }
        return lf - 1;
    };

    Response response;
    size_t pos = 0;
    auto statusEnd = lineEnd(pos);
    if (!statusEnd || *statusEnd == std::string::npos) {
        return fail(statusEnd ? "status line without CRLF" : "no status line in time");
    }
    std::string statusLine = m_buffer.substr(0, *statusEnd);
    if (statusLine.rfind("HTTP/1.1 ", 0) != 0) {
        return fail("bad status line: " + statusLine);
    }
    // 9 is the length of the prefix: "HTTP/1.1 200 OK" is stored as "200 OK".
    response.statusLine = statusLine.substr(9);
    pos = *statusEnd + 2;
    for (;;) {
        auto end = lineEnd(pos);
        if (!end || *end == std::string::npos) {
            return fail(end ? "header line without CRLF" : "header not complete in time");
        }
        std::string line = m_buffer.substr(pos, *end - pos);
        pos = *end + 2;
        if (line.empty()) {
            break;
        }
        size_t colon = line.find(':');
        if (colon == 0 || colon == std::string::npos) {
            return fail("bad header line: " + line);
        }
        size_t valueStart = line.find_first_not_of(" \t", colon + 1);
        std::string value = valueStart == std::string::npos ? std::string() : line.substr(valueStart);
        response.headers.emplace_back(line.substr(0, colon), value);
    }

    if (strcasecmp(response.header("Transfer-Encoding").c_str(), "chunked") == 0) {
        response.chunked = true;
        for (;;) {
            auto end = lineEnd(pos);
            if (!end || *end == std::string::npos) {
                return fail(end ? "chunk size line without CRLF" : "chunk size not complete in time");
            }
            std::string sizeLine = m_buffer.substr(pos, *end - pos);
            // For "1a;x=1" digits is 2 and the size 26; the extension is ignored. If every
            // character is hex, min turns npos into the line length. At most 15 digits keep the
            // size below 2^60, so adding pos cannot wrap a 64-bit size_t.
            size_t digits = std::min(sizeLine.find_first_not_of("0123456789abcdefABCDEF"), sizeLine.size());
            if (digits == 0 || digits > 15 || (digits < sizeLine.size() && sizeLine[digits] != ';')) {
                return fail("bad chunk size line: " + sizeLine);
            }
            size_t size = std::stoul(sizeLine.substr(0, digits), nullptr, 16);
            pos = *end + 2;
            if (size == 0) {
                // The trailer: header lines up to an empty one.
                for (;;) {
                    auto trailerEnd = lineEnd(pos);
                    if (!trailerEnd || *trailerEnd == std::string::npos) {
                        return fail(
                            trailerEnd ? "trailer line without CRLF" : "trailer not complete in time");
                    }
                    // lineEnd gives the position of the CR, which equals pos only for a line
                    // without text. Trailer fields are read past and not stored.
                    bool empty = *trailerEnd == pos;
                    pos = *trailerEnd + 2;
                    if (empty) {
                        break;
                    }
                }
                break;
            }
            if (!have(pos + size + 2)) {
                return fail("chunk data not complete in time");
            }
            if (m_buffer.compare(pos + size, 2, "\r\n") != 0) {
                return fail("chunk data not followed by CRLF");
            }
            response.chunks.push_back(m_buffer.substr(pos, size));
            response.body += response.chunks.back();
            pos += size + 2;
        }
    } else {
        const std::string lengthText = response.header("Content-Length");
        if (!lengthText.empty() && lengthText.find_first_not_of("0123456789") != std::string::npos) {
            return fail("bad Content-Length: " + lengthText);
        }
        // Without a Content-Length the body is taken as empty, and whatever follows the header
        // stays in the buffer.
        size_t length = lengthText.empty() ? 0 : std::stoul(lengthText);
        if (!have(pos + length)) {
            return fail("body not complete in time");
        }
        response.body = m_buffer.substr(pos, length);
        pos += length;
    }
    // Reached only on success, so a failed read leaves the received bytes visible through
    // buffer(). Just this response is removed; one sent right behind it is kept for the next call.
    m_buffer.erase(0, pos);
    return response;
}
