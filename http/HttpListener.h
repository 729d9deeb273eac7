#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>

class AsioEventLoop;
class HttpServer;

// The listen socket: hands each accepted client to the server as a new
// connection. Lives on the server thread. For the server's own files: no
// header outside this folder includes this one.
class HttpListener : public std::enable_shared_from_this<HttpListener> {
public:
    HttpListener(
        std::shared_ptr<AsioEventLoop> loop, HttpServer* server, std::chrono::milliseconds idleTimeout);

    // Binds every local address without sharing the port with any other
    // listening socket: IPv6 with IPv4 mapped, or IPv4 alone where the machine
    // has no IPv6. Any other failure of the IPv6 bind fails the listen, so a
    // port that another socket holds on IPv6 is never half taken.
    bool listen(int port, int& boundPort);

    // Accepts clients until close().
    void accept();

    void close();

private:
    std::shared_ptr<AsioEventLoop> m_loop;
    boost::asio::ip::tcp::acceptor m_acceptor;
    boost::asio::steady_timer m_retryTimer;
    HttpServer* m_server; // outlives the loop
    std::chrono::milliseconds m_idleTimeout; // of every connection accepted
    bool m_closed = false;
};
