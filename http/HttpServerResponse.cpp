/*
 * Turns the response calls into HTTP bytes on one connection and tracks how far the answer has
 * got. The first body call settles the framing for good: chunks, a body that runs to the close for
 * HTTP/1.0, or a fixed length. Headers and chunks are appended to the connection's output, while
 * tryEnd() and sendFile() pass body bytes on only when nothing waits ahead of them, which keeps
 * the bytes in order. A response leaves its open state once, through finish() or
 * abortFromConnection(), and both let go of the connection and the handlers.
 */
#include "http/HttpServerResponse.h"

#include "core/Logger.h"
#include "http/HttpConnection.h"

#include <sys/sendfile.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

namespace {

// Errors of sendfile(2) that come from the file, not from the socket.
bool IsFileError(int error)
{
    // These become ReadFailed in sendFile(), which leaves the connection open; an error matched by
    // none of its checks closes the connection.
    return error == EIO || error == ENXIO || error == EOVERFLOW || error == ESPIPE || error == EBADF
        || error == EFAULT || error == ENOMEM;
}

// The header line, in a buffer of its own that lives as long as the value.
class ContentLength {
public:
    // A length of 1234 gives "Content-Length: 1234\r\n", 16 + 4 + 2 = 22 bytes. The largest 64-bit
    // value has 20 digits and needs 38, so the 48-byte buffer is enough and to_chars() cannot
    // fail.
    explicit ContentLength(uint64_t length)
    {
        constexpr std::string_view kName = "Content-Length: ";
        std::copy(kName.begin(), kName.end(), m_text);
        char* end = std::to_chars(m_text + kName.size(), m_text + sizeof(m_text) - 2, length).ptr;
        *end++ = '\r';
        *end++ = '\n';
        m_size = static_cast<size_t>(end - m_text);
    }
    operator std::string_view() const { return std::string_view(m_text, m_size); }

private:
    char m_text[48];
    size_t m_size;
};

} // namespace

// The connection must not be null, as its time-out is read here. The value is copied because
// m_connection is let go when the response ends or is aborted.
HttpServerResponse::HttpServerResponse(
    std::shared_ptr<HttpConnection> connection, bool keepAlive, bool http10)
    : m_connection(std::move(connection))
    , m_keepAlive(keepAlive)
    , m_http10(http10)
    , m_idleTimeout(m_connection->m_idleTimeout)
{
}

void HttpServerResponse::writeStatus(const std::string& status)
{
    if (!live() || m_statusWritten || m_headerEnded) {
        return;
    }
    // A refused status leaves m_statusWritten false, so a valid one may still follow; otherwise
    // "200 OK" is sent.
    if (HasLineBreakOrNul(status)) {
        Logger::output(LogLevel::Error, "", "HTTP: Refusing a status line with a line break.");
        return;
    }
    m_statusWritten = true;
    m_connection->append({"HTTP/1.1 ", status, "\r\n"});
}

void HttpServerResponse::writeHeader(const std::string& name, const std::string& value)
{
    if (!live() || m_headerEnded) {
        return;
    }
    if (!AcceptsHeader(name, value)) {
        Logger::output(LogLevel::Error, "", "HTTP: Refusing header \"%s\" with a line break.", name);
        return;
    }
    // Comes after the check, so a refused header does not commit the response to "200 OK".
    ensureStatus();
    m_connection->append({name, ": ", value, "\r\n"});
}

void HttpServerResponse::write(const std::string& data)
{
    if (!live() || m_fixedLength) {
        return;
    }
    // A local reference, because abortFromConnection() resets m_connection if the connection
    // closes during these calls.
    auto connection = m_connection;
    if (!m_headerEnded) {
        if (m_http10) {
            // No chunked encoding for HTTP/1.0: the body runs to the close.
            m_keepAlive = false;
            // m_keepAlive is cleared before endHeader() reads it, so the client is told
            // "Connection: close" and can take the close as the end of the body.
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

void HttpServerResponse::end(const std::string& body)
{
    if (!live()) {
        return;
    }
    // finish() lets go of the connection; the server's set of open
    // connections still holds it, as it is open and nothing here closes it.
    HttpConnection* connection = m_connection.get();
    if (m_chunked || m_unframed) {
        appendPiece(body);
        // The zero-size chunk marks the end of a chunked body; an unframed one has only the close
        // to mark it.
        if (m_chunked) {
            connection->append("0\r\n\r\n");
        }
    } else if (!m_headerEnded) {
        // The temporary lives until endHeader() returns, which is as long as the view of its text
        // is used.
        endHeader(ContentLength(body.size()));
        connection->append(body);
    } else if (m_writeOffset < m_totalSize) {
        // A fixed-length body cannot be ended early without lying about its
        // length: the client must see it cut off.
        connection->deferClose();
        return;
    }
    // Finishing before the flush means that a connection failing in the flush no longer aborts
    // this response: abortFromConnection() returns early once m_ended is set.
    finish();
    connection->flush();
}

std::pair<bool, bool> HttpServerResponse::tryEnd(const char* data, size_t size, uint64_t totalSize)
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
    // Body bytes must not overtake a header that still waits. With 1000 announced, 900 accepted
    // and 300 offered, allowed is 100 and the other 200 are dropped.
    if (!connection->hasPendingOutput() && allowed > 0) {
        written = connection->writeDirect(data, allowed);
        m_writeOffset += written;
    }
    if (m_writeOffset >= m_totalSize && !connection->hasPendingOutput()) {
        finish();
        return {true, true};
    }
    // The caller resumes from the offset that onWritable() is given. This is also reached when all
    // the body is accepted but older output still waits; writableFromConnection() then finishes
    // the response.
    if (written < allowed || connection->hasPendingOutput()) {
        m_wantWritable = true;
        connection->waitWritable();
        return {false, false};
    }
    return {true, false};
}

HttpResponse::SendFileResult HttpServerResponse::sendFile(
    int fd, uint64_t offset, size_t size, uint64_t totalSize)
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
    // Either the body is complete, as with a totalSize of 0, or the caller offered no bytes.
    if (allowed == 0) {
        if (m_writeOffset >= m_totalSize) {
            finish();
            return {0, SendFileStatus::Complete, 0};
        }
        return {0, SendFileStatus::Sent, 0};
    }
    // sendfile(2) advances this local copy and leaves the file's own position alone, so the
    // caller's offset decides what is read each time.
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
    // Interrupted before any byte moved: Sent with 0 bytes lets the caller repeat the same call.
    if (error == EINTR) {
        return {0, SendFileStatus::Sent, 0};
    }
    // The header is out but m_writeOffset has not moved, so tryEnd() can carry on with the same
    // body from the same offset.
    if (error == EINVAL || error == ENOSYS || error == EOPNOTSUPP) {
        return {0, SendFileStatus::Unsupported, error};
    }
    if (IsFileError(error)) {
        return {0, SendFileStatus::ReadFailed, error};
    }
    connection->deferClose();
    return {0, SendFileStatus::Closed, error};
}

size_t HttpServerResponse::bufferedAmount() const
{
    return m_connection ? m_connection->pendingBytes() : 0;
}

void HttpServerResponse::onAborted(std::function<void()> handler)
{
    if (!m_ended && !m_aborted) {
        m_onAborted = std::move(handler);
    }
}

void HttpServerResponse::onWritable(std::function<bool(uint64_t)> handler)
{
    if (!m_ended && !m_aborted) {
        m_onWritable = std::move(handler);
    }
}

void HttpServerResponse::onDrain(std::function<void(size_t)> handler)
{
    if (!m_ended && !m_aborted) {
        m_onDrain = std::move(handler);
    }
}

void HttpServerResponse::setIdleTimeoutEnabled(bool enabled)
{
    if (!live()) {
        return;
    }
    m_timeoutEnabled = enabled;
    m_connection->touch();
    m_connection->updateTimer();
}

void HttpServerResponse::close()
{
    // The copy keeps the connection alive through close(), during which abortFromConnection() may
    // reset the member. After the end it is null and nothing happens.
    if (auto connection = m_connection) {
        connection->close();
    }
}

void HttpServerResponse::abortFromConnection()
{
    if (m_ended || m_aborted) {
        return;
    }
    m_aborted = true;
    m_connection.reset();
    // The handler is moved out and runs last, so it is called at most once and finds the response
    // already aborted, with its writing methods doing nothing.
    auto onAborted = std::move(m_onAborted);
    dropHandlers();
    if (onAborted) {
        onAborted();
    }
}

void HttpServerResponse::writableFromConnection()
{
    if (!m_wantWritable || !live()) {
        return;
    }
    m_wantWritable = false;
    // A copy: the handler may replace itself or end the response. It is
    // told even when only the header was waiting and the body is complete,
    // so its owner learns that it may go on.
    auto onWritable = m_onWritable;
    // Reached when tryEnd() accepted the whole body, or had none to send, while output was still
    // waiting. finish() drops the handlers, so only the copy above can still be called.
    if (m_fixedLength && m_writeOffset >= m_totalSize) {
        finish();
    }
    if (onWritable) {
        onWritable(m_writeOffset);
    }
}

void HttpServerResponse::drainedFromConnection()
{
    if (m_onDrain && live()) {
        // Copied for the same reason as in writableFromConnection(): replacing m_onDrain from
        // inside must not destroy the function that is running.
        auto onDrain = m_onDrain;
        onDrain(m_connection->pendingBytes());
    }
}

bool HttpServerResponse::live() const
{
    // m_closed is tested too, as a connection may be closed before it has told this response
    // through abortFromConnection().
    return !m_ended && !m_aborted && m_connection && !m_connection->m_closed;
}

void HttpServerResponse::ensureStatus()
{
    if (!m_statusWritten) {
        m_statusWritten = true;
        m_connection->append("HTTP/1.1 200 OK\r\n");
    }
}

void HttpServerResponse::endHeader(std::string_view framing)
{
    ensureStatus();
    // HTTP/1.1 keeps a connection open by default, so only a close is announced there; an HTTP/1.0
    // client has to be told of a keep-alive.
    std::string_view connection;
    if (!m_keepAlive) {
        connection = "Connection: close\r\n";
    } else if (m_http10) {
        connection = "Connection: keep-alive\r\n";
    }
    m_connection->append({connection, framing, "\r\n"});
    m_headerEnded = true;
}

bool HttpServerResponse::startFixedLength(uint64_t totalSize)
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
    // Only the first call sets the length. Later calls pass through with their totalSize ignored,
    // because the header has already announced the first one.
    if (!m_headerEnded) {
        endHeader(ContentLength(totalSize));
        m_fixedLength = true;
        m_totalSize = totalSize;
    }
    return true;
}

void HttpServerResponse::appendPiece(const std::string& data)
{
    // An empty chunk would be read as the end of the body, so an empty piece adds nothing.
    if (data.empty()) {
        return;
    }
    if (!m_chunked) {
        m_connection->append(data);
        return;
    }
    char size[32];
    // The chunk size is hexadecimal: 26 bytes of data are sent as "1a\r\n", the data and "\r\n".
    char* end = std::to_chars(size, size + sizeof(size) - 2, data.size(), 16).ptr;
    *end++ = '\r';
    *end++ = '\n';
    m_connection->append({std::string_view(size, static_cast<size_t>(end - size)), data, "\r\n"});
}

void HttpServerResponse::dropHandlers()
{
    m_onAborted = nullptr;
    m_onWritable = nullptr;
    m_onDrain = nullptr;
}

void HttpServerResponse::finish()
{
    // Needs a connection that is still held. From here live() is false, so code run by the calls
    // below cannot write to this response again.
    m_ended = true;
    auto connection = std::move(m_connection);
    // Dropping the handlers may release the last reference to a request;
    // that happens once our own state is final.
    auto onAborted = std::move(m_onAborted);
    auto onWritable = std::move(m_onWritable);
    auto onDrain = std::move(m_onDrain);
    // A moved-from std::function has no specified content; this makes all three certainly empty.
    dropHandlers();
    // Called last, with m_ended set and the members cleared, so the connection can turn to its
    // next request or close without meeting a half-finished response.
    connection->responseFinished(m_keepAlive);
}
