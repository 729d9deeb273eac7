#include "core/PlayerInfo.h"
#include "network/ConnectionTester.h"
#include "network/NetworkConnection.h"
#include "tests/network/NetworkTestSupport.h"
#include "tests/support/LoopbackHttpServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

using Response = LoopbackHttpServer::Response;

int ClosedPort()
{
    LoopbackHttpServer server;
    const int port = server.port();
    server.stop();
    return port;
}

namespace {

class NetworkRequestTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        NetworkRequest::Timings timings;
        timings.connectTimeoutSeconds = 5;
        timings.lowSpeedTimeSeconds = 1;
        NetworkRequest::SetTimings(timings);
        ConnectionTester::Timings testerTimings;
        testerTimings.retryDelayMs = 50;
        testerTimings.relayDelayMs = 200;
        testerTimings.connectTimeoutSeconds = 5;
        testerTimings.lowSpeedTimeSeconds = 2;
        ConnectionTester::SetTimings(testerTimings);
    }

    LoopbackHttpServer server;
};

size_t IndexOf(const LoopbackHttpServer::Headers& headers, const std::string& name)
{
    auto it = std::find_if(headers.begin(), headers.end(), [&](const auto& h) { return h.first == name; });
    return static_cast<size_t>(it - headers.begin());
}

} // namespace

TEST_F(NetworkRequestTest, ByteExactThroughASmallRingWithASlowConsumer)
{
    const size_t size = 1 << 20;
    server.serve("/media", Response::Pattern(size));
    NetworkRequest request(nullptr, server.url("/media"), 0, 65536);

    std::atomic<bool> ended {false};
    std::string received;
    std::thread consumer([&] {
        char piece[4096];
        for (;;) {
            const bool last = ended;
            const size_t n = std::min(sizeof(piece), request.buffer->dataSize());
            if (n > 0 && request.buffer->read(piece, n))
                received.append(piece, n);
            else if (last)
                break;
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (request.process() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    ended = true;
    consumer.join();

    EXPECT_EQ(request.httpCode.load(), 200);
    EXPECT_EQ(request.contentLength.load(), size);
    EXPECT_FALSE(request.unknownLength);
    EXPECT_EQ(request.buffer->maxDataSize(), 65536u); // paused, never grown
    EXPECT_TRUE(received == LoopbackHttpServer::Pattern(0, size));
}

TEST_F(NetworkRequestTest, AFullRingPausesUntilThereIsRoom)
{
    const size_t size = 256 * 1024;
    server.serve("/media", Response::Pattern(size));
    NetworkRequest request(nullptr, server.url("/media"), 0, 65536);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (request.buffer->freeSize() >= 16384 && std::chrono::steady_clock::now() < deadline)
        ASSERT_TRUE(request.process());
    const size_t held = request.buffer->dataSize();
    for (int step = 0; step < 5; ++step) {
        EXPECT_TRUE(request.process());
        EXPECT_EQ(request.buffer->dataSize(), held);
    }
    std::string body(held, '\0');
    ASSERT_TRUE(request.buffer->read(body.data(), held));
    body += PumpToEnd(request);
    EXPECT_EQ(request.httpCode.load(), 200);
    EXPECT_TRUE(body == LoopbackHttpServer::Pattern(0, size));
}

TEST_F(NetworkRequestTest, WakeupEndsAWaitingStepAtOnce)
{
    // Steps that would wait ten minutes, on a body that stalls and on a full
    // ring: only wakeup() lets them come back within the test's time limit.
    NetworkRequest::Timings timings = NetworkRequest::GetTimings();
    timings.waitMs = 600000;
    timings.idleSleepMs = 600000;
    timings.lowSpeedTimeSeconds = 3600;
    NetworkRequest::SetTimings(timings);
    Response stalled = Response::Pattern(1 << 20);
    stalled.stallAfter = 100000;
    server.serve("/stalled", stalled);
    server.serve("/media", Response::Pattern(1 << 20));
    for (const char* path : {"/stalled", "/media"}) {
        SCOPED_TRACE(path);
        NetworkRequest request(nullptr, server.url(path), 0, 65536);
        std::atomic<bool> stepped {false};
        const bool drain = std::string(path) == "/stalled";
        std::thread stepping([&] {
            // Until the transfer can go no further, then one more step that waits.
            for (;;) {
                if (drain) {
                    request.buffer->skip(request.buffer->dataSize());
                    if (request.buffer->endOffset() >= 100000)
                        break;
                } else if (!request.hasRoom()) {
                    break;
                }
                if (!request.process())
                    break;
            }
            request.process();
            stepped = true;
        });
        while (!stepped) {
            request.wakeup();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        stepping.join();
        server.openGate();
        server.closeGate();
    }
}

TEST_F(NetworkRequestTest, ThrottledAndStalledBodiesArriveWhole)
{
    Response throttled = Response::Pattern(64 * 1024);
    throttled.throttleBytesPerSecond = 256 * 1024;
    throttled.chunkSize = 4096;
    Response stalled = Response::Pattern(200000);
    stalled.stallAfter = 10000;
    server.serve("/throttled", throttled);
    server.serve("/stalled", stalled);

    NetworkRequest slow(nullptr, server.url("/throttled"), 0, 65536);
    slow.setTransferSpeedLimit(8);
    EXPECT_TRUE(PumpToEnd(slow) == LoopbackHttpServer::Pattern(0, 64 * 1024));
    EXPECT_EQ(slow.httpCode.load(), 200);

    std::thread opener([this] {
        if (server.waitForStall())
            server.openGate();
    });
    NetworkRequest held(nullptr, server.url("/stalled"), 0, 65536);
    const std::string body = PumpToEnd(held);
    opener.join();
    EXPECT_EQ(held.httpCode.load(), 200);
    EXPECT_TRUE(body == LoopbackHttpServer::Pattern(0, 200000)) << body.size();
}

TEST_F(NetworkRequestTest, StreamedBodyOfUnknownSize)
{
    auto pieces = std::make_shared<std::vector<std::string>>(
        std::vector<std::string> {"data: one\n\n", "data: two\n\n", std::string(70000, 'x')});
    server.handle("/events", [pieces](const LoopbackHttpServer::Request&) {
        Response response;
        auto next = std::make_shared<size_t>(0);
        response.producer = [pieces, next](std::string& chunk) {
            if (*next == pieces->size())
                return false;
            chunk = (*pieces)[(*next)++];
            return true;
        };
        return response;
    });
    NetworkRequest request(nullptr, server.url("/events"), 0, 65536);
    EXPECT_EQ(PumpToEnd(request), (*pieces)[0] + (*pieces)[1] + (*pieces)[2]);
    EXPECT_EQ(request.httpCode.load(), 200);
    EXPECT_TRUE(request.unknownLength);
}

TEST_F(NetworkRequestTest, RangedRequestHeadersOnTheWire)
{
    server.serve("/media", Response::Pattern(1500000));
    NetworkRequest ranged(nullptr, server.url("/media"), 1000000, 1 << 20, {{"X-Test", "a"}});
    EXPECT_EQ(ranged.buffer->offset(), 1000000u);
    const std::string body = PumpToEnd(ranged);
    EXPECT_EQ(ranged.httpCode.load(), 206);
    EXPECT_EQ(ranged.contentLength.load(), 500000u);
    EXPECT_TRUE(body == LoopbackHttpServer::Pattern(1000000, 500000));

    NetworkRequest whole(nullptr, server.url("/media"), 0, 1 << 20, {}, true);
    EXPECT_EQ(PumpToEnd(whole).size(), 1500000u);

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header("Range"), "bytes=1000000-");
    EXPECT_EQ(requests[0].header("X-Zuno-Indeterminate-Ranges"), "1");
    EXPECT_EQ(requests[0].header("User-Agent"), "TAVRIN/2.1");
    EXPECT_LT(
        IndexOf(requests[0].headers, "X-Test"), IndexOf(requests[0].headers, "X-Zuno-Indeterminate-Ranges"));
    EXPECT_FALSE(requests[1].hasHeader("Range"));
    EXPECT_FALSE(requests[1].hasHeader("X-Zuno-Indeterminate-Ranges"));
    EXPECT_EQ(requests[1].header("User-Agent"), "TAVRIN/2.1");
}

TEST_F(NetworkRequestTest, TheAnswersValidatorIsWhatAnIfRangeCanUse)
{
    const std::string date = "Tue, 05 Jan 2027 01:00:00 GMT";
    struct Case {
        const char* name;
        LoopbackHttpServer::Headers headers;
        std::string validator;
    } cases[] = {
        {"strong ETag", {{"ETag", "\"v1\""}, {"Last-Modified", date}}, "\"v1\""},
        {"weak ETag", {{"ETag", "W/\"v1\""}, {"Last-Modified", date}}, date},
        {"date only", {{"Last-Modified", date}}, date},
        {"neither", {}, ""},
        {"control bytes", {{"ETag", "\"a\x01b\""}}, ""},
        {"too long", {{"ETag", "\"" + std::string(600, 'x') + "\""}}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Response response = Response::Pattern(1000);
        response.headers.insert(response.headers.end(), c.headers.begin(), c.headers.end());
        server.serve("/media", response);
        NetworkRequest request(nullptr, server.url("/media"), 0, 1 << 20);
        EXPECT_FALSE(request.answered());
        PumpToEnd(request);
        EXPECT_TRUE(request.answered());
        EXPECT_EQ(request.validator(), c.validator);
    }
}

TEST_F(NetworkRequestTest, AnswerThatIgnoresTheRangeIsTrimmedToTheOffset)
{
    struct Case {
        bool sendContentLength;
        bool chunked;
        uint64_t size;
    };
    const Case cases[] = {
        {true, false, 300000}, {false, false, 300000}, {false, true, 300000},
        {true, false, 50000}, // shorter than the offset: nothing to store
    };
    const uint64_t offset = 100000;
    for (const Case& c : cases) {
        Response response = Response::Pattern(c.size);
        response.honourRanges = false;
        response.sendContentLength = c.sendContentLength;
        response.chunked = c.chunked;
        response.chunkSize = 1000; // the discard spans a hundred chunks
        server.serve("/media", response);
        NetworkRequest request(nullptr, server.url("/media"), offset, 1 << 20);
        const std::string body = PumpToEnd(request);
        const uint64_t expected = c.size > offset ? c.size - offset : 0;
        SCOPED_TRACE(testing::Message() << "length " << c.sendContentLength << " chunked " << c.chunked);
        EXPECT_EQ(request.httpCode.load(), 200);
        EXPECT_TRUE(body == LoopbackHttpServer::Pattern(offset, expected)) << body.size();
        EXPECT_EQ(request.contentLength.load(), c.sendContentLength ? expected : 0u);
        EXPECT_EQ(request.unknownLength.load(), !c.sendContentLength || expected == 0);
    }
}

TEST_F(NetworkRequestTest, LengthIsNeverTheRawSizeOfAnAnswerThatIgnoresTheRange)
{
    // The body is held back right after the headers: a reader that looks at
    // the length at that moment must see the size from the offset on, never
    // the full size the server announced (which would make offset + length
    // point past the end of the part).
    const uint64_t size = 300000;
    const uint64_t offset = 100000;
    Response response = Response::Pattern(size);
    response.honourRanges = false;
    response.stallAfter = 0;
    server.serve("/media", response);
    // The stall must not trip the low-speed abort, however slow the machine.
    NetworkRequest::Timings timings = NetworkRequest::GetTimings();
    timings.lowSpeedTimeSeconds = 60;
    NetworkRequest::SetTimings(timings);
    NetworkRequest request(nullptr, server.url("/media"), offset, 1 << 20);
    // The transfer moves only while its owner pumps it.
    for (int step = 0; step < 20 && !server.waitForStall(0); ++step)
        request.process();
    ASSERT_TRUE(server.waitForStall());
    for (int step = 0; step < 5; ++step) {
        request.process();
        const uint64_t length = request.contentLength.load();
        EXPECT_TRUE(length == 0 || length == size - offset) << length;
    }
    server.openGate();
    const std::string body = PumpToEnd(request);
    EXPECT_TRUE(body == LoopbackHttpServer::Pattern(offset, size - offset)) << body.size();
    EXPECT_EQ(request.contentLength.load(), size - offset);
}

TEST_F(NetworkRequestTest, PartialAnswerIsPlacedByItsContentRange)
{
    // A 206 is stored only where its Content-Range places it; an answer whose
    // range is missing or does not fit the request fails (-23) and stores nothing.
    const uint64_t size = 300000;
    const uint64_t offset = 100000;
    auto range = [](uint64_t first, uint64_t last, const std::string& total) {
        return "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + total;
    };
    struct Case {
        const char* name;
        uint64_t first; // where the body really starts
        std::string contentRange; // "" for none
        std::string contentLength; // "" for the body's own size
        int status;
    };
    const Case cases[] = {
        {"at the offset", offset, range(offset, size - 1, "300000"), "", 206},
        {"before the offset", 90000, range(90000, size - 1, "300000"), "", 206},
        {"unknown total", offset, range(offset, size - 1, "*"), "", 206},
        {"after the offset", 110000, range(110000, size - 1, "300000"), "", -23},
        {"no Content-Range", 0, "", "", -23},
        {"unreadable Content-Range", offset, "bytes 100000-", "", -23},
        {"length contradicts the range", 90000, range(90000, size - 1, "300000"), "200000", -23},
        {"ends before the part", offset, range(offset, 199999, "300000"), "", -23},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Response response;
        response.status = 206;
        response.honourRanges = false;
        uint64_t bodySize = size - c.first;
        if (c.contentRange == range(offset, 199999, "300000"))
            bodySize = 100000;
        if (!c.contentLength.empty()) {
            bodySize = std::stoull(c.contentLength);
            response.sendContentLength = false;
            response.headers.emplace_back("Content-Length", c.contentLength);
        }
        response.body = LoopbackHttpServer::Pattern(c.first, size_t(bodySize));
        if (!c.contentRange.empty())
            response.headers.emplace_back("Content-Range", c.contentRange);
        server.serve("/media", response);
        NetworkRequest request(nullptr, server.url("/media"), offset, 1 << 20);
        const std::string body = PumpToEnd(request);
        EXPECT_EQ(request.httpCode.load(), c.status);
        if (c.status == 206) {
            EXPECT_TRUE(body == LoopbackHttpServer::Pattern(offset, size - offset)) << body.size();
            EXPECT_EQ(request.contentLength.load(), size - offset);
            EXPECT_EQ(request.totalLength(), c.contentRange.back() == '*' ? 0u : size);
        } else {
            EXPECT_EQ(body, "");
            EXPECT_EQ(request.contentLength.load(), 0u);
        }
    }
}

TEST_F(NetworkRequestTest, StatusCodesAndTransferErrors)
{
    Response dropped = Response::Pattern(200000);
    dropped.dropAfter = 50000;
    Response stalled = Response::Pattern(200000);
    stalled.stallAfter = 1000;
    server.serve("/missing", Response::Text(404, "no such thing"));
    server.serve("/broken", Response::Text(503, "try later"));
    server.serve("/dropped", dropped);
    server.serve("/stalled", stalled);
    struct Case {
        std::string url;
        int status;
    };
    const Case cases[] = {
        {server.url("/missing"), 404}, {server.url("/broken"), 503},
        {"http://127.0.0.1:" + std::to_string(ClosedPort()) + "/", -7}, {server.url("/dropped"), -18},
        {server.url("/stalled"), -28}, {"file:///etc/hostname", -1}, // only http and https
    };
    for (const Case& c : cases) {
        NetworkRequest request(nullptr, c.url, 0, 1 << 20);
        std::string body;
        EXPECT_FALSE(request.fetchData(body)) << c.url;
        EXPECT_EQ(request.httpCode.load(), c.status) << c.url;
        if (c.status >= 400) {
            EXPECT_EQ(body, "") << c.url;
        }
        EXPECT_FALSE(request.redirected());
    }
}

TEST_F(NetworkRequestTest, RedirectsAreReportedNotFollowed)
{
    server.serve("/absolute", Response::Redirect(302, server.url("/target")));
    server.serve("/relative", Response::Redirect(301, "/target?x=1"));
    server.serve("/elsewhere", Response::Redirect(302, "file:///etc/passwd"));
    server.serve("/target", Response::Text(200, "target"));
    struct Case {
        const char* path;
        int status;
        std::string target;
    };
    const Case cases[] = {
        {"/absolute", 302, server.url("/target")},
        {"/relative", 301, server.url("/target?x=1")},
        {"/elsewhere", 302, ""},
    };
    for (const Case& c : cases) {
        NetworkRequest request(nullptr, server.url(c.path), 0, 65536);
        PumpToEnd(request);
        EXPECT_EQ(request.httpCode.load(), c.status) << c.path;
        EXPECT_TRUE(request.redirected()) << c.path;
        EXPECT_EQ(request.redirectUrl(), c.target) << c.path;
    }
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& request : requests)
        EXPECT_NE(request.path, "/target");
}

TEST_F(NetworkRequestTest, OtherProtocolsAreNeverReached)
{
    LoopbackHttpServer listener; // what an ftp:// target would reach
    const std::string ftp = "ftp://127.0.0.1:" + std::to_string(listener.port()) + "/";
    server.serve("/to-ftp", Response::Redirect(302, ftp));
    {
        NetworkRequest request(nullptr, ftp, 0, 65536);
        PumpToEnd(request);
        EXPECT_EQ(request.httpCode.load(), -static_cast<int>(CURLE_UNSUPPORTED_PROTOCOL));
    }
    {
        NetworkRequest request(nullptr, server.url("/to-ftp"), 0, 65536);
        PumpToEnd(request);
        EXPECT_TRUE(request.redirected());
        EXPECT_EQ(request.redirectUrl(), "");
    }
    EXPECT_EQ(listener.connectionCount(), 0u);
}

TEST_F(NetworkRequestTest, RelayHostIsPinnedToItsAddress)
{
    server.serve("/media", Response::Pattern(10000));
    const std::string base = "http://127-0-0-1.abc.relay.tavrin.invalid:" + std::to_string(server.port());
    auto relay = std::make_shared<NetworkConnection>(base, false, true);
    ASSERT_EQ(relay->port(), server.port());

    NetworkRequest pinned(relay, base + "/media", 0, 65536);
    EXPECT_TRUE(PumpToEnd(pinned) == LoopbackHttpServer::Pattern(0, 10000));
    EXPECT_EQ(pinned.httpCode.load(), 200);
    ASSERT_EQ(server.requestCount(), 1u);
    EXPECT_EQ(server.requests()[0].header("Host"),
        "127-0-0-1.abc.relay.tavrin.invalid:" + std::to_string(server.port()));

    // The name itself never resolves.
    NetworkRequest unpinned(nullptr, base + "/media", 0, 65536);
    PumpToEnd(unpinned);
    EXPECT_EQ(unpinned.httpCode.load(), -6);

    if (server.hasIPv6()) {
        const std::string base6 = "http://0000-0000-0000-0000-0000-0000-0000-0001.abc.relay.tavrin.invalid:"
            + std::to_string(server.port());
        auto relay6 = std::make_shared<NetworkConnection>(base6, false, true);
        NetworkRequest pinned6(relay6, base6 + "/media", 0, 65536);
        EXPECT_TRUE(PumpToEnd(pinned6) == LoopbackHttpServer::Pattern(0, 10000));
        EXPECT_EQ(pinned6.httpCode.load(), 200);
    }
}

TEST_F(NetworkRequestTest, GzipBodyIsDecodedAndItsEncodedSizeNotTaken)
{
    Response response = Response::Pattern(100000);
    response.gzip = true;
    server.serve("/gz", response);
    NetworkRequest request(nullptr, server.url("/gz"), 0, 65536, {}, true);
    EXPECT_TRUE(PumpToEnd(request) == LoopbackHttpServer::Pattern(0, 100000));
    EXPECT_EQ(request.httpCode.load(), 200);
    EXPECT_EQ(request.contentLength.load(), 0u);
    EXPECT_TRUE(request.unknownLength);
    EXPECT_NE(server.requests()[0].header("Accept-Encoding").find("gzip"), std::string::npos);
}

TEST_F(NetworkRequestTest, HttpsWithTheTestCertificate)
{
    LoopbackHttpServer secure(true);
    secure.serve("/media", Response::Pattern(50000));
    {
        NetworkRequest untrusted(nullptr, secure.urlLocalhost("/media"), 0, 65536);
        PumpToEnd(untrusted);
        EXPECT_EQ(untrusted.httpCode.load(), -60);
    }
    NetworkRequest::SetCertPath(secure.certificatePath());
    NetworkRequest trusted(nullptr, secure.urlLocalhost("/media"), 0, 65536);
    EXPECT_TRUE(PumpToEnd(trusted) == LoopbackHttpServer::Pattern(0, 50000));
    EXPECT_EQ(trusted.httpCode.load(), 200);
    NetworkRequest::SetCertPath("");
}

TEST_F(NetworkRequestTest, VerbsAndBodies)
{
    server.serve("/api", Response::Text(200, "ok"));
    struct Case {
        const char* verb;
        const char* data;
        const char* answer;
    };
    const Case cases[] = {
        {"GET", "", "ok"},
        {"HEAD", "", ""},
        {"POST", "a=1", "ok"},
        {"POST", "", "ok"},
        {"PUT", "put body", "ok"},
        {"PATCH", "patch", "ok"},
        {"DELETE", "gone", "ok"},
        // Large enough that the body waits for "100 Continue", which is not the status.
        {"POST", nullptr, "ok"},
    };
    for (const Case& c : cases) {
        server.clearRequests();
        const std::string data = c.data ? c.data : std::string(2 << 20, 'p');
        NetworkRequest request(nullptr, server.url("/api"), 0, 65536, {}, true, c.verb, data);
        std::string body;
        EXPECT_TRUE(request.fetchData(body)) << c.verb;
        EXPECT_EQ(body, c.answer) << c.verb;
        ASSERT_EQ(server.requestCount(), 1u) << c.verb;
        const auto seen = server.requests()[0];
        EXPECT_EQ(seen.method, c.verb);
        EXPECT_TRUE(seen.body == data) << c.verb;
        EXPECT_EQ(request.httpCode.load(), 200) << c.verb;
        if (!c.data) {
            EXPECT_EQ(seen.header("Expect"), "100-continue");
        }
    }
}

TEST_F(NetworkRequestTest, BuffersSmallerThanAChunk)
{
    const size_t size = 300000;
    server.serve("/media", Response::Pattern(size));
    NetworkRequest growing(nullptr, server.url("/media"), 0, 1000, {}, true);
    std::string body;
    EXPECT_TRUE(growing.fetchData(body));
    EXPECT_TRUE(body == LoopbackHttpServer::Pattern(0, size));
    EXPECT_GT(growing.buffer->maxDataSize(), 1000u);

    // Without growing, fetchData drains the ring as it goes.
    NetworkRequest fixed(nullptr, server.url("/media"), 0, 1000);
    EXPECT_TRUE(fixed.fetchData(body));
    EXPECT_TRUE(body == LoopbackHttpServer::Pattern(0, size));

    int code = 0;
    EXPECT_TRUE(NetworkRequest::Fetch(server.url(), "/media", "GET", {}, "", body, code));
    EXPECT_EQ(code, 200);
    EXPECT_TRUE(body == LoopbackHttpServer::Pattern(0, size));
}

namespace {

struct FakeSource {
    std::string token;
    std::vector<std::shared_ptr<NetworkConnection>> connections;
};

} // namespace

TEST_F(NetworkRequestTest, FetchWithoutConnectionsMakesNoRequest)
{
    auto info = std::make_shared<PlayerInfo>();
    auto source = std::make_shared<FakeSource>(FakeSource {"tok", {}});
    EXPECT_EQ(NetworkRequest::Fetch(info, source, "/playQueues/1", true), "");
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(NetworkRequestTest, FetchFallsBackToAConnectionThatAnswersAProbe)
{
    server.serve("/playQueues/1", Response::Text(200, "{\"MediaContainer\":{}}", "application/json"));
    auto info = std::make_shared<PlayerInfo>();
    info->clientIdentifier("cid");
    auto dead = std::make_shared<NetworkConnection>(
        "http://127.0.0.1:" + std::to_string(ClosedPort()), true, false);
    auto alive = std::make_shared<NetworkConnection>(server.url(), false, false);
    auto source = std::make_shared<FakeSource>(FakeSource {"tok", {dead, alive}});

    EXPECT_EQ(NetworkRequest::Fetch(info, source, "/playQueues/1?window=3&center=5", true),
        "{\"MediaContainer\":{}}");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "HEAD");
    EXPECT_EQ(requests[1].method, "GET");
    EXPECT_EQ(requests[1].header("Accept"), "application/json");
    EXPECT_EQ(requests[1].path, "/playQueues/1");
    EXPECT_EQ(requests[1].query.rfind("window=3&center=5&X-Zuno-Client-Identifier=cid&", 0), 0u)
        << requests[1].query;
    EXPECT_NE(requests[1].query.find("&X-Zuno-Token=tok"), std::string::npos);
}
