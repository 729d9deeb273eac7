#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

// The answer to one client request. Every method runs on the server's event
// loop only. Once the response has ended, or its connection has closed, the
// writing methods do nothing; no method calls a handler before it returns.
class HttpResponse {
public:
    virtual ~HttpResponse() = default;

    // Writes the status line ("200 OK", "404 NOT OK"). Without one, the first
    // header or body write sends "200 OK". Only the first call counts.
    virtual void writeStatus(const std::string& status) = 0;

    // Writes one header as given. A header that AcceptsHeader() refuses is
    // refused with a logged error: it would let the text forge headers.
    virtual void writeHeader(const std::string& name, const std::string& value) = 0;

    // Whether a text holds a line break or a NUL, which no status line or
    // header may.
    static bool HasLineBreakOrNul(std::string_view text)
    {
        return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
    }
    static bool AcceptsHeader(std::string_view name, std::string_view value)
    {
        return !name.empty() && !HasLineBreakOrNul(name) && !HasLineBreakOrNul(value);
    }

    // Writes one chunk of a chunked body; the first call ends the header with
    // the chunked transfer encoding. An empty piece writes only the header.
    virtual void write(const std::string& data) = 0;

    // Ends the response: with the body and its content length, or, after
    // write(), with the body as the last chunk and the terminating chunk.
    virtual void end(const std::string& body) = 0;

    // Offers a piece of a body of totalSize bytes without buffering it; the
    // first call writes the content length. Returns whether every byte offered
    // was taken, and whether the response is now complete (totalSize bytes
    // accepted; bytes beyond totalSize are dropped). When not everything was
    // taken, the writable handler is called once the connection drains.
    virtual std::pair<bool, bool> tryEnd(const char* data, size_t size, uint64_t totalSize) = 0;

    // What one sendFile() call did.
    enum class SendFileStatus {
        Sent, // bytes were taken; the connection may take more
        Blocked, // the connection is full: the writable handler is called once it drains
        Complete, // totalSize bytes have been accepted and the response has ended
        FileEnded, // the file ended before the offset it was asked for
        Unsupported, // the file cannot be sent this way: offer its bytes with tryEnd()
        ReadFailed, // reading the file failed (error holds errno)
        Closed, // the connection failed or is gone
    };
    struct SendFileResult {
        size_t sent = 0;
        SendFileStatus status = SendFileStatus::Sent;
        int error = 0;
    };

    // Like tryEnd(), but the kernel copies up to size bytes of the open file
    // fd from offset straight to the connection (sendfile(2)); offset is the
    // body offset too. The first call writes the content length.
    virtual SendFileResult sendFile(int fd, uint64_t offset, size_t size, uint64_t totalSize) = 0;

    // Body bytes accepted so far by tryEnd() and sendFile().
    virtual uint64_t getWriteOffset() const = 0;

    // Bytes written to the response that still wait in the connection's
    // output, not yet taken by the socket.
    virtual size_t bufferedAmount() const = 0;

    // Called with bufferedAmount() each time the connection has sent some of
    // its waiting output, while the response is open. Replaces an earlier
    // handler.
    virtual void onDrain(std::function<void(size_t)> handler) = 0;

    // How long the connection may go without progress before it is closed.
    virtual std::chrono::milliseconds idleTimeout() const = 0;

    // Called once when the connection closes before the response has ended.
    // Replaces an earlier handler.
    virtual void onAborted(std::function<void()> handler) = 0;

    // Called with getWriteOffset() once the connection drains after a tryEnd()
    // that could not write everything. Replaces an earlier handler.
    virtual void onWritable(std::function<bool(uint64_t)> handler) = 0;

    // Switches the idle time-out of the connection off or back on. With it off
    // the response may wait for its next piece for any time; a client that
    // stops taking data that is already waiting to be sent still times out.
    virtual void setIdleTimeoutEnabled(bool enabled) = 0;

    // Closes the connection at once; an unfinished response is aborted.
    virtual void close() = 0;

    // The client went away, or the connection closed, before the end.
    virtual bool isAborted() const = 0;
    // The response has been ended completely.
    virtual bool hasEnded() const = 0;
};
