/*
 * Opens one listening TCP socket and turns each client it accepts into a connection handed to the
 * server. A successful listen() has to come before accept(), which then keeps itself going: its
 * handler starts the next accept, at once after a client or through the retry timer after an
 * error. close() ends that chain by setting m_closed, which both handlers check, and by cancelling
 * what is still pending.
 */
#include "http/HttpListener.h"

#include "core/Logger.h"
#include "http/AsioEventLoop.h"
#include "http/HttpConnection.h"
#include "http/HttpServer.h"

#include <boost/asio/ip/v6_only.hpp>

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;

HttpListener::HttpListener(
    std::shared_ptr<AsioEventLoop> loop, HttpServer* server, std::chrono::milliseconds idleTimeout)
    : m_loop(std::move(loop))
    , m_acceptor(m_loop->context())
    , m_retryTimer(m_loop->context())
    , m_server(server)
    , m_idleTimeout(idleTimeout)
{
}

bool HttpListener::listen(int port, int& boundPort)
{
    // Port 0 passes: the system then picks a free port, which is why the real one is read back
    // into boundPort at the end.
    if (port < 0 || port > 65535) {
        return false;
    }
    auto tryOpen = [&](const tcp::endpoint& endpoint, ErrorCode& ec) {
        m_acceptor.open(endpoint.protocol(), ec);
        if (ec) {
            return false;
        }
        ErrorCode ignored;
        if (endpoint.protocol() == tcp::v6()) {
            // Has to be set before the bind, so that the one IPv6 socket also takes IPv4 clients,
            // as mapped addresses.
            m_acceptor.set_option(asio::ip::v6_only(false), ignored);
        }
        m_acceptor.set_option(asio::socket_base::reuse_address(true), ignored);
        m_acceptor.bind(endpoint, ec);
        if (!ec) {
            m_acceptor.listen(asio::socket_base::max_listen_connections, ec);
        }
        if (ec) {
            // An acceptor left open would make the open() of the IPv4 attempt fail. The separate
            // error code keeps the bind or listen error in ec for the caller.
            m_acceptor.close(ignored);
            return false;
        }
        return true;
    };
    auto portNumber = static_cast<unsigned short>(port);
    ErrorCode ec;
    if (!tryOpen(tcp::endpoint(tcp::v6(), portNumber), ec)) {
        bool noIpv6 = ec == asio::error::address_family_not_supported
            || ec == boost::system::errc::address_not_available;
        if (!noIpv6) {
            Logger::output(LogLevel::Error, "", "HTTP: Cannot listen on [::]:%d: %s", port, ec.message());
            return false;
        }
        if (!tryOpen(tcp::endpoint(tcp::v4(), portNumber), ec)) {
            Logger::output(LogLevel::Error, "", "HTTP: Cannot listen on 0.0.0.0:%d: %s", port, ec.message());
            return false;
        }
    }
    auto local = m_acceptor.local_endpoint(ec);
    if (ec) {
        return false;
    }
    boundPort = local.port();
    return true;
}

void HttpListener::accept()
{
    auto self = shared_from_this();
    m_acceptor.async_accept([self](const ErrorCode& ec, tcp::socket socket) {
        // An accept that succeeded just before close() still delivers its socket here, since
        // closing cannot recall a handler already queued.
        if (self->m_closed) {
            ErrorCode ignored;
            socket.close(ignored);
            return;
        }
        if (!ec) {
            self->m_server->connectionOpened(std::make_shared<HttpConnection>(
                self->m_loop, std::move(socket), self->m_server, self->m_idleTimeout));
            self->accept();
            return;
        }
        // Out of descriptors or the like: try again a little later rather
        // than spin on the failing accept.
        Logger::output(LogLevel::Warning, "", "HTTP: Accepting a connection failed: %s", ec.message());
        self->m_retryTimer.expires_after(std::chrono::milliseconds(100));
        self->m_retryTimer.async_wait([self](const ErrorCode& timerError) {
            if (!timerError && !self->m_closed) {
                self->accept();
            }
        });
    });
}

void HttpListener::close()
{
    m_closed = true;
    ErrorCode ignored;
    m_acceptor.close(ignored);
    m_retryTimer.cancel();
}
