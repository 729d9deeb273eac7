/*
 * Tests the C interface of the embedded HTTP server from both ends: a raw loopback socket plays
 * the client, and the test plays the host that answers. A request reaches the callback as JSON, is
 * recorded in g_requests, and is answered through the id found in that JSON. Exchange blocks until
 * its answer has come, so where the test itself must answer, the client runs in std::async and its
 * text is collected afterwards. The fixture clears the shared recorder, registers the callback and
 * starts a server before each test. Other tests replace that callback, to see what may be done on
 * the server thread and on the log thread.
 */
#include <tavrin/tavrin.h>

#include "tests/api/ApiTestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

namespace {

// What the callback saw, in order of arrival; the flag stays set after the first wrong pointer.
struct Requests {
    std::vector<std::string> json;
    bool wrongUserData = false;
};
Recorder<Requests> g_requests;
// Its address is what counts: the callback compares the pointer it gets with this one, and the
// value is not used.
int g_userData = 0;

void OnRequest(const char* json, void* userData)
{
    g_requests.with([&](Requests& r) {
        // The text is copied into a string, so the test doesn't depend on how long the pointer
        // stays valid.
        r.json.emplace_back(json);
        r.wrongUserData |= userData != &g_userData;
    });
}

// Sends one request and reads until the peer closes, the terminator shows or
// the bounded wait runs out.
std::string Exchange(int port, const std::string& request, const std::string& terminator = "")
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        // An empty string also comes back when connecting or sending fails, so callers see a
        // failed exchange as an answer without a status line.
        return {};
    }
    timeval timeout {5, 0};
    // The five seconds apply to each recv and not to the whole exchange, so a server that keeps
    // sending can take longer.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string received;
    // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE could end
    // the whole test process. A partial send counts as a failure.
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0
        && send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        char buffer[4096];
        for (;;) {
            const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
            // Zero is an orderly close, a negative value an error or the timeout. Both keep what
            // has been received so far.
            if (n <= 0) {
                break;
            }
            received.append(buffer, static_cast<size_t>(n));
            // The search covers all the text so far, because the terminator can be split over two
            // recv calls.
            if (!terminator.empty() && received.find(terminator) != std::string::npos) {
                break;
            }
        }
    }
    close(fd);
    return received;
}

// Extra headers must bring their own line ends. "Connection: close" asks the server to close after
// the answer, which is what ends Exchange when no terminator is given.
std::string Get(const std::string& target, const std::string& extraHeaders = "")
{
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extraHeaders + "Connection: close\r\n\r\n";
}

// Relies on "id" being the first member: a text beginning with {"id":42, gives 42. Anything else,
// such as the empty text of a timed-out wait, leaves -1.
long long IdOf(const std::string& json)
{
    long long id = -1;
    std::sscanf(json.c_str(), "{\"id\":%lld", &id);
    return id;
}

class ApiHttp : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_requests.reset();
        tavrin_http_set_request_callback(OnRequest, &g_userData);
        // Port 0 lets the system choose a free port, and the return value is the port the client
        // must connect to.
        m_port = tavrin_http_start(0);
        ASSERT_GT(m_port, 0);
    }
    // Some tests have already stopped the server by now, so a stop with nothing running must be
    // harmless.
    void TearDown() override { tavrin_http_stop(); }

    // Waits for the n-th request (1-based) to reach the host and returns its JSON.
    static std::string WaitForRequest(size_t n)
    {
        // A timeout gives an empty string, which IdOf turns into -1.
        if (!g_requests.waitFor([n](const Requests& r) { return r.json.size() >= n; })) {
            return {};
        }
        return g_requests.snapshot().json[n - 1];
    }

    int m_port = -1;
};

TEST_F(ApiHttp, RequestReachesTheHostAsJsonAndIsAnswered)
{
    // The client needs a thread of its own because this one has to answer. If an assertion leaves
    // the test early, the future's destructor still waits for the client, which gives up after its
    // receive timeout.
    auto client = std::async(std::launch::async, [this] {
        return Exchange(m_port, Get("/a/b?x=1&y=2", "X-Dup: first\r\nx-dup: second\r\nX-Quote: a\"b\\\r\n"));
    });
    const std::string json = WaitForRequest(1);
    const long long id = IdOf(json);
    ASSERT_GT(id, 0) << json;
    EXPECT_NE(json.find(",\"method\":\"get\",\"path\":\"/a/b\",\"query\":\"x=1&y=2\",\"remoteAddress\":"
                        "\"127.0.0.1\",\"headers\":{"),
        std::string::npos)
        << json;
    // Header names arrive in lower case, so X-Dup and x-dup are the same header; the later value
    // wins and the name appears once.
    EXPECT_NE(json.find("\"x-dup\":\"second\""), std::string::npos) << json;
    EXPECT_EQ(CountOf(json, "x-dup"), 1u);
    EXPECT_NE(json.find("\"x-quote\":\"a\\\"b\\\\\""), std::string::npos) << json;
    EXPECT_EQ(json.back(), '}');
    EXPECT_FALSE(g_requests.snapshot().wrongUserData);

    // Headers are taken from string values: X-Answer is sent, while the number under X-Num is left
    // out without spoiling the answer.
    tavrin_http_complete_request(id, 201, "{\"X-Answer\":\"yes\",\"X-Num\":5}", "hello", 0, 0);
    tavrin_http_complete_request(id, 500, nullptr, "again", 0, 0); // no longer pending: ignored
    const std::string answer = client.get();
    // rfind with position 0 can match at the very beginning and nowhere else, so this is a
    // starts-with test.
    EXPECT_EQ(answer.rfind("HTTP/1.1 201", 0), 0u) << answer;
    EXPECT_NE(answer.find("X-Answer: yes"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("X-Num"), std::string::npos) << answer;
    EXPECT_EQ(answer.substr(answer.size() - 5), "hello");
    EXPECT_EQ(answer.find("again"), std::string::npos);
}

TEST_F(ApiHttp, TargetWithoutQueryGivesAnEmptyQuery)
{
    auto client = std::async(std::launch::async, [this] { return Exchange(m_port, Get("/plain")); });
    const std::string json = WaitForRequest(1);
    EXPECT_NE(json.find("\"path\":\"/plain\",\"query\":\"\""), std::string::npos) << json;
    // Header text that isn't JSON and a null body must not stop the answer; the status alone still
    // goes out.
    tavrin_http_complete_request(IdOf(json), 204, "not json", nullptr, 0, 0);
    EXPECT_EQ(client.get().rfind("HTTP/1.1 204", 0), 0u);
}

TEST_F(ApiHttp, ChunkedAnswerEndsWithAnEmptyChunk)
{
    // The last chunk of a chunked body is a zero length and an empty line. Using it as terminator
    // lets Exchange return then, without waiting for the connection to close.
    auto client
        = std::async(std::launch::async, [this] { return Exchange(m_port, Get("/stream"), "0\r\n\r\n"); });
    const long long id = IdOf(WaitForRequest(1));
    // The fifth argument, 1, keeps the response open for more data; with 0 the answer would be
    // complete here.
    tavrin_http_complete_request(id, 200, "{\"Content-Type\":\"text/plain\"}", "one", 1, 0);
    EXPECT_EQ(tavrin_http_send_data(id, "two", 3), 1);
    EXPECT_EQ(tavrin_http_send_data(id, "three", 5), 1);
    // A send of length 0 writes the closing chunk and gives up the id, which is why the next send
    // returns 0.
    EXPECT_EQ(tavrin_http_send_data(id, nullptr, 0), 1);
    EXPECT_EQ(tavrin_http_send_data(id, "late", 4), 0);
    const std::string answer = client.get();
    EXPECT_EQ(CountOf(answer, "HTTP/1.1"), 1u) << answer;
    const auto one = answer.find("one");
    const auto two = answer.find("two");
    const auto three = answer.find("three");
    // Fatal, because the position is used as a starting point below. A missing "one" or "two"
    // gives npos, the largest value, and fails the comparisons.
    ASSERT_NE(three, std::string::npos) << answer;
    EXPECT_LT(one, two);
    EXPECT_LT(two, three);
    EXPECT_NE(answer.find("0\r\n\r\n", three), std::string::npos);
    EXPECT_EQ(answer.find("late"), std::string::npos);
}

TEST_F(ApiHttp, SecondCompleteWithoutMoreEndsTheResponse)
{
    auto client
        = std::async(std::launch::async, [this] { return Exchange(m_port, Get("/two"), "0\r\n\r\n"); });
    const long long id = IdOf(WaitForRequest(1));
    tavrin_http_complete_request(id, 200, nullptr, "first", 1, 0);
    // The status line has already gone out, so this call adds "second" to the body and ends it;
    // the count below expects a single status line.
    tavrin_http_complete_request(id, 200, nullptr, "second", 0, 0);
    EXPECT_EQ(tavrin_http_send_data(id, "x", 1), 0);
    const std::string answer = client.get();
    EXPECT_EQ(CountOf(answer, "HTTP/1.1"), 1u) << answer;
    EXPECT_NE(answer.find("second"), std::string::npos) << answer;
}

TEST_F(ApiHttp, FileAnswerIsStreamedAndTakesTheIdOutOfTheMap)
{
    // The process id keeps test runs that go on at the same time from sharing a file.
    const auto path
        = std::filesystem::temp_directory_path() / ("tavrin-api-file-" + std::to_string(getpid()));
    // 100000 filler bytes and an 11-byte ending: a body that was cut short or lost its tail can't
    // match.
    const std::string content = std::string(100000, 'z') + "end of file";
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before the server reads it.
    std::ofstream(path, std::ios::binary) << content;

    auto client = std::async(std::launch::async, [this] { return Exchange(m_port, Get("/file")); });
    const long long id = IdOf(WaitForRequest(1));
    tavrin_http_send_file(id, nullptr, nullptr); // refused: the request stays pending
    tavrin_http_send_file(id, "{\"Content-Type\":\"application/octet-stream\"}", path.c_str());
    // Handing over the file used up the id, so this call must not disturb a transfer that may
    // still be running.
    tavrin_http_complete_request(id, 500, nullptr, "too late", 0, 0);
    const std::string answer = client.get();
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer.substr(0, 200);
    EXPECT_NE(answer.find("application/octet-stream"), std::string::npos);
    EXPECT_EQ(answer.substr(answer.size() - content.size()), content);
    EXPECT_EQ(answer.find("too late"), std::string::npos);
    std::filesystem::remove(path);
}

TEST_F(ApiHttp, WithoutCallbackEveryRequestGets500)
{
    // With no host to answer, the server has to reply by itself, so the exchange can run on the
    // test thread.
    tavrin_http_set_request_callback(nullptr, nullptr);
    const std::string answer = Exchange(m_port, Get("/nobody"));
    EXPECT_EQ(answer.rfind("HTTP/1.1 500", 0), 0u) << answer;
    EXPECT_TRUE(g_requests.snapshot().json.empty());
}

TEST_F(ApiHttp, StopAndRestartDropPendingRequests)
{
    auto first = std::async(std::launch::async, [this] { return Exchange(m_port, Get("/p1")); });
    auto second = std::async(std::launch::async, [this] { return Exchange(m_port, Get("/p2")); });
    // Two clients race, so a and b stand for the order of arrival and not for /p1 and /p2.
    const long long a = IdOf(WaitForRequest(1));
    const long long b = IdOf(WaitForRequest(2));

    // A second start replaces the server: the pending requests are dropped.
    const int port = tavrin_http_start(0);
    ASSERT_GT(port, 0);
    // The text doesn't matter here; get() returns once the dropped connection ends or the client's
    // wait runs out.
    first.get();
    second.get();
    // Ids of the replaced server must not be taken for requests of the new one.
    EXPECT_EQ(tavrin_http_send_data(a, "x", 1), 0);
    EXPECT_EQ(tavrin_http_send_data(b, "x", 1), 0);

    auto third = std::async(std::launch::async, [port] { return Exchange(port, Get("/p3")); });
    // The third request, because the recorder keeps its entries across the restart.
    const long long c = IdOf(WaitForRequest(3));
    tavrin_http_stop();
    third.get();
    // Answering after the stop finds no pending request and must have no effect.
    tavrin_http_complete_request(c, 200, nullptr, "x", 0, 0);
    EXPECT_EQ(tavrin_http_send_data(c, "x", 1), 0);
    tavrin_http_stop();
}

TEST_F(ApiHttp, HostileArgumentsAreRefused)
{
    auto client = std::async(std::launch::async, [this] { return Exchange(m_port, Get("/hostile")); });
    const long long id = IdOf(WaitForRequest(1));
    EXPECT_EQ(tavrin_http_send_data(id, "x", -1), 0);
    // Null data with a length is refused, whereas null with length 0 is the valid way to end a
    // chunked response.
    EXPECT_EQ(tavrin_http_send_data(id, nullptr, 5), 0);
    EXPECT_EQ(tavrin_http_send_data(-5, "x", 1), 0);
    // Unknown ids together with broken headers or a missing file: neither part may harm the
    // request that is pending.
    tavrin_http_complete_request(987654321, 200, "{", nullptr, 0, 0);
    tavrin_http_send_file(987654321, "[]", "/nonexistent");
    // The refused calls left the request pending and answerable.
    tavrin_http_complete_request(id, 200, std::string(100000, '{').c_str(), "fine", 0, 0);
    // The headers were 100000 opening braces. Nesting that deep must not exhaust the stack in the
    // parser, and the answer goes out without them.
    const std::string answer = client.get();
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
    EXPECT_EQ(answer.substr(answer.size() - 4), "fine");
}

// Runs on the server thread, where stopping would mean waiting for itself. The stop is refused
// without a result and the start with -1, after which the request can still be answered. It passes
// &g_userData itself, since it is registered with null.
void StopFromCallback(const char* json, void*)
{
    OnRequest(json, &g_userData);
    tavrin_http_stop();
    EXPECT_EQ(tavrin_http_start(0), -1);
    tavrin_http_complete_request(IdOf(json), 202, nullptr, "still served", 0, 0);
}

TEST_F(ApiHttp, StartAndStopAreRefusedInsideTheRequestCallback)
{
    tavrin_http_set_request_callback(StopFromCallback, nullptr);
    // No second thread is needed: the callback answers before it returns.
    const std::string answer = Exchange(m_port, Get("/inside"));
    EXPECT_EQ(answer.rfind("HTTP/1.1 202", 0), 0u) << answer;
    EXPECT_EQ(answer.substr(answer.size() - 12), "still served");
}

// Restarts the server from the log line the server thread logs. Log lines
// reach the host on the engine's log delivery thread, not on the server
// thread, so the restart is allowed there (only the request callback, which
// runs on the server thread, may not stop or start it).
std::atomic<int> g_portFromLog {0};

void RestartOnMalformedRequest(int, const char* message, void*)
{
    // Other lines are passed over, so anything the restart itself logs doesn't set off another
    // restart.
    if (std::strstr(message, "HTTP: Malformed request") != nullptr) {
        tavrin_http_stop();
        g_portFromLog = tavrin_http_start(0);
    }
}

TEST_F(ApiHttp, TheLogCallbackMayRestartTheServerThatLogged)
{
    // Cleared first, so a port above 0 further down can only come from this test's restart.
    g_portFromLog = 0;
    tavrin_set_logger_callback(RestartOnMalformedRequest, nullptr);
    // A control character can't begin an HTTP method, so the request is rejected while it is
    // parsed.
    const std::string rejected = Exchange(m_port, "\x01 nonsense\r\n\r\n");
    // Registering again waits until the line has been delivered.
    tavrin_set_logger_callback(nullptr, nullptr);
    // The client still gets its 400, although the same malformed request leads to the server being
    // replaced.
    EXPECT_EQ(rejected.rfind("HTTP/1.1 400", 0), 0u) << rejected;
    const int port = g_portFromLog.load();
    ASSERT_GT(port, 0);

    // The new server serves.
    auto client = std::async(std::launch::async, [port] { return Exchange(port, Get("/after")); });
    // Number 1, because the malformed request was not handed to the host.
    const long long id = IdOf(WaitForRequest(1));
    tavrin_http_complete_request(id, 200, nullptr, "still here", 0, 0);
    const std::string answer = client.get();
    EXPECT_EQ(answer.substr(answer.size() - 10), "still here") << answer;
}

TEST_F(ApiHttp, BytesThatAreNotUtf8ReachTheHostAsReplacementCharacters)
{
    auto client = std::async(std::launch::async,
        [this] { return Exchange(m_port, Get("/caf\xE9/\xC3\xA9?q=\xFF", "X-Latin: gr\xFC\xDF\r\n")); });
    const std::string json = WaitForRequest(1);
    // U+FFFD in UTF-8. E9 before a slash and FF give one each, FC DF gives two, and C3 A9 is a
    // valid character and passes unchanged.
    const std::string r = "\xEF\xBF\xBD";
    EXPECT_NE(json.find("\"path\":\"/caf" + r + "/\xC3\xA9\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"query\":\"q=" + r + "\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"x-latin\":\"gr" + r + r + "\""), std::string::npos) << json;
    tavrin_http_complete_request(IdOf(json), 200, nullptr, "ok", 0, 0);
    EXPECT_EQ(client.get().rfind("HTTP/1.1 200", 0), 0u);
}

} // namespace
