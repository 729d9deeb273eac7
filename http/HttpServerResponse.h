#pragma once

#include "http/HttpResponse.h"

#include <memory>

class HttpConnection;

// The response to one request of a connection. A new one for every request,
// so a late write for an earlier request of a keep-alive connection can never
// reach a later one. Server thread only, as HttpResponse says. For the
// server's own files: no header outside this folder includes this one.
class HttpServerResponse : public HttpResponse, public std::enable_shared_from_this<HttpServerResponse> {
public:
    HttpServerResponse(std::shared_ptr<HttpConnection> connection, bool keepAlive, bool http10);

    void writeStatus(const std::string& status) override;
    void writeHeader(const std::string& name, const std::string& value) override;
    void write(const std::string& data) override;
    void end(const std::string& body) override;
    std::pair<bool, bool> tryEnd(const char* data, size_t size, uint64_t totalSize) override;
    SendFileResult sendFile(int fd, uint64_t offset, size_t size, uint64_t totalSize) override;
    uint64_t getWriteOffset() const override { return m_writeOffset; }
    size_t bufferedAmount() const override;
    void onAborted(std::function<void()> handler) override;
    void onWritable(std::function<bool(uint64_t)> handler) override;
    void onDrain(std::function<void(size_t)> handler) override;
    std::chrono::milliseconds idleTimeout() const override { return m_idleTimeout; }
    void setIdleTimeoutEnabled(bool enabled) override;
    void close() override;
    bool isAborted() const override { return m_aborted; }
    bool hasEnded() const override { return m_ended; }

    // The connection went away before the end.
    void abortFromConnection();
    // The connection drained after a partial tryEnd() or sendFile().
    void writableFromConnection();
    // The connection sent some of its waiting output.
    void drainedFromConnection();

    bool timeoutEnabled() const { return m_timeoutEnabled; }
    bool wantsWritable() const { return m_wantWritable; }

private:
    bool live() const;
    void ensureStatus();
    // Ends the header with the body's framing and, where the client must be
    // told, whether the connection stays open: an HTTP/1.0 client keeps it
    // open only when the answer says so.
    void endHeader(std::string_view framing);
    // Starts a body of fixed length, once; false when the response cannot
    // take one (gone, or already chunked).
    bool startFixedLength(uint64_t totalSize);
    void appendPiece(const std::string& data);
    void dropHandlers();
    void finish();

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
