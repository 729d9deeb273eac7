#pragma once

#include "http/HttpResponse.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

class HttpEventLoop;

// Sends one regular file as the body of one response with its exact length,
// without holding the file in memory. Everything runs on the event loop: the
// kernel copies the file to the socket (sendfile(2)) as fast as the connection
// takes it, and a connection that is full is waited for, never blocked on.
// Files that cannot be sent that way are read in blocks and offered instead.
// The body offset reached is the file offset of the next byte, so nothing that
// a full connection refused needs keeping.
class HttpFileStreamer : public std::enable_shared_from_this<HttpFileStreamer> {
public:
    // Bytes given to one sendfile(2) call.
    static constexpr size_t kSendChunk = 1048576;
    // Bytes one connection may send in a turn of the event loop before the
    // others get theirs.
    static constexpr size_t kTurnBudget = 4 * kSendChunk;
    // A block read and offered when sendfile(2) cannot read the file.
    static constexpr size_t kReadBlock = 131072;

    // Stores its arguments; opens nothing.
    HttpFileStreamer(
        std::shared_ptr<HttpEventLoop> loop, std::string path, std::map<std::string, std::string> headers);
    // Closes the file.
    virtual ~HttpFileStreamer();
    HttpFileStreamer(const HttpFileStreamer&) = delete;
    HttpFileStreamer& operator=(const HttpFileStreamer&) = delete;

    // Starts the answer on the response: 404 when the file cannot be opened,
    // else the headers and the first turn of sending. onDone runs once, on the
    // event loop, when the answer has ended in any way. On the event loop.
    void streamFile(const std::shared_ptr<HttpResponse>& response, std::function<void()> onDone);

    // Ends the streaming: nothing more is sent. Any thread.
    void stop();

    // One turn of sending, on the event loop: until the connection is full,
    // the body is complete, or the turn's budget is spent (then the next turn
    // is queued behind the other connections' work).
    void sendBlock(const std::shared_ptr<HttpResponse>& response);

private:
    // Reads one block at the offset and offers it (files sendfile(2) cannot read).
    HttpResponse::SendFileResult readAndOffer(HttpResponse& response, uint64_t offset, size_t size);
    // Runs onDone once and drops it. On the event loop.
    void runCompletion();

    int m_fd = -1; // opened on the event loop, closed by the destructor
    uint64_t m_fileSize = 0;
    std::string m_path;
    std::map<std::string, std::string> m_headers;
    std::atomic<bool> m_stopped {false}; // the streaming has ended or was aborted
    std::shared_ptr<HttpEventLoop> m_loop;
    // Event loop only:
    std::function<void()> m_onDone;
    bool m_useSendfile = true;
    std::unique_ptr<char[]> m_readBuffer; // only for files sendfile(2) cannot read
};
