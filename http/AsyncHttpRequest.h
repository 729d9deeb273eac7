#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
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
        bool more, bool reserved);

    // Sends one more chunk, or ends the chunked response when data is empty.
    // False when the client had gone away at the time of the call.
    bool sendData(const std::string& data);

    // Answers with the file at the path, streamed by an HttpFileStreamer;
    // onDone runs once, on the event loop, when that answer has ended.
    void streamFile(const std::string& path, const std::map<std::string, std::string>& headers,
        const std::function<void()>& onDone);

    // The client went away: nothing is written any more. On the event loop.
    void abort();

private:
    // Event-loop side of complete().
    void writeAnswer(const std::string& statusLine, const std::map<std::string, std::string>& headers,
        const std::string& body, bool more);

    std::shared_ptr<HttpRequest> m_request;
    std::shared_ptr<HttpResponse> m_response; // touched on the event loop only
    int64_t m_id;
    std::shared_ptr<HttpEventLoop> m_loop;
    bool m_aborted = false; // guarded by m_mutex
    bool m_headersWritten = false; // guarded by m_mutex
    std::shared_ptr<HttpFileStreamer> m_streamer; // guarded by m_mutex
    std::mutex m_mutex; // the request mutex: the two flags and every write to the response
};
