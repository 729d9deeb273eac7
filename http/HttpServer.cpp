// The only translation unit of the engine that includes Boost.Asio and
// Boost.Beast: the event loop, the listen socket, the client connections and
// their responses all live here, behind the plain interfaces of the headers.
#include "http/HttpServer.h"

#include "core/Logger.h"
#include "core/ThreadUtils.h"
#include "http/AsyncHttpRequest.h"
#include "http/HttpEventLoop.h"
#include "http/HttpOutputBudget.h"
#include "http/HttpRequest.h"
#include "http/HttpResponse.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
// After the public headers, which they need before them.
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>

#include <malloc.h>
#include <sys/sendfile.h>

#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <deque>
#include <optional>

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;

namespace {

// The largest request header accepted; a longer one gets 431 and the
// connection is closed.
constexpr uint32_t kMaxHeaderSize = 8192;
// Pipelined input kept while a request waits for its answer; beyond it the
// connection stops reading until the answer has ended.
constexpr size_t kMaxPendingInput = 65536;
// A connection's output waits in pieces: small writes (status line, headers,
// chunk framing, small bodies) gather in pieces of up to this size, and a
// larger write is a piece of its own. Each piece goes as soon as the socket
// has taken it, so no buffer ever holds more than one write, none grows by
// copying itself, and what a slow client holds goes back as it reads.
constexpr size_t kOutputPiece = 65536;
// Pieces offered to the socket in one call.
constexpr size_t kPiecesPerWrite = 16;

std::string ToLower(std::string_view text)
{
    std::string out(text);
    for (char& c : out) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

bool IsRoutedMethod(const std::string& method)
{
    return method == "get" || method == "post" || method == "put" || method == "delete"
        || method == "options";
}

// Request ids are unique across every server of the process, also after a
// stop and a new start: the first request gets 1.
int64_t NextRequestId()
{
    static std::atomic<int64_t> requestCounter {0};
    return ++requestCounter;
}

// Reads one request's line and header and throws its body away: the host is
// only ever told the method, the target and the headers.
class RequestParser : public http::basic_parser<true> {
public:
    RequestParser()
    {
        header_limit(kMaxHeaderSize);
        body_limit(boost::none);
        eager(true);
    }

    std::shared_ptr<HttpRequest> takeRequest() { return std::move(m_request); }

    // An HTTP/1.0 request: no chunked answers, and a kept-open connection only
    // when the client asked for it and is told so.
    bool http10() const { return m_version < 11; }

    // The client waits for "100 Continue" before it sends the body; it is
    // sent once.
    bool wantsContinue() const { return m_expectContinue && !m_continueSent && !http10(); }
    void continueSent() { m_continueSent = true; }

private:
    void on_request_impl(http::verb, boost::beast::string_view method, boost::beast::string_view target,
        int version, boost::beast::error_code&) override
    {
        m_version = version;
        m_request = std::make_shared<HttpRequest>();
        m_request->headers.reserve(8); // most clients send a few; one allocation for them
        m_request->method = ToLower(std::string_view(method.data(), method.size()));
        std::string_view full(target.data(), target.size());
        size_t question = full.find('?');
        m_request->url = std::string(full.substr(0, question));
        if (question != std::string_view::npos) {
            m_request->query = std::string(full.substr(question + 1));
        }
    }

    void on_response_impl(int, boost::beast::string_view, int, boost::beast::error_code&) override { }

    void on_field_impl(http::field field, boost::beast::string_view name, boost::beast::string_view value,
        boost::beast::error_code&) override
    {
        if (field == http::field::expect && boost::beast::iequals(value, "100-continue")) {
            m_expectContinue = true;
        }
        m_request->headers.emplace_back(
            ToLower(std::string_view(name.data(), name.size())), std::string(value.data(), value.size()));
    }

    void on_header_impl(boost::beast::error_code&) override { }
    void on_body_init_impl(const boost::optional<std::uint64_t>&, boost::beast::error_code&) override { }
    size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code&) override
    {
        return body.size();
    }
    void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, boost::beast::error_code&) override {
    }
    size_t on_chunk_body_impl(
        std::uint64_t, boost::beast::string_view body, boost::beast::error_code&) override
    {
        return body.size();
    }
    void on_finish_impl(boost::beast::error_code&) override { }

    std::shared_ptr<HttpRequest> m_request;
    int m_version = 11;
    bool m_expectContinue = false;
    bool m_continueSent = false;
};

// Errors of sendfile(2) that come from the file, not from the socket.
bool IsFileError(int error)
{
    return error == EIO || error == ENXIO || error == EOVERFLOW || error == ESPIPE || error == EBADF
        || error == EFAULT || error == ENOMEM;
}

// The server thread of any server of the process.
thread_local bool t_onServerThread = false;

// The io_context of one run of the server thread. Held by shared pointers so
// that requests and connections that outlive the server can still post (and
// be refused) safely, and so it outlives every socket made on it.
class AsioEventLoop : public HttpEventLoop {
public:
    AsioEventLoop()
        : m_context(1)
    {
    }

    asio::io_context& context() { return m_context; }

    bool defer(std::function<void()> task) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_closed) {
            return false; // the task is destroyed by our caller, without this lock
        }
        asio::post(m_context, std::move(task));
        return true;
    }

    bool isLoopThread() const override { return std::this_thread::get_id() == m_thread.load(); }

    // Server thread: from here on tasks run on this thread.
    void enter() { m_thread = std::this_thread::get_id(); }

    // Server thread, once the loop has returned: refuses later tasks and runs
    // the ones that slipped in, so none of them keeps its captures forever.
    void close()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_closed = true;
        }
        m_context.restart();
        while (m_context.poll() > 0) { }
        // A later thread may get this one's id: it is no loop thread of ours.
        m_thread = std::thread::id();
    }

private:
    asio::io_context m_context;
    std::mutex m_mutex; // guards m_closed and orders posts against close()
    bool m_closed = false;
    std::atomic<std::thread::id> m_thread {};
};

// A connected client socket whose reactor state the readable wait below
// queues on.
class ClientSocket : public tcp::socket {
public:
    explicit ClientSocket(tcp::socket&& socket)
        : tcp::socket(std::move(socket))
    {
    }

    asio::detail::reactor::per_descriptor_data& reactorData()
    {
        return impl_.get_implementation().reactor_data_;
    }
};

// Waits for the next readable edge of a client socket without a system call.
// Asio's own read tries a recv first, which for a keep-alive client waiting
// for its answer fails with EAGAIN once per request, and its async_wait
// re-arms the descriptor with epoll_ctl each time. The reactor registers the
// socket edge-triggered once, so after a read that left the kernel's buffer
// empty an operation queued on the socket's read queue, that does nothing
// when performed, learns of the next arrival (or of the end) for free.
//
// One per connection, reused: queued at most once at a time, and holding its
// connection while queued. Server thread only.
class ReadableWait : public asio::detail::reactor_op {
public:
    using Handler = void (*)(const std::shared_ptr<HttpConnection>& connection, const ErrorCode& ec);

    explicit ReadableWait(Handler handler)
        : reactor_op(ErrorCode(), &ReadableWait::Perform, &ReadableWait::Complete)
        , m_handler(handler)
    {
    }

    void start(asio::detail::reactor& reactor, ClientSocket& socket, std::shared_ptr<HttpConnection> owner)
    {
        ec_ = ErrorCode();
        m_owner = std::move(owner);
        // The reactor performs a new read operation once at once when the
        // socket may be readable: that first call reports "not done" so that
        // the operation is queued; every later one comes from an event.
        m_armed = false;
        reactor.start_op(
            asio::detail::reactor::read_op, socket.native_handle(), socket.reactorData(), this, false, true);
        m_armed = true;
    }

private:
    static status Perform(reactor_op* base)
    {
        return static_cast<ReadableWait*>(base)->m_armed ? done : not_done;
    }

    // Also called without an owner when the loop is destroyed with the wait
    // still queued: then the connection is only released.
    static void Complete(void* owner, asio::detail::scheduler_operation* base, const ErrorCode&, std::size_t)
    {
        auto* wait = static_cast<ReadableWait*>(base);
        // The connection holds this wait: keep it alive past the handler.
        auto connection = std::move(wait->m_owner);
        ErrorCode ec = wait->ec_;
        if (owner && connection) {
            wait->m_handler(connection, ec);
        }
    }

    Handler m_handler;
    std::shared_ptr<HttpConnection> m_owner; // set while queued
    bool m_armed = false;
};

} // namespace

class HttpServerResponse;

// The listen socket. Lives on the server thread.
class HttpListener : public std::enable_shared_from_this<HttpListener> {
public:
    HttpListener(
        std::shared_ptr<AsioEventLoop> loop, HttpServer* server, std::chrono::milliseconds idleTimeout)
        : m_loop(std::move(loop))
        , m_acceptor(m_loop->context())
        , m_retryTimer(m_loop->context())
        , m_server(server)
        , m_idleTimeout(idleTimeout)
    {
    }

    // Binds every local address without sharing the port with any other
    // listening socket: IPv6 with IPv4 mapped, or IPv4 alone where the machine
    // has no IPv6. Any other failure of the IPv6 bind fails the listen, so a
    // port that another socket holds on IPv6 is never half taken.
    bool listen(int port, int& boundPort)
    {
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
                m_acceptor.set_option(asio::ip::v6_only(false), ignored);
            }
            m_acceptor.set_option(asio::socket_base::reuse_address(true), ignored);
            m_acceptor.bind(endpoint, ec);
            if (!ec) {
                m_acceptor.listen(asio::socket_base::max_listen_connections, ec);
            }
            if (ec) {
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
                Logger::output(
                    LogLevel::Error, "", "HTTP: Cannot listen on 0.0.0.0:%d: %s", port, ec.message());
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

    void accept();

    void close()
    {
        m_closed = true;
        ErrorCode ignored;
        m_acceptor.close(ignored);
        m_retryTimer.cancel();
    }

private:
    std::shared_ptr<AsioEventLoop> m_loop;
    tcp::acceptor m_acceptor;
    asio::steady_timer m_retryTimer;
    HttpServer* m_server; // outlives the loop
    std::chrono::milliseconds m_idleTimeout; // of every connection accepted
    bool m_closed = false;
};

// One client socket: reads and parses requests one at a time, writes the
// current response without blocking, and keeps one idle timer. Lives on the
// server thread; other threads only ever hold a reference to it.
class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
public:
    HttpConnection(std::shared_ptr<AsioEventLoop> loop, tcp::socket socket, HttpServer* server,
        std::chrono::milliseconds idleTimeout)
        : m_loop(std::move(loop))
        , m_socket(std::move(socket))
        , m_reactor(asio::use_service<asio::detail::reactor>(m_loop->context()))
        , m_readableWait(&HttpConnection::ReadableReady)
        , m_timer(m_loop->context())
        , m_server(server)
        , m_idleTimeout(idleTimeout)
    {
    }

    ~HttpConnection() { HttpOutputBudget::Update(m_accounted, 0); }

    void start();
    // Closes the socket now; an unfinished response is aborted.
    void close();

private:
    friend class HttpServerResponse;

    void doRead();
    // The readable wait ended: read what arrived.
    static void ReadableReady(const std::shared_ptr<HttpConnection>& connection, const ErrorCode& ec);
    void onRead(const ErrorCode& ec, size_t n);
    void processInput();
    void dispatch();
    void rejectRequest(const boost::beast::error_code& ec);

    // Output: the buffered bytes go out first, in order.
    void append(std::string_view data);
    bool hasPendingOutput() const { return m_pending > 0; }
    size_t pendingBytes() const { return m_pending; }
    // Writes what the socket takes now; false once the connection failed.
    bool flush();
    // The socket has taken n bytes from the front of the output.
    void consumeOutput(size_t n);
    // Brings the connection's share of HttpOutputBudget up to date.
    void account() { HttpOutputBudget::Update(m_accounted, m_closed ? 0 : pendingBytes()); }
    // Writes as much of the data as the socket takes now, without buffering.
    size_t writeDirect(const char* data, size_t size);
    void waitWritable();
    void onWritableReady();
    // Asks for a close on a later turn of the loop, so no handler runs inside
    // the write that failed.
    void deferClose();
    void responseFinished(bool keepAlive);

    void touch();
    void updateTimer();
    bool timerActive() const;
    void onTimer(const ErrorCode& ec);

    std::shared_ptr<AsioEventLoop> m_loop; // first: destroyed after the socket and timer
    ClientSocket m_socket;
    asio::detail::reactor& m_reactor;
    ReadableWait m_readableWait;
    asio::steady_timer m_timer;
    HttpServer* m_server; // valid while the connection is open (stop closes it first)
    std::chrono::milliseconds m_idleTimeout;
    std::chrono::steady_clock::time_point m_deadline;
    std::string m_remoteAddress;
    std::optional<RequestParser> m_parser;
    std::string m_input;
    std::array<char, 16384> m_readBuffer {};
    std::deque<std::string> m_output; // the pieces waiting, in order
    size_t m_outputSent = 0; // of the front piece
    size_t m_pending = 0; // bytes of m_output not yet sent
    size_t m_accounted = 0; // this connection's share of HttpOutputBudget
    std::shared_ptr<HttpServerResponse> m_current; // the response being answered
    bool m_reading = false; // a read or the readable wait is queued
    bool m_drained = false; // the last read left nothing in the kernel's buffer
    bool m_processing = false; // processInput() runs
    bool m_writeWaiting = false;
    bool m_timerWaiting = false;
    bool m_closeAfterFlush = false;
    bool m_closed = false;
};

// The response to one request of a connection. A new one for every request,
// so a late write for an earlier request of a keep-alive connection can never
// reach a later one.
class HttpServerResponse : public HttpResponse, public std::enable_shared_from_this<HttpServerResponse> {
public:
    HttpServerResponse(std::shared_ptr<HttpConnection> connection, bool keepAlive, bool http10)
        : m_connection(std::move(connection))
        , m_keepAlive(keepAlive)
        , m_http10(http10)
        , m_idleTimeout(m_connection->m_idleTimeout)
    {
    }

    void writeStatus(const std::string& status) override
    {
        if (!live() || m_statusWritten || m_headerEnded) {
            return;
        }
        if (HasLineBreakOrNul(status)) {
            Logger::output(LogLevel::Error, "", "HTTP: Refusing a status line with a line break.");
            return;
        }
        m_statusWritten = true;
        m_connection->append("HTTP/1.1 ");
        m_connection->append(status);
        m_connection->append("\r\n");
    }

    void writeHeader(const std::string& name, const std::string& value) override
    {
        if (!live() || m_headerEnded) {
            return;
        }
        if (!AcceptsHeader(name, value)) {
            Logger::output(LogLevel::Error, "", "HTTP: Refusing header \"%s\" with a line break.", name);
            return;
        }
        ensureStatus();
        m_connection->append(name);
        m_connection->append(": ");
        m_connection->append(value);
        m_connection->append("\r\n");
    }

    void write(const std::string& data) override
    {
        if (!live() || m_fixedLength) {
            return;
        }
        auto connection = m_connection;
        if (!m_headerEnded) {
            if (m_http10) {
                // No chunked encoding for HTTP/1.0: the body runs to the close.
                m_keepAlive = false;
                m_unframed = true;
                endHeader(std::string_view());
            } else {
                m_chunked = true;
                endHeader("Transfer-Encoding: chunked\r\n");
            }
        }
        appendPiece(data);
        connection->flush();
    }

    void end(const std::string& body) override
    {
        if (!live()) {
            return;
        }
        auto connection = m_connection;
        if (m_chunked || m_unframed) {
            appendPiece(body);
            if (m_chunked) {
                connection->append("0\r\n\r\n");
            }
        } else if (!m_headerEnded) {
            endHeader(ContentLength(body.size()));
            connection->append(body);
        } else if (m_writeOffset < m_totalSize) {
            // A fixed-length body cannot be ended early without lying about its
            // length: the client must see it cut off.
            connection->deferClose();
            return;
        }
        finish();
        connection->flush();
    }

    std::pair<bool, bool> tryEnd(const char* data, size_t size, uint64_t totalSize) override
    {
        if (m_ended) {
            return {true, true};
        }
        if (!startFixedLength(totalSize)) {
            return {false, false};
        }
        auto connection = m_connection;
        if (!connection->flush()) {
            return {false, false};
        }
        // Never more than the announced length, whatever the caller offers.
        size_t allowed = static_cast<size_t>(std::min<uint64_t>(size, m_totalSize - m_writeOffset));
        size_t written = 0;
        if (!connection->hasPendingOutput() && allowed > 0) {
            written = connection->writeDirect(data, allowed);
            m_writeOffset += written;
        }
        if (m_writeOffset >= m_totalSize && !connection->hasPendingOutput()) {
            finish();
            return {true, true};
        }
        if (written < allowed || connection->hasPendingOutput()) {
            m_wantWritable = true;
            connection->waitWritable();
            return {false, false};
        }
        return {true, false};
    }

    SendFileResult sendFile(int fd, uint64_t offset, size_t size, uint64_t totalSize) override
    {
        if (m_ended) {
            return {0, SendFileStatus::Complete, 0};
        }
        if (!startFixedLength(totalSize)) {
            return {0, SendFileStatus::Closed, 0};
        }
        auto connection = m_connection;
        if (!connection->flush()) {
            return {0, SendFileStatus::Closed, 0};
        }
        if (connection->hasPendingOutput()) {
            m_wantWritable = true;
            connection->waitWritable();
            return {0, SendFileStatus::Blocked, 0};
        }
        size_t allowed = static_cast<size_t>(std::min<uint64_t>(size, m_totalSize - m_writeOffset));
        if (allowed == 0) {
            if (m_writeOffset >= m_totalSize) {
                finish();
                return {0, SendFileStatus::Complete, 0};
            }
            return {0, SendFileStatus::Sent, 0};
        }
        auto fileOffset = static_cast<off_t>(offset);
        ssize_t n = ::sendfile(connection->m_socket.native_handle(), fd, &fileOffset, allowed);
        if (n > 0) {
            auto sent = static_cast<size_t>(n);
            m_writeOffset += sent;
            connection->touch();
            if (m_writeOffset >= m_totalSize) {
                finish();
                return {sent, SendFileStatus::Complete, 0};
            }
            return {sent, SendFileStatus::Sent, 0};
        }
        if (n == 0) {
            return {0, SendFileStatus::FileEnded, 0};
        }
        int error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK) {
            m_wantWritable = true;
            connection->waitWritable();
            return {0, SendFileStatus::Blocked, 0};
        }
        if (error == EINTR) {
            return {0, SendFileStatus::Sent, 0};
        }
        if (error == EINVAL || error == ENOSYS || error == EOPNOTSUPP) {
            return {0, SendFileStatus::Unsupported, error};
        }
        if (IsFileError(error)) {
            return {0, SendFileStatus::ReadFailed, error};
        }
        connection->deferClose();
        return {0, SendFileStatus::Closed, error};
    }

    uint64_t getWriteOffset() const override { return m_writeOffset; }

    size_t bufferedAmount() const override { return m_connection ? m_connection->pendingBytes() : 0; }

    void onAborted(std::function<void()> handler) override
    {
        if (!m_ended && !m_aborted) {
            m_onAborted = std::move(handler);
        }
    }

    void onWritable(std::function<bool(uint64_t)> handler) override
    {
        if (!m_ended && !m_aborted) {
            m_onWritable = std::move(handler);
        }
    }

    void onDrain(std::function<void(size_t)> handler) override
    {
        if (!m_ended && !m_aborted) {
            m_onDrain = std::move(handler);
        }
    }

    std::chrono::milliseconds idleTimeout() const override { return m_idleTimeout; }

    void setIdleTimeoutEnabled(bool enabled) override
    {
        if (!live()) {
            return;
        }
        m_timeoutEnabled = enabled;
        m_connection->touch();
        m_connection->updateTimer();
    }

    void close() override
    {
        if (auto connection = m_connection) {
            connection->close();
        }
    }

    bool isAborted() const override { return m_aborted; }
    bool hasEnded() const override { return m_ended; }

    // The connection went away before the end.
    void abortFromConnection()
    {
        if (m_ended || m_aborted) {
            return;
        }
        m_aborted = true;
        m_connection.reset();
        auto onAborted = std::move(m_onAborted);
        dropHandlers();
        if (onAborted) {
            onAborted();
        }
    }

    // The connection drained after a partial tryEnd() or sendFile().
    void writableFromConnection()
    {
        if (!m_wantWritable || !live()) {
            return;
        }
        m_wantWritable = false;
        // A copy: the handler may replace itself or end the response. It is
        // told even when only the header was waiting and the body is complete,
        // so its owner learns that it may go on.
        auto onWritable = m_onWritable;
        if (m_fixedLength && m_writeOffset >= m_totalSize) {
            finish();
        }
        if (onWritable) {
            onWritable(m_writeOffset);
        }
    }

    // The connection sent some of its waiting output.
    void drainedFromConnection()
    {
        if (m_onDrain && live()) {
            auto onDrain = m_onDrain;
            onDrain(m_connection->pendingBytes());
        }
    }

    bool timeoutEnabled() const { return m_timeoutEnabled; }
    bool wantsWritable() const { return m_wantWritable; }

private:
    bool live() const { return !m_ended && !m_aborted && m_connection && !m_connection->m_closed; }

    void ensureStatus()
    {
        if (!m_statusWritten) {
            m_statusWritten = true;
            m_connection->append("HTTP/1.1 200 OK\r\n");
        }
    }

    static std::string_view ContentLength(uint64_t length)
    {
        thread_local char text[64];
        constexpr std::string_view kName = "Content-Length: ";
        std::copy(kName.begin(), kName.end(), text);
        char* end = std::to_chars(text + kName.size(), text + sizeof(text) - 2, length).ptr;
        *end++ = '\r';
        *end++ = '\n';
        return std::string_view(text, static_cast<size_t>(end - text));
    }

    // Ends the header with the body's framing and, where the client must be
    // told, whether the connection stays open: an HTTP/1.0 client keeps it
    // open only when the answer says so.
    void endHeader(std::string_view framing)
    {
        ensureStatus();
        if (!m_keepAlive) {
            m_connection->append("Connection: close\r\n");
        } else if (m_http10) {
            m_connection->append("Connection: keep-alive\r\n");
        }
        m_connection->append(framing);
        m_connection->append("\r\n");
        m_headerEnded = true;
    }

    // Starts a body of fixed length, once; false when the response cannot
    // take one (gone, or already chunked).
    bool startFixedLength(uint64_t totalSize)
    {
        if (!live()) {
            return false;
        }
        if (m_chunked || m_unframed) {
            // A body of fixed length cannot follow chunks already sent: cut the
            // response off, which tells its owner through the abort handler.
            Logger::output(LogLevel::Error, "", "HTTP: A fixed-length body cannot follow a chunked one.");
            m_connection->deferClose();
            return false;
        }
        if (!m_headerEnded) {
            endHeader(ContentLength(totalSize));
            m_fixedLength = true;
            m_totalSize = totalSize;
        }
        return true;
    }

    void appendPiece(const std::string& data)
    {
        if (data.empty()) {
            return;
        }
        if (m_chunked) {
            char size[32];
            char* end = std::to_chars(size, size + sizeof(size) - 2, data.size(), 16).ptr;
            *end++ = '\r';
            *end++ = '\n';
            m_connection->append(std::string_view(size, static_cast<size_t>(end - size)));
        }
        m_connection->append(data);
        if (m_chunked) {
            m_connection->append("\r\n");
        }
    }

    void dropHandlers()
    {
        m_onAborted = nullptr;
        m_onWritable = nullptr;
        m_onDrain = nullptr;
    }

    void finish()
    {
        m_ended = true;
        auto connection = std::move(m_connection);
        // Dropping the handlers may release the last reference to a request;
        // that happens once our own state is final.
        auto onAborted = std::move(m_onAborted);
        auto onWritable = std::move(m_onWritable);
        auto onDrain = std::move(m_onDrain);
        dropHandlers();
        connection->responseFinished(m_keepAlive);
    }

    std::shared_ptr<HttpConnection> m_connection; // null once ended or aborted
    bool m_keepAlive;
    bool m_http10;
    bool m_statusWritten = false;
    bool m_headerEnded = false;
    bool m_chunked = false;
    bool m_unframed = false; // an HTTP/1.0 body of unknown length: ends with the close
    bool m_fixedLength = false;
    bool m_ended = false;
    bool m_aborted = false;
    bool m_wantWritable = false;
    bool m_timeoutEnabled = true;
    uint64_t m_totalSize = 0;
    uint64_t m_writeOffset = 0;
    std::chrono::milliseconds m_idleTimeout;
    std::function<void()> m_onAborted;
    std::function<bool(uint64_t)> m_onWritable;
    std::function<void(size_t)> m_onDrain;
};

void HttpListener::accept()
{
    auto self = shared_from_this();
    m_acceptor.async_accept([self](const ErrorCode& ec, tcp::socket socket) {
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

void HttpConnection::start()
{
    ErrorCode ec;
    m_socket.non_blocking(true, ec);
    m_socket.set_option(tcp::no_delay(true), ec);
    auto remote = m_socket.remote_endpoint(ec);
    if (!ec) {
        if (remote.address().is_v6()) {
            auto bytes = remote.address().to_v6().to_bytes();
            m_remoteAddress.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        } else {
            auto bytes = remote.address().to_v4().to_bytes();
            m_remoteAddress.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        }
    }
    touch();
    updateTimer();
    doRead();
}

void HttpConnection::close()
{
    if (m_closed) {
        return;
    }
    m_closed = true;
    auto self = shared_from_this();
    ErrorCode ignored;
    m_socket.close(ignored);
    m_timer.cancel();
    // What the client never took goes now, not when the last holder of this
    // connection lets go.
    std::deque<std::string>().swap(m_output);
    m_outputSent = 0;
    m_pending = 0;
    account();
    if (HttpOutputBudget::TakeReleaseDue()) {
        malloc_trim(0);
    }
    auto response = std::move(m_current);
    m_server->connectionClosed(self);
    if (response) {
        response->abortFromConnection();
    }
}

void HttpConnection::doRead()
{
    if (m_reading || m_closed || m_closeAfterFlush) {
        return;
    }
    if (m_current && m_input.size() >= kMaxPendingInput) {
        return;
    }
    m_reading = true;
    if (m_drained) {
        m_readableWait.start(m_reactor, m_socket, shared_from_this());
        return;
    }
    auto self = shared_from_this();
    m_socket.async_read_some(asio::buffer(m_readBuffer), [self](const ErrorCode& ec, size_t n) {
        self->m_reading = false;
        self->onRead(ec, n);
    });
}

void HttpConnection::ReadableReady(const std::shared_ptr<HttpConnection>& connection, const ErrorCode& ec)
{
    connection->m_reading = false;
    if (connection->m_closed) {
        return;
    }
    if (ec) {
        connection->close();
        return;
    }
    ErrorCode readError;
    size_t n = connection->m_socket.read_some(asio::buffer(connection->m_readBuffer), readError);
    if (readError == asio::error::would_block || readError == asio::error::try_again) {
        // What this edge announced came with the previous read.
        connection->doRead();
        return;
    }
    connection->onRead(readError, n);
}

void HttpConnection::onRead(const ErrorCode& ec, size_t n)
{
    if (m_closed) {
        return;
    }
    if (ec) {
        // End of stream or a reset: the client has gone away.
        close();
        return;
    }
    touch();
    m_drained = n < m_readBuffer.size();
    m_input.append(m_readBuffer.data(), n);
    processInput();
    // Kept up while a request waits for its answer, to notice a client that
    // leaves; after a read that emptied the socket it costs no system call,
    // so it need not wait for the answer to go out.
    doRead();
}

void HttpConnection::processInput()
{
    // A request answered at once (from inside the request callback) ends
    // while this loop runs: the loop itself goes on with the next request.
    struct Processing {
        bool& flag;
        ~Processing() { flag = false; }
    } processing {m_processing = true};
    while (!m_closed && !m_current && !m_closeAfterFlush && !m_input.empty()) {
        if (!m_parser) {
            m_parser.emplace();
        }
        boost::beast::error_code ec;
        size_t used = m_parser->put(asio::buffer(m_input.data(), m_input.size()), ec);
        m_input.erase(0, used);
        if (ec == http::error::need_more) {
            break;
        }
        if (ec) {
            rejectRequest(ec);
            return;
        }
        if (m_parser->is_done()) {
            dispatch();
        } else if (used == 0) {
            break;
        }
    }
    // The header is in and the body is not: a client that waits for leave to
    // send it gets it now, before the body is read.
    if (!m_closed && !m_current && m_parser && m_parser->is_header_done() && !m_parser->is_done()
        && m_parser->wantsContinue()) {
        m_parser->continueSent();
        append("HTTP/1.1 100 Continue\r\n\r\n");
        flush();
    }
}

void HttpConnection::dispatch()
{
    bool keepAlive = m_parser->keep_alive();
    bool http10 = m_parser->http10();
    auto request = m_parser->takeRequest();
    m_parser.reset();
    if (!request) {
        return;
    }
    request->remoteAddress = m_remoteAddress;
    auto response = std::make_shared<HttpServerResponse>(shared_from_this(), keepAlive, http10);
    m_current = response;
    // The read that brought the request, or the end of the previous answer,
    // has just set the deadline.
    updateTimer();
    if (IsRoutedMethod(request->method)) {
        m_server->processRequest(m_loop, response, std::move(request), NextRequestId());
    } else {
        response->writeStatus("405 Method Not Allowed");
        response->writeHeader("Allow", "GET, POST, PUT, DELETE, OPTIONS");
        response->end(std::string());
    }
}

void HttpConnection::rejectRequest(const boost::beast::error_code& ec)
{
    Logger::output(LogLevel::Warning, "", "HTTP: Malformed request: %s", ec.message());
    m_parser.reset();
    m_input.clear();
    const char* status
        = ec == http::error::header_limit ? "431 Request Header Fields Too Large" : "400 Bad Request";
    append(fmt::format("HTTP/1.1 {}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", status));
    m_closeAfterFlush = true;
    flush();
}

bool HttpConnection::flush()
{
    if (m_closed) {
        return false;
    }
    while (hasPendingOutput()) {
        // Unused entries stay empty, which the write skips.
        std::array<asio::const_buffer, kPiecesPerWrite> buffers {};
        size_t count = 0;
        size_t skip = m_outputSent;
        for (auto piece = m_output.begin(); piece != m_output.end() && count < buffers.size(); ++piece) {
            buffers[count++] = asio::buffer(piece->data() + skip, piece->size() - skip);
            skip = 0;
        }
        ErrorCode ec;
        size_t n = m_socket.write_some(buffers, ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            account();
            waitWritable();
            return true;
        }
        if (ec) {
            account();
            deferClose();
            return false;
        }
        consumeOutput(n);
        touch();
    }
    m_outputSent = 0;
    account();
    if (m_closeAfterFlush) {
        ErrorCode ignored;
        m_socket.shutdown(tcp::socket::shutdown_send, ignored);
        deferClose();
    }
    return true;
}

void HttpConnection::append(std::string_view data)
{
    if (data.empty()) {
        return;
    }
    if (data.size() < kOutputPiece && !m_output.empty()
        && m_output.back().size() + data.size() <= kOutputPiece) {
        m_output.back().append(data.data(), data.size());
    } else if (data.size() < kOutputPiece) {
        m_output.emplace_back().reserve(std::min(kOutputPiece, std::max<size_t>(data.size(), 1024)));
        m_output.back().append(data.data(), data.size());
    } else {
        m_output.emplace_back(data);
    }
    m_pending += data.size();
}

void HttpConnection::consumeOutput(size_t n)
{
    m_pending -= n;
    while (n > 0 && !m_output.empty()) {
        size_t left = m_output.front().size() - m_outputSent;
        if (n < left) {
            m_outputSent += n;
            return;
        }
        n -= left;
        m_output.pop_front();
        m_outputSent = 0;
    }
}

size_t HttpConnection::writeDirect(const char* data, size_t size)
{
    ErrorCode ec;
    size_t n = m_socket.write_some(asio::buffer(data, size), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
        return 0;
    }
    if (ec) {
        deferClose();
        return 0;
    }
    touch();
    return n;
}

void HttpConnection::waitWritable()
{
    if (m_writeWaiting || m_closed) {
        return;
    }
    m_writeWaiting = true;
    updateTimer();
    auto self = shared_from_this();
    m_socket.async_wait(tcp::socket::wait_write, [self](const ErrorCode& ec) {
        self->m_writeWaiting = false;
        if (ec || self->m_closed) {
            return;
        }
        self->onWritableReady();
    });
}

void HttpConnection::onWritableReady()
{
    if (!flush()) {
        return;
    }
    auto response = m_current;
    if (response) {
        response->drainedFromConnection();
    }
    if (!hasPendingOutput() && response && response->wantsWritable()) {
        response->writableFromConnection();
    }
}

void HttpConnection::deferClose()
{
    auto self = shared_from_this();
    asio::post(m_loop->context(), [self] { self->close(); });
}

void HttpConnection::responseFinished(bool keepAlive)
{
    m_current.reset();
    if (!keepAlive) {
        // The flush that sends the last bytes closes the connection.
        m_closeAfterFlush = true;
        if (!hasPendingOutput()) {
            ErrorCode ignored;
            m_socket.shutdown(tcp::socket::shutdown_send, ignored);
            deferClose();
        }
        return;
    }
    touch();
    updateTimer();
    if (m_processing || (m_input.empty() && m_reading)) {
        // Either the input loop that dispatched this request goes on with the
        // next one once the request callback has returned, or nothing waits
        // and the pending read brings the next request.
        return;
    }
    // The next pipelined request starts on a later turn, never inside the
    // write that ended this one (its caller may hold a request's lock).
    auto self = shared_from_this();
    asio::post(m_loop->context(), [self] {
        self->processInput();
        self->doRead();
    });
}

void HttpConnection::touch()
{
    m_deadline = std::chrono::steady_clock::now() + m_idleTimeout;
}

bool HttpConnection::timerActive() const
{
    if (m_closed) {
        return false;
    }
    // With the time-out switched off, only a client that does not take what
    // is waiting for it is timed out.
    return !m_current || m_current->timeoutEnabled() || hasPendingOutput() || m_current->wantsWritable();
}

void HttpConnection::updateTimer()
{
    if (m_timerWaiting || !timerActive()) {
        return;
    }
    m_timerWaiting = true;
    m_timer.expires_at(m_deadline);
    auto self = shared_from_this();
    m_timer.async_wait([self](const ErrorCode& ec) { self->onTimer(ec); });
}

void HttpConnection::onTimer(const ErrorCode& ec)
{
    m_timerWaiting = false;
    if (ec || !timerActive()) {
        return;
    }
    if (std::chrono::steady_clock::now() >= m_deadline) {
        Logger::output(LogLevel::Debug, "", "HTTP: Closing idle connection.");
        close();
        return;
    }
    updateTimer();
}

HttpServer::HttpServer() = default;

HttpServer::~HttpServer()
{
    stop();
    std::unique_lock<std::mutex> lock(m_mutex);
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
    std::lock_guard<std::mutex> lock(m_mutex);
    m_callback = std::move(callback);
    m_context = context;
}

void HttpServer::setIdleTimeout(std::chrono::milliseconds timeout)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_idleTimeout = timeout;
}

int HttpServer::start(int port)
{
    Logger::Get(); // the logger makes the process ignore SIGPIPE
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_listenSocket) {
        if (m_thread.joinable()) {
            m_thread.join(); // a thread whose listen failed earlier
        }
        m_listenAttempted = false;
        try {
            m_thread = std::thread([this, port] { run(port); });
        } catch (const std::system_error& e) {
            Logger::output(LogLevel::Error, "", "HTTP: Failed to start the server thread: %s", e.what());
            return -1;
        }
        m_cv.wait(lock, [this] { return m_listenAttempted; });
        if (!m_listenSocket) {
            m_thread.join();
            m_loop.reset();
        }
    }
    return m_port;
}

void HttpServer::run(int port)
{
    ThreadUtils::SetCurrentThreadName("HTTP Server");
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
            std::lock_guard<std::mutex> lock(m_mutex);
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
        std::lock_guard<std::mutex> lock(m_mutex);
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
            try {
                loop->context().run();
                break;
            } catch (const std::exception& e) {
                Logger::output(LogLevel::Error, "", "HTTP: Error in the event loop: %s", e.what());
            }
        }
    }
    if (loop) {
        try {
            loop->close();
        } catch (const std::exception& e) {
            Logger::output(LogLevel::Error, "", "HTTP: Error in the event loop: %s", e.what());
        }
    }
    Logger::output(LogLevel::Debug, "", "HTTP: Done serving.");
}

void HttpServer::processRequest(const std::shared_ptr<HttpEventLoop>& loop,
    std::shared_ptr<HttpResponse> response, std::shared_ptr<HttpRequest> request, int64_t id)
{
    auto asyncRequest = std::make_shared<AsyncHttpRequest>(std::move(request), response, id, loop);
    response->onAborted([asyncRequest] { asyncRequest->abort(); });
    if (m_callback) {
        try {
            m_callback(asyncRequest, m_context);
        } catch (const std::exception& e) {
            Logger::output(LogLevel::Error, "", "HTTP: Request callback failed: %s", e.what());
        }
    } else {
        response->end(std::string());
    }
}

void HttpServer::connectionOpened(const std::shared_ptr<HttpConnection>& connection)
{
    {
        std::lock_guard<std::mutex> lock(m_connectionsMutex);
        m_connections.insert(connection);
    }
    connection->start();
}

void HttpServer::connectionClosed(const std::shared_ptr<HttpConnection>& connection)
{
    std::lock_guard<std::mutex> lock(m_connectionsMutex);
    m_connections.erase(connection);
}

void HttpServer::closeAll(const std::shared_ptr<HttpListener>& listener)
{
    // Closing runs abort handlers, and through them host code: not under the
    // connections mutex, which each close takes again to drop its entry.
    std::set<std::shared_ptr<HttpConnection>> connections;
    {
        std::lock_guard<std::mutex> lock(m_connectionsMutex);
        connections = m_connections;
    }
    for (const auto& connection : connections) {
        connection->close();
    }
    listener->close();
}

void HttpServer::stop()
{
    std::unique_lock<std::mutex> lock(m_mutex);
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
        std::lock_guard<std::mutex> connectionsLock(m_connectionsMutex);
        open = m_connections.size();
    }
    auto listener = m_listenSocket;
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
    m_listenSocket.reset();
    m_port = -1;
    m_loop.reset();
    m_listenAttempted = false;
    m_cv.notify_all();
}
