#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

struct HttpRequest;

// Reads one client request at a time: its line and header, while its body is
// read and thrown away (the host is only ever told the method, the target and
// the headers). One per connection, reused from request to request. The HTTP
// library it is built on stays inside its source file.
class HttpRequestParser {
public:
    // The largest request header accepted; a longer one fails the request.
    static constexpr size_t kMaxHeaderSize = 8192;

    enum class Status {
        Ok, // bytes were used; the request may be complete (isDone())
        NeedMore, // nothing more can be used until more input arrives
        HeaderTooLarge, // the header is over kMaxHeaderSize
        Malformed, // the input is no HTTP request (error() says why)
    };

    HttpRequestParser();
    ~HttpRequestParser();
    HttpRequestParser(const HttpRequestParser&) = delete;
    HttpRequestParser& operator=(const HttpRequestParser&) = delete;

    // Feeds input to the request under way, beginning a new one when none is;
    // used is how much of the input it took. What it did not take must be
    // offered again, with more after it. After a failure, reset() before
    // the next put().
    Status put(std::string_view input, size_t& used);

    // Drops the request under way; the next put() begins a new one.
    void reset();

    // Whether a request is under way (put() began it and reset() has not
    // dropped it).
    bool inRequest() const;
    bool isHeaderDone() const;
    bool isDone() const;
    // What the last failed put() met.
    std::string error() const;

    // Of a request whose header is done: whether the client keeps the
    // connection open after the answer.
    bool keepAlive() const;
    // An HTTP/1.0 request: no chunked answers, and a kept-open connection only
    // when the client asked for it and is told so.
    bool http10() const;

    // The client waits for "100 Continue" before it sends the body; it is
    // sent once.
    bool wantsContinue() const;
    void continueSent();

    // The request read so far, handed on once; null after the first call.
    std::shared_ptr<HttpRequest> takeRequest();

private:
    class Parser;
    std::unique_ptr<Parser> m_parser;
};
