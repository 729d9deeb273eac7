// The one file that reaches into Asio's internals. Where it may not (another
// Boost, another reactor), the wait is a plain async_wait.
#include "http/HttpReadableWait.h"

#include <boost/version.hpp>

// The reactor's operation interface, the socket's reactor data and the
// behaviour of start_op() that the wait below relies on are Asio's internals,
// free to change in any release. They were read and tested on Boost 1.81
// (Asio 1.26) with the epoll reactor and are used only there, 1.81.0 up to,
// not including, 1.82.0: any other Boost, the io_uring back end or
// TAVRIN_HTTP_PLAIN_READABLE_WAIT (which tests the plain wait) builds the
// plain wait, which costs an epoll_ctl per wait and nothing else.
#if !defined(TAVRIN_HTTP_PLAIN_READABLE_WAIT) && BOOST_VERSION >= 108100 && BOOST_VERSION < 108200           \
    && defined(BOOST_ASIO_HAS_EPOLL) && !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
#define TAVRIN_HTTP_REACTOR_WAIT 1
#else
#define TAVRIN_HTTP_REACTOR_WAIT 0
#endif

#if TAVRIN_HTTP_REACTOR_WAIT
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#endif

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;

#if TAVRIN_HTTP_REACTOR_WAIT

namespace {

// The reactor data of any tcp::socket, through a pointer to the protected
// member that names it; no socket is ever made of this type.
class SocketAccess : public tcp::socket {
public:
    static asio::detail::reactor::per_descriptor_data& ReactorData(tcp::socket& socket)
    {
        return (socket.*(&SocketAccess::impl_)).get_implementation().reactor_data_;
    }
};

} // namespace

// Waits for the next readable edge of a client socket without a system call.
// Asio's own read tries a recv first, which for a keep-alive client waiting
// for its answer fails with EAGAIN once per request, and its async_wait
// re-arms the descriptor with epoll_ctl each time. The reactor registers the
// socket edge-triggered once, so after a read that left the kernel's buffer
// empty an operation queued on the socket's read queue, that does nothing
// when performed, learns of the next arrival (or of the end) for free.
class HttpReadableWait::ReactorWait : public asio::detail::reactor_op {
public:
    explicit ReactorWait(asio::io_context& context)
        : reactor_op(ErrorCode(), &ReactorWait::Perform, &ReactorWait::Complete)
        , m_reactor(asio::use_service<asio::detail::reactor>(context))
    {
    }

    void start(tcp::socket& socket, std::shared_ptr<HttpConnection> owner, Handler handler)
    {
        ec_ = ErrorCode();
        m_owner = std::move(owner);
        m_handler = handler;
        // The reactor performs a new read operation once at once when the
        // socket may be readable: that first call reports "not done" so that
        // the operation is queued; every later one comes from an event.
        m_armed = false;
        m_reactor.start_op(asio::detail::reactor::read_op, socket.native_handle(),
            SocketAccess::ReactorData(socket), this, false, true);
        m_armed = true;
    }

private:
    static status Perform(reactor_op* base)
    {
        return static_cast<ReactorWait*>(base)->m_armed ? done : not_done;
    }

    // Also called without an owner when the loop is destroyed with the wait
    // still queued: then the connection is only released.
    static void Complete(void* owner, asio::detail::scheduler_operation* base, const ErrorCode&, std::size_t)
    {
        auto* wait = static_cast<ReactorWait*>(base);
        // The connection holds this wait: keep it alive past the handler.
        auto connection = std::move(wait->m_owner);
        ErrorCode ec = wait->ec_;
        if (owner && connection) {
            wait->m_handler(connection, ec);
        }
    }

    asio::detail::reactor& m_reactor;
    Handler m_handler = nullptr; // of the last start()
    std::shared_ptr<HttpConnection> m_owner; // set while queued
    bool m_armed = false;
};

HttpReadableWait::HttpReadableWait(asio::io_context& context, Handler handler)
    : m_reactorWait(std::make_unique<ReactorWait>(context))
    , m_handler(handler)
{
}

void HttpReadableWait::start(tcp::socket& socket, std::shared_ptr<HttpConnection> owner)
{
    m_reactorWait->start(socket, std::move(owner), m_handler);
}

#else

class HttpReadableWait::ReactorWait { };

HttpReadableWait::HttpReadableWait(asio::io_context&, Handler handler)
    : m_handler(handler)
{
}

void HttpReadableWait::start(tcp::socket& socket, std::shared_ptr<HttpConnection> owner)
{
    // A handler still queued when the loop is destroyed is dropped uncalled,
    // which lets the connection go, as the reactor's wait does.
    socket.async_wait(tcp::socket::wait_read,
        [handler = m_handler, owner = std::move(owner)](const ErrorCode& ec) { handler(owner, ec); });
}

#endif

HttpReadableWait::~HttpReadableWait() = default;
