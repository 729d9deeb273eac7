#include "HttpTestClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace {

using Clock = std::chrono::steady_clock;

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
        m_fd = -1;
    }
}

bool HttpTestClient::send(const std::string& data)
{
    size_t sent = 0;
    while (m_fd >= 0 && sent < data.size()) {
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
        if (!readMore(RemainingMs(deadline)) && (m_closed || RemainingMs(deadline) == 0)) {
            return false;
        }
    }
    return true;
}

std::string HttpTestClient::readSome(size_t n, int timeoutMs)
{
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
        if (!readMore(RemainingMs(deadline)) && !m_closed && RemainingMs(deadline) == 0) {
            return false;
        }
    }
    return true;
}

std::optional<HttpTestClient::Response> HttpTestClient::readResponse(int timeoutMs)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    auto more = [&] { return readMore(RemainingMs(deadline)) || (!m_closed && RemainingMs(deadline) > 0); };
    size_t headerEnd;
    while ((headerEnd = m_buffer.find("\r\n\r\n")) == std::string::npos) {
        if (!more()) {
            return std::nullopt;
        }
    }
    Response response;
    std::string head = m_buffer.substr(0, headerEnd);
    size_t lineEnd = head.find("\r\n");
    std::string statusLine = head.substr(0, lineEnd);
    if (statusLine.rfind("HTTP/1.1 ", 0) != 0) {
        return std::nullopt;
    }
    response.statusLine = statusLine.substr(9);
    while (lineEnd != std::string::npos) {
        size_t start = lineEnd + 2;
        lineEnd = head.find("\r\n", start);
        std::string line
            = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
        size_t colon = line.find(": ");
        if (colon != std::string::npos) {
            response.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
        }
    }
    size_t pos = headerEnd + 4;
    if (strcasecmp(response.header("Transfer-Encoding").c_str(), "chunked") == 0) {
        response.chunked = true;
        for (;;) {
            size_t sizeEnd;
            while ((sizeEnd = m_buffer.find("\r\n", pos)) == std::string::npos) {
                if (!more()) {
                    return std::nullopt;
                }
            }
            size_t size = std::stoul(m_buffer.substr(pos, sizeEnd - pos), nullptr, 16);
            while (m_buffer.size() < sizeEnd + 2 + size + 2) {
                if (!more()) {
                    return std::nullopt;
                }
            }
            if (size == 0) {
                pos = sizeEnd + 4;
                break;
            }
            response.chunks.push_back(m_buffer.substr(sizeEnd + 2, size));
            response.body += response.chunks.back();
            pos = sizeEnd + 2 + size + 2;
        }
    } else {
        size_t length
            = std::stoul(response.header("Content-Length").empty() ? "0" : response.header("Content-Length"));
        while (m_buffer.size() < pos + length) {
            if (!more()) {
                return std::nullopt;
            }
        }
        response.body = m_buffer.substr(pos, length);
        pos += length;
    }
    m_buffer.erase(0, pos);
    return response;
}
