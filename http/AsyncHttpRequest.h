#pragma once

#include "core/Mutex.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

class HttpEventLoop;
class HttpFileStreamer;
class HttpResponse;
struct HttpRequest;

// One client request waiting for its answer. The server makes it on its event
// loop and hands it on; the holder answers it later from any thread. Every
// answer operation only queues its writes to the event loop, so none of them
// waits for the network. Held by shared pointers.
class AsyncHttpRequest : public std::enable_shared_from_this<AsyncHttpRequest> {
public:
    // Output of a chunked answer that may wait for a slow client; beyond it
    // sendData() waits for the client to take some.
    static constexpr size_t kMaxQueuedOutput = 4 * 1048576;

    // Made on the event loop.
    AsyncHttpRequest(std::shared_ptr<HttpRequest> request, std::shared_ptr<HttpResponse> response, int64_t id,
        std::shared_ptr<HttpEventLoop> loop);
    // Stops the file streamer of this request, if it has one.
    virtual ~AsyncHttpRequest();

    int64_t id() const { return m_id; }

    // What the client sent: method, path, query, headers and peer address.
    const HttpRequest* request() const { return m_request.get(); }

    // The peer address in binary form (4 bytes for IPv4, 16 for IPv6).
    std::string getRemoteAddress() const;

    // A binary address as text, in a buffer of the calling thread that the
    // next call on that thread overwrites: dotted decimal for IPv4 and for
    // IPv4-mapped IPv6, else eight groups of four lower-case hex digits.
    static const char* AddressAsText(const std::string& address);

    // Answers the request: the status line and headers the first time, then
    // the body. With more false the body ends the response; with more true it
    // is one chunk of a chunked response that stays open, without an idle
    // time-out, for sendData() or a further complete(). reserved has no effect.
    void complete(int status, const std::map<std::string, std::string>& headers, const std::string& body,
        bool more, bool reserved) EXCLUDES(m_mutex);

    // Sends one more chunk, or ends the chunked response when data is empty.
    // False when the client had gone away at the time of the call. When more
    // than kMaxQueuedOutput bytes of the answer already wait for the client,
    // or HttpOutputBudget is full and some of this answer waits, it first
    // waits until there is room again: as long as the client
    // makes progress within the connection's idle time-out, and false when the
    // connection closes meanwhile or the client took nothing for that long.
    // On the event loop (inside the request callback) it never waits.
    bool sendData(const std::string& data) EXCLUDES(m_mutex);

    // Answers with the file at the path, streamed by an HttpFileStreamer;
    // onDone runs once, on the event loop, when that answer has ended.
    void streamFile(const std::string& path, const std::map<std::string, std::string>& headers,
        const std::function<void()>& onDone) EXCLUDES(m_mutex);

    // The client went away: nothing is written any more. On the event loop.
    void abort() EXCLUDES(m_mutex);

private:
    // Event-loop side of complete(); counted: the body is in m_queued.
    void writeAnswer(const std::string& statusLine, const std::map<std::string, std::string>& headers,
        const std::string& body, bool more, bool counted) EXCLUDES(m_mutex);
    void writeAnswerLocked(const std::string& statusLine, const std::map<std::string, std::string>& headers,
        const std::string& body, bool more, bool counted) REQUIRES(m_mutex);
    // Event loop, under m_mutex: the chunk has been handed to the connection.
    void handedOverLocked(size_t size) REQUIRES(m_mutex);
    // Waits while too much of the answer waits for the client; false when the
    // client went away or made no progress for the idle time-out.
    bool waitForRoomLocked(UniqueLock<Mutex>& lock, size_t size) REQUIRES(m_mutex);
    // Whether a piece of size bytes must wait for room.
    bool mustWaitLocked(size_t size) const REQUIRES(m_mutex);
    void notifyDrainedLocked() REQUIRES(m_mutex);
    // Brings this request's share of HttpOutputBudget up to date with
    // m_queued (none once aborted); the connection accounts for m_buffered.
    void accountLocked() REQUIRES(m_mutex);

    std::shared_ptr<HttpRequest> m_request;
    std::shared_ptr<HttpResponse> m_response; // touched on the event loop only
    int64_t m_id;
    std::shared_ptr<HttpEventLoop> m_loop;
    std::chrono::milliseconds m_idleTimeout;
    bool m_aborted GUARDED_BY(m_mutex) = false;
    bool m_headersWritten GUARDED_BY(m_mutex) = false;
    std::shared_ptr<HttpFileStreamer> m_streamer GUARDED_BY(m_mutex);
    Mutex m_mutex; // the request mutex: the flags, the counts and every write to the response
    // The answer's bytes not yet taken by the socket, in tasks still queued to
    // the loop and in the connection's output.
    size_t m_queued GUARDED_BY(m_mutex) = 0;
    size_t m_buffered GUARDED_BY(m_mutex) = 0;
    size_t m_accounted GUARDED_BY(m_mutex) = 0; // this request's share of HttpOutputBudget
    bool m_endQueued GUARDED_BY(m_mutex) = false; // the end of the answer has been queued
    // Tasks of complete() and sendData() queued to the loop and not yet run;
    // an answer is written at once only when none is.
    int m_tasksQueued GUARDED_BY(m_mutex) = 0;
    bool m_drainWatched GUARDED_BY(m_mutex) = false; // the response reports its draining
    // m_queued or m_buffered fell, or the request was aborted. Made by the
    // first sendData() that waits: most requests never do.
    std::unique_ptr<ConditionVariable> m_drained GUARDED_BY(m_mutex);
};
