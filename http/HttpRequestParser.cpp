// Beast's HTTP parser, of which only this file knows.
#include "http/HttpRequestParser.h"

#include "http/HttpRequest.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include <optional>

namespace http = boost::beast::http;

namespace {

// Methods and header names are tokens, which the parser has checked: ASCII
// only, so no locale can lower them differently.
std::string ToLower(std::string_view text)
{
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c + ('a' - 'A'));
        }
    }
    return out;
}

// One request: the fields the host is told are kept, the body is dropped.
class RequestReader : public http::basic_parser<true> {
public:
    RequestReader()
    {
        header_limit(HttpRequestParser::kMaxHeaderSize);
        // The body callbacks keep nothing, so a long body costs no memory and needs no limit here.
        body_limit(boost::none);
        // Lets one put() run on from the header into the body bytes of the same input instead of
        // stopping after each part.
        eager(true);
    }

    std::shared_ptr<HttpRequest> takeRequest() { return std::move(m_request); }

    bool http10() const { return m_version < 11; }
    bool expectsContinue() const { return m_expectContinue; }

private:
    void on_request_impl(http::verb, boost::beast::string_view method, boost::beast::string_view target,
        int version, boost::beast::error_code&) override
    {
        // HTTP/1.0 arrives as 10 and HTTP/1.1 as 11, which is what http10() compares.
        m_version = version;
        m_request = std::make_shared<HttpRequest>();
        m_request->headers.reserve(8); // most clients send a few; one allocation for them
        m_request->method = ToLower(std::string_view(method.data(), method.size()));
        std::string_view full(target.data(), target.size());
        size_t question = full.find('?');
        // Without a "?" the position is npos and substr takes the whole target. For "/a?b=1?c" the
        // url is "/a" and the query "b=1?c", since only the first "?" splits.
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
        // Reporting the full size marks the bytes as consumed, which is how the body is dropped
        // while the parse moves on.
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
};

} // namespace

// Beast's parser reads a single message and cannot be reset: a new one is
// made in place for each request.
class HttpRequestParser::Parser {
public:
    // Empty between requests; inRequest() reports just that.
    std::optional<RequestReader> reader;
    boost::beast::error_code error;
    bool continueSent = false;
};

HttpRequestParser::HttpRequestParser()
    : m_parser(std::make_unique<Parser>())
{
}

HttpRequestParser::~HttpRequestParser() = default;

// Feeds the input to the current request's reader, making one if there is none. An incomplete
// header is not stored here: the caller drops the used bytes and offers the rest again, followed
// by what arrives next.
HttpRequestParser::Status HttpRequestParser::put(std::string_view input, size_t& used)
{
    if (!m_parser->reader) {
        m_parser->reader.emplace();
        m_parser->continueSent = false;
    }
    boost::beast::error_code& ec = m_parser->error;
    // Kept outside the reader, so error() still describes the last put() after a reset().
    ec = {};
    used = m_parser->reader->put(boost::asio::buffer(input.data(), input.size()), ec);
    if (ec == http::error::need_more) {
        return Status::NeedMore;
    }
    if (ec == http::error::header_limit) {
        return Status::HeaderTooLarge;
    }
    return ec ? Status::Malformed : Status::Ok;
}

void HttpRequestParser::reset()
{
    // Releases a request nobody took as well. The next put() builds the new reader and clears
    // continueSent.
    m_parser->reader.reset();
}

bool HttpRequestParser::inRequest() const
{
    return m_parser->reader.has_value();
}

bool HttpRequestParser::isHeaderDone() const
{
    return m_parser->reader && m_parser->reader->is_header_done();
}

bool HttpRequestParser::isDone() const
{
    return m_parser->reader && m_parser->reader->is_done();
}

std::string HttpRequestParser::error() const
{
    return m_parser->error.message();
}

bool HttpRequestParser::keepAlive() const
{
    // Beast defines this answer only once the header is complete, so ask after isHeaderDone()
    // turns true.
    return m_parser->reader && m_parser->reader->keep_alive();
}

bool HttpRequestParser::http10() const
{
    return m_parser->reader && m_parser->reader->http10();
}

bool HttpRequestParser::wantsContinue() const
{
    // Holds from the moment the Expect field is parsed until continueSent() is called. HTTP/1.0 is
    // left out because that version has no interim 100 answer.
    return m_parser->reader && m_parser->reader->expectsContinue() && !m_parser->continueSent
        && !m_parser->reader->http10();
}

void HttpRequestParser::continueSent()
{
    m_parser->continueSent = true;
}

std::shared_ptr<HttpRequest> HttpRequestParser::takeRequest()
{
    // Moves the request out, so a second call gives null, as does a call before the request line
    // is parsed. Trailer fields after a chunked body are still added through m_request, so take it
    // only when isDone() holds.
    return m_parser->reader ? m_parser->reader->takeRequest() : nullptr;
}
