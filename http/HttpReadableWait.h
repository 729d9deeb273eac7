#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>

class HttpConnection;

// Waits for a client socket to turn readable, for a connection whose last
// read left the kernel's buffer empty. One per connection, reused: queued at
// most once at a time, and holding its connection while queued. Server thread
// only. For the server's own files: no header outside this folder includes
// this one.
class HttpReadableWait {
public:
    // Called on the loop with the connection the wait held and the error of
    // the wait (the socket closed, or failed). Not called for a wait still
    // queued when the loop is destroyed: that only lets the connection go.
    using Handler
        = void (*)(const std::shared_ptr<HttpConnection>& connection, const boost::system::error_code& ec);

    HttpReadableWait(boost::asio::io_context& context, Handler handler);
    ~HttpReadableWait();
    HttpReadableWait(const HttpReadableWait&) = delete;
    HttpReadableWait& operator=(const HttpReadableWait&) = delete;

    // Queues the wait on the socket; owner is held until the handler has run.
    void start(boost::asio::ip::tcp::socket& socket, std::shared_ptr<HttpConnection> owner);

private:
    class ReactorWait; // only where the wait goes into Asio's own reactor
    std::unique_ptr<ReactorWait> m_reactorWait;
    Handler m_handler;
};
