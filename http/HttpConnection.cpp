#include "http/HttpConnection.h"

#include "core/HeapRelease.h"
#include "core/Logger.h"
#include "http/AsioEventLoop.h"
#include "http/HttpOutputBudget.h"
#include "http/HttpRequest.h"
#include "http/HttpServer.h"
#include "http/HttpServerResponse.h"

#include <boost/asio/post.hpp>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <span>

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;

namespace {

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
// The small piece that answers gather in is kept for the next answer once the
// socket has taken it, when it is no larger than this: a keep-alive client
// then costs no allocation per answer, and an idle one holds this at most.
constexpr size_t kSparePiece = 4096;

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

// The steady clock's time at the kernel's last tick: the same clock
// (CLOCK_MONOTONIC), up to one tick behind, read at a fraction of the cost.
// Idle deadlines, set several times an answer, need no more.
std::chrono::steady_clock::time_point CoarseNow()
{
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return std::chrono::steady_clock::time_point(
        std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec));
}

// How far CoarseNow() may lag behind the steady clock.
std::chrono::nanoseconds CoarseLag()
{
    timespec resolution {};
    if (clock_getres(CLOCK_MONOTONIC_COARSE, &resolution) != 0) {
        return std::chrono::milliseconds(10);
    }
    return std::chrono::seconds(resolution.tv_sec) + std::chrono::nanoseconds(resolution.tv_nsec);
}

} // namespace

HttpConnection::HttpConnection(std::shared_ptr<AsioEventLoop> loop, tcp::socket socket, HttpServer* server,
    std::chrono::milliseconds idleTimeout)
    : m_loop(std::move(loop))
    , m_socket(std::move(socket))
    , m_readableWait(m_loop->context(), &HttpConnection::ReadableReady)
    , m_timer(m_loop->context())
    , m_server(server)
    , m_idleTimeout(idleTimeout)
    , m_idleSpan(idleTimeout + CoarseLag())
{
}

HttpConnection::~HttpConnection()
{
    HttpOutputBudget::Update(m_accounted, 0);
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
    std::string().swap(m_spare);
    m_outputSent = 0;
    m_pending = 0;
    account();
    if (HttpOutputBudget::TakeReleaseDue()) {
        HeapRelease::Now();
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
        m_readableWait.start(m_socket, shared_from_this());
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
        size_t used = 0;
        auto status = m_parser.put(m_input, used);
        m_input.erase(0, used);
        if (status == HttpRequestParser::Status::NeedMore) {
            break;
        }
        if (status != HttpRequestParser::Status::Ok) {
            rejectRequest(status);
            return;
        }
        if (m_parser.isDone()) {
            dispatch();
        } else if (used == 0) {
            break;
        }
    }
    // The header is in and the body is not: a client that waits for leave to
    // send it gets it now, before the body is read.
    if (!m_closed && !m_current && m_parser.isHeaderDone() && !m_parser.isDone()
        && m_parser.wantsContinue()) {
        m_parser.continueSent();
        append("HTTP/1.1 100 Continue\r\n\r\n");
        flush();
    }
}

void HttpConnection::dispatch()
{
    bool keepAlive = m_parser.keepAlive();
    bool http10 = m_parser.http10();
    auto request = m_parser.takeRequest();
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
        m_server->processRequest(m_loop, std::move(response), std::move(request), NextRequestId());
    } else {
        response->writeStatus("405 Method Not Allowed");
        response->writeHeader("Allow", "GET, POST, PUT, DELETE, OPTIONS");
        response->end(std::string());
    }
}

void HttpConnection::rejectRequest(HttpRequestParser::Status status)
{
    Logger::output(LogLevel::Warning, "", "HTTP: Malformed request: %s", m_parser.error());
    m_parser.reset();
    m_input.clear();
    const char* line = status == HttpRequestParser::Status::HeaderTooLarge
        ? "431 Request Header Fields Too Large"
        : "400 Bad Request";
    append(fmt::format("HTTP/1.1 {}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", line));
    m_closeAfterFlush = true;
    flush();
}

bool HttpConnection::flush()
{
    if (m_closed) {
        return false;
    }
    while (hasPendingOutput()) {
        ErrorCode ec;
        size_t n;
        if (m_output.size() == 1) {
            // Nearly every answer: one piece goes out with a plain send(),
            // with no vector of buffers for the kernel to copy in.
            const std::string& piece = m_output.front();
            n = m_socket.write_some(
                asio::buffer(piece.data() + m_outputSent, piece.size() - m_outputSent), ec);
        } else {
            std::array<asio::const_buffer, kPiecesPerWrite> buffers;
            size_t count = 0;
            size_t skip = m_outputSent;
            for (auto piece = m_output.begin(); piece != m_output.end() && count < buffers.size(); ++piece) {
                buffers[count++] = asio::buffer(piece->data() + skip, piece->size() - skip);
                skip = 0;
            }
            n = m_socket.write_some(std::span<const asio::const_buffer>(buffers.data(), count), ec);
        }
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
    if (data.size() < kOutputPiece) {
        smallPiece(data.size()).append(data.data(), data.size());
    } else {
        m_output.emplace_back(data);
    }
    m_pending += data.size();
}

void HttpConnection::append(std::initializer_list<std::string_view> texts)
{
    size_t total = 0;
    for (std::string_view text : texts) {
        total += text.size();
    }
    if (total >= kOutputPiece) {
        for (std::string_view text : texts) {
            append(text);
        }
        return;
    }
    if (total == 0) {
        return;
    }
    std::string& piece = smallPiece(total);
    for (std::string_view text : texts) {
        piece.append(text.data(), text.size());
    }
    m_pending += total;
}

std::string& HttpConnection::smallPiece(size_t size)
{
    if (!m_output.empty() && m_output.back().size() + size <= kOutputPiece) {
        return m_output.back();
    }
    const size_t capacity = std::min(kOutputPiece, std::max<size_t>(size, 1024));
    if (m_spare.capacity() >= capacity) {
        m_output.push_back(std::move(m_spare));
        m_spare = std::string();
    } else {
        m_output.emplace_back().reserve(capacity);
    }
    return m_output.back();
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
        if (m_output.size() == 1 && m_output.front().capacity() <= kSparePiece) {
            m_spare = std::move(m_output.front());
            m_spare.clear();
        }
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

void HttpConnection::account()
{
    HttpOutputBudget::Update(m_accounted, m_closed ? 0 : pendingBytes());
}

void HttpConnection::touch()
{
    // With the lag added the deadline is never early: at most a tick late.
    m_deadline = CoarseNow() + m_idleSpan;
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
