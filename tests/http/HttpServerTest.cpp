#include "HttpTestClient.h"

#include "core/Logger.h"
#include "http/AsyncHttpRequest.h"
#include "http/HttpOutputBudget.h"
#include "http/HttpRequest.h"
#include "http/HttpServer.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

namespace {

std::mutex g_logMutex;
std::vector<std::string> g_log;

void CaptureLog(LogLevel, const std::string& message)
{
    std::lock_guard<std::mutex> lock(g_logMutex);
    g_log.push_back(message);
}

int LogCount(const std::string& text)
{
    std::lock_guard<std::mutex> lock(g_logMutex);
    return static_cast<int>(std::count_if(g_log.begin(), g_log.end(),
        [&](const std::string& line) { return line.find(text) != std::string::npos; }));
}

bool WaitFor(const std::function<bool()>& condition, int timeoutMs = 20000)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Threads of this process whose (cut) name is the given one.
int CountThreads(const std::string& name)
{
    int count = 0;
    DIR* dir = opendir("/proc/self/task");
    if (!dir) {
        return -1;
    }
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string line;
        std::getline(comm, line);
        count += line == name ? 1 : 0;
    }
    closedir(dir);
    return count;
}

// Descriptors of this process open on files under the folder.
int DescriptorsUnder(const std::string& dir)
{
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        auto target = std::filesystem::read_symlink(entry.path(), ec);
        count += !ec && target.string().rfind(dir + "/", 0) == 0 ? 1 : 0;
    }
    return count;
}

// Whether memory figures of this build mean anything: a sanitizer keeps
// freed memory and shadows the rest.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMemoryFiguresHold = false;
#else
constexpr bool kMemoryFiguresHold = true;
#endif

// What the process holds in memory now.
size_t ResidentBytes()
{
    std::ifstream statm("/proc/self/statm");
    size_t pages = 0;
    size_t resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// Decided by a socket of the test's own, never by the server under test.
bool MachineHasIpv6Loopback()
{
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in6 address {};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return bound;
}

std::string Get(const std::string& target, const std::string& extra = "")
{
    return "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n" + extra + "\r\n";
}

// Bytes whose value depends on their offset, so a gap, a repeat or a swap shows.
std::string Pattern(size_t size)
{
    std::string data(size, '\0');
    uint32_t state = 12345;
    for (size_t i = 0; i < size; ++i) {
        state = state * 1103515245u + 12345u;
        data[i] = static_cast<char>((state >> 16) ^ (i >> 12));
    }
    return data;
}

} // namespace

class HttpServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        {
            std::lock_guard<std::mutex> lock(g_logMutex);
            g_log.clear();
        }
        Logger::Get().setCallback(CaptureLog);
        m_server = std::make_unique<HttpServer>();
        ASSERT_FALSE(m_dir.path().empty());
    }

    void TearDown() override
    {
        m_server.reset();
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_requests.clear();
        }
    }

    int startServer(std::chrono::milliseconds idleTimeout = HttpServer::kDefaultIdleTimeout)
    {
        m_server->setIdleTimeout(idleTimeout);
        m_server->setCallback(
            [this](std::shared_ptr<AsyncHttpRequest> request, void* context) {
                EXPECT_EQ(context, this);
                std::lock_guard<std::mutex> lock(m_mutex);
                m_requests.push_back(std::move(request));
                m_cv.notify_all();
            },
            this);
        return m_server->start(0);
    }

    std::shared_ptr<AsyncHttpRequest> nextRequest(int timeoutMs = 20000)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_cv.wait_for(
                lock, std::chrono::milliseconds(timeoutMs), [this] { return !m_requests.empty(); })) {
            return nullptr;
        }
        auto request = std::move(m_requests.front());
        m_requests.pop_front();
        return request;
    }

    size_t pendingRequests()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_requests.size();
    }

    // A path in the test's folder.
    std::string inDir(const std::filesystem::path& name) const
    {
        return (std::filesystem::path(m_dir.path()) / name).string();
    }

    std::string writeFile(const std::filesystem::path& name, const std::string& data)
    {
        std::string path = inDir(name);
        std::ofstream(path, std::ios::binary) << data;
        return path;
    }

    std::unique_ptr<HttpServer> m_server;
    TempDir m_dir {"tavrin-http"};
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<std::shared_ptr<AsyncHttpRequest>> m_requests;
};

TEST(AsyncHttpRequestTest, AddressAsText)
{
    struct Case {
        std::vector<unsigned char> bytes;
        const char* text;
    };
    const Case cases[] = {
        {{}, ""},
        {{127, 0, 0, 1}, "127.0.0.1"},
        {{192, 168, 255, 10}, "192.168.255.10"},
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 255, 255, 10, 1, 2, 3}, "10.1.2.3"},
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "0000:0000:0000:0000:0000:0000:0000:0001"},
        {{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0xab, 0xcd, 0, 0, 0, 0, 0x12, 0x34},
            "fe80:0000:0000:0000:abcd:0000:0000:1234"},
        // Mapped only with ten zero bytes first.
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 255, 255, 10, 1, 2, 3}, "0000:0000:0000:0000:0001:ffff:0a01:0203"},
    };
    for (const auto& c : cases) {
        std::string address(c.bytes.begin(), c.bytes.end());
        EXPECT_STREQ(AsyncHttpRequest::AddressAsText(address), c.text);
    }
}

TEST_F(HttpServerTest, ForwardsRequestsAndSendsAnswers)
{
    int port = startServer();
    ASSERT_GT(port, 0);
    EXPECT_EQ(LogCount("HTTP: Serving on port " + std::to_string(port) + "."), 1);

    HttpTestClient client(port);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(Get("/a/b?x=1&y=2", "X-Test: one\r\nx-test: two\r\n")));
    auto request = nextRequest();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->id(), 1);
    const HttpRequest* info = request->request();
    EXPECT_EQ(info->method, "get");
    EXPECT_EQ(info->url, "/a/b");
    EXPECT_EQ(info->query, "x=1&y=2");
    EXPECT_STREQ(AsyncHttpRequest::AddressAsText(request->getRemoteAddress()), "127.0.0.1");
    using Headers = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(info->headers, (Headers {{"host", "localhost"}, {"x-test", "one"}, {"x-test", "two"}}));

    request->complete(404, {}, "abcd", false, false);
    auto response = client.readResponse();
    ASSERT_TRUE(response) << client.error();
    EXPECT_EQ(response->statusLine, "404 NOT OK");
    EXPECT_EQ(response->header("Content-Length"), "4");
    EXPECT_EQ(response->body, "abcd");

    // The same keep-alive connection carries the next request; the headers go
    // out in the map's byte order, and bodies of any method are skipped.
    ASSERT_TRUE(
        client.send("POST /up HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello" + Get("/plain")));
    request = nextRequest();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->id(), 2);
    EXPECT_EQ(request->request()->method, "post");
    request->complete(200, {{"b", "2"}, {"A", "1"}}, "ok", false, true);
    response = client.readResponse();
    ASSERT_TRUE(response) << client.error();
    EXPECT_EQ(response->statusLine, "200 OK");
    ASSERT_GE(response->headers.size(), 2u);
    EXPECT_EQ(response->headers[0], (std::pair<std::string, std::string>("A", "1")));
    EXPECT_EQ(response->headers[1], (std::pair<std::string, std::string>("b", "2")));
    EXPECT_EQ(response->body, "ok");

    request = nextRequest();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->id(), 3);
    EXPECT_EQ(request->request()->url, "/plain");
    EXPECT_EQ(request->request()->query, "");
    // Header text that would forge further headers is refused.
    request->complete(500, {{"X-Evil", "a\r\nSet-Cookie: b"}, {"X-Good", "c"}}, "", false, false);
    response = client.readResponse();
    ASSERT_TRUE(response) << client.error();
    EXPECT_EQ(response->statusLine, "500 NOT OK");
    EXPECT_EQ(response->count("Set-Cookie"), 0);
    EXPECT_EQ(response->count("X-Evil"), 0);
    EXPECT_EQ(response->header("X-Good"), "c");
}

TEST_F(HttpServerTest, ServesIpv6Peers)
{
    if (!MachineHasIpv6Loopback()) {
        GTEST_SKIP() << "no IPv6 loopback on this machine";
    }
    int port = startServer();
    ASSERT_GT(port, 0);
    HttpTestClient client(port, 0, true);
    ASSERT_TRUE(client.connected()) << "the server does not listen on IPv6";
    ASSERT_TRUE(client.send(Get("/six")));
    auto request = nextRequest();
    ASSERT_TRUE(request);
    EXPECT_STREQ(AsyncHttpRequest::AddressAsText(request->getRemoteAddress()),
        "0000:0000:0000:0000:0000:0000:0000:0001");
    request->complete(200, {}, "6", false, false);
    auto response = client.readResponse();
    ASSERT_TRUE(response) << client.error();
    EXPECT_EQ(response->body, "6");
}

TEST_F(HttpServerTest, StartTwiceAndBusyPort)
{
    int port = startServer();
    ASSERT_GT(port, 0);
    EXPECT_EQ(m_server->start(0), port);
    EXPECT_EQ(CountThreads("HTTP Server"), 1);

    int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(blocker, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(blocker, 1), 0);
    socklen_t length = sizeof(address);
    ::getsockname(blocker, reinterpret_cast<sockaddr*>(&address), &length);
    int busyPort = ntohs(address.sin_port);

    HttpServer other;
    EXPECT_EQ(other.start(busyPort), -1);
    EXPECT_EQ(LogCount("HTTP: Failed to setup listener on port " + std::to_string(busyPort) + "."), 1);
    EXPECT_EQ(CountThreads("HTTP Server"), 1);
    other.stop(); // not listening: nothing to do
    ::close(blocker);
    EXPECT_EQ(other.start(-5), -1);
}

TEST_F(HttpServerTest, PortHeldForIpv6AloneIsBusyToo)
{
    if (!MachineHasIpv6Loopback()) {
        GTEST_SKIP() << "no IPv6 loopback on this machine";
    }
    // Another socket holds [::]:p for IPv6 alone. Taking 0.0.0.0:p instead
    // would leave the clients of [::1]:p to the other socket.
    int blocker = ::socket(AF_INET6, SOCK_STREAM, 0);
    ASSERT_GE(blocker, 0);
    int one = 1;
    ASSERT_EQ(::setsockopt(blocker, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one)), 0);
    sockaddr_in6 address {};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(blocker, 1), 0);
    socklen_t length = sizeof(address);
    ::getsockname(blocker, reinterpret_cast<sockaddr*>(&address), &length);
    int busyPort = ntohs(address.sin6_port);

    EXPECT_EQ(m_server->start(busyPort), -1);
    EXPECT_EQ(LogCount("HTTP: Failed to setup listener on port " + std::to_string(busyPort) + "."), 1);
    ::close(blocker);
}

TEST_F(HttpServerTest, IdsStayUniqueAcrossRestarts)
{
    // Ids count across the whole process: 1 first in a process of its own,
    // further on when other tests of the binary ran before.
    int64_t first = 0;
    for (int64_t round = 0; round < 3; ++round) {
        if (round == 2) {
            m_server = std::make_unique<HttpServer>(); // a new server object, as the host API makes
        }
        int port = startServer();
        ASSERT_GT(port, 0);
        HttpTestClient client(port);
        ASSERT_TRUE(client.send(Get("/")));
        auto request = nextRequest();
        ASSERT_TRUE(request);
        if (round == 0) {
            first = request->id();
            EXPECT_GE(first, 1);
        }
        EXPECT_EQ(request->id(), first + round);
        request->complete(200, {}, "x", false, false);
        ASSERT_TRUE(client.readResponse());
        m_server->stop();
        EXPECT_TRUE(client.waitClosed());
    }
    int stops = LogCount("HTTP: stop() — port");
    m_server->stop();
    EXPECT_EQ(LogCount("HTTP: stop() — port"), stops);
    EXPECT_EQ(LogCount("HTTP: Done serving."), 3);
}

TEST_F(HttpServerTest, WithoutCallbackAnswersEmptyAtOnce)
{
    int port = m_server->start(0);
    ASSERT_GT(port, 0);
    HttpTestClient client(port);
    ASSERT_TRUE(client.send(Get("/anything")));
    auto response = client.readResponse();
    ASSERT_TRUE(response) << client.error();
    EXPECT_EQ(response->statusLine, "200 OK");
    EXPECT_EQ(response->header("Content-Length"), "0");
}

// A host that answers from inside its callback is answered at once, on the
// loop; the connection reads on correctly whatever the client sends next.
TEST_F(HttpServerTest, AnswersGivenInsideTheCallback)
{
    std::mutex mutex;
    std::vector<std::shared_ptr<AsyncHttpRequest>> open; // chunked answers finished by the test
    m_server->setCallback(
        [&](std::shared_ptr<AsyncHttpRequest> request, void*) {
            const std::string& url = request->request()->url;
            if (url == "/refused") {
                // A header the response refuses with a log line: still answered.
                request->complete(200, {{"X-Bad", "a\nb"}, {"X-Ok", "1"}}, "refused", false, false);
            } else if (url == "/chunked") {
                request->complete(200, {}, "first", true, false);
                std::lock_guard<std::mutex> lock(mutex);
                open.push_back(std::move(request));
            } else {
                request->complete(200, {}, url.substr(1), false, false);
            }
        },
        nullptr);
    int port = m_server->start(0);
    ASSERT_GT(port, 0);
    HttpTestClient client(port);
    auto expectBody = [&](const std::string& body) {
        auto response = client.readResponse();
        ASSERT_TRUE(response) << body << ": " << client.error();
        EXPECT_EQ(response->body, body);
    };

    // Pipelined in one write: answered in order.
    ASSERT_TRUE(client.send(Get("/one") + Get("/two") + Get("/three")));
    for (const char* body : {"one", "two", "three"}) {
        expectBody(body);
    }
    // A request that arrives in pieces, after the connection went quiet.
    const std::string split = Get("/split");
    ASSERT_TRUE(client.send(split.substr(0, 7)));
    EXPECT_EQ(client.readSome(1, 50), "");
    ASSERT_TRUE(client.send(split.substr(7)));
    expectBody("split");
    // A body larger than one read of the server, then a request behind it.
    ASSERT_TRUE(client.send("POST /posted HTTP/1.1\r\nHost: h\r\nContent-Length: 100000\r\n\r\n"
        + std::string(100000, 'p') + Get("/behind")));
    expectBody("posted");
    expectBody("behind");

    ASSERT_TRUE(client.send(Get("/refused")));
    auto refused = client.readResponse();
    ASSERT_TRUE(refused) << client.error();
    EXPECT_EQ(refused->body, "refused");
    EXPECT_EQ(refused->count("X-Bad"), 0);
    EXPECT_EQ(refused->header("X-Ok"), "1");
    EXPECT_EQ(LogCount("Refusing header"), 1);

    // Begun inside the callback, ended from another thread: one answer, in order.
    ASSERT_TRUE(client.send(Get("/chunked")));
    std::shared_ptr<AsyncHttpRequest> chunked;
    ASSERT_TRUE(WaitFor([&] {
        std::lock_guard<std::mutex> lock(mutex);
        chunked = open.empty() ? nullptr : open.back();
        return chunked != nullptr;
    }));
    std::thread host([chunked] {
        EXPECT_TRUE(chunked->sendData("second"));
        EXPECT_TRUE(chunked->sendData(""));
    });
    host.join();
    auto response = client.readResponse();
    ASSERT_TRUE(response) << client.error();
    EXPECT_EQ(response->chunks, (std::vector<std::string> {"first", "second"}));
    ASSERT_TRUE(client.send(Get("/last")));
    expectBody("last");
}

TEST_F(HttpServerTest, ChunkedAnswerFromAnotherThread)
{
    int port = startServer();
    HttpTestClient client(port);
    ASSERT_TRUE(client.send(Get("/stream")));
    auto request = nextRequest();
    ASSERT_TRUE(request);

    // Sizes whose hexadecimal and decimal spellings differ, the last one
    // larger than a write of the server.
    const std::vector<std::string> pieces
        = {Pattern(10), Pattern(16), Pattern(171), Pattern(4096), Pattern(70000)};
    request->complete(200, {{"X-Kind", "live"}}, pieces[0], true, false);
    std::thread host([request, &pieces] {
        for (size_t i = 1; i < pieces.size(); ++i) {
            EXPECT_TRUE(request->sendData(pieces[i]));
        }
        EXPECT_TRUE(request->sendData(""));
    });
    host.join();
    auto response = client.readResponse();
    ASSERT_TRUE(response) << client.error();
    EXPECT_EQ(response->statusLine, "200 OK");
    EXPECT_TRUE(response->chunked);
    EXPECT_EQ(response->count("X-Kind"), 1);
    EXPECT_TRUE(response->chunks == pieces) << response->chunks.size() << " chunks";

    // A further complete() continues the open answer and its body ends it.
    ASSERT_TRUE(client.send(Get("/twice")));
    auto twice = nextRequest();
    ASSERT_TRUE(twice);
    twice->complete(201, {{"X-Once", "1"}}, "x", true, false);
    twice->complete(202, {{"X-Twice", "2"}}, "y", false, false);
    response = client.readResponse();
    ASSERT_TRUE(response) << client.error();
    EXPECT_EQ(response->statusLine, "201 NOT OK");
    EXPECT_EQ(response->count("X-Once"), 1);
    EXPECT_EQ(response->count("X-Twice"), 0);
    EXPECT_EQ(response->chunks, (std::vector<std::string> {"x", "y"}));

    // After the end nothing more is written: the next answer on this
    // connection starts right after the terminating chunk.
    EXPECT_TRUE(request->sendData("late"));
    request->complete(200, {}, "again", false, false);
    ASSERT_TRUE(client.send(Get("/next")));
    auto next = nextRequest();
    ASSERT_TRUE(next);
    next->complete(200, {}, "next", false, false);
    response = client.readResponse();
    ASSERT_TRUE(response) << client.error();
    EXPECT_EQ(response->body, "next");
}

TEST_F(HttpServerTest, ExpectContinueIsAnsweredBeforeTheBody)
{
    int port = startServer();
    HttpTestClient client(port);
    ASSERT_TRUE(
        client.send("PUT /up HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
    auto interim = client.readResponse();
    ASSERT_TRUE(interim) << client.error();
    EXPECT_EQ(interim->statusLine, "100 Continue");
    ASSERT_TRUE(client.send("hello"));
    auto request = nextRequest();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->request()->method, "put");
    request->complete(200, {}, "stored", false, false);
    auto response = client.readResponse();
    ASSERT_TRUE(response) << client.error();
    EXPECT_EQ(response->statusLine, "200 OK");
    EXPECT_EQ(response->body, "stored");

    // A body that came with the header needs no leave: the answer is the
    // next thing on the connection.
    ASSERT_TRUE(
        client.send("PUT /up HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\nok"));
    request = nextRequest();
    ASSERT_TRUE(request);
    request->complete(200, {}, "again", false, false);
    response = client.readResponse();
    ASSERT_TRUE(response) << client.error();
    EXPECT_EQ(response->statusLine, "200 OK");
    EXPECT_EQ(response->body, "again");
}

TEST_F(HttpServerTest, Http10ClientsAreToldHowTheConnectionGoesOn)
{
    int port = startServer();
    // Asked for keep-alive: told so, and the connection carries the next request.
    HttpTestClient kept(port);
    for (const char* name : {"one", "two"}) {
        ASSERT_TRUE(kept.send(std::string("GET /") + name + " HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
        auto request = nextRequest();
        ASSERT_TRUE(request) << name;
        request->complete(200, {}, name, false, false);
        auto response = kept.readResponse();
        ASSERT_TRUE(response) << kept.error();
        EXPECT_EQ(response->header("Connection"), "keep-alive");
        EXPECT_EQ(response->body, name);
    }

    // Not asked: the connection closes after the answer.
    HttpTestClient plain(port);
    ASSERT_TRUE(plain.send("GET /plain HTTP/1.0\r\n\r\n"));
    auto request = nextRequest();
    ASSERT_TRUE(request);
    request->complete(200, {}, "three", false, false);
    auto response = plain.readResponse();
    ASSERT_TRUE(response) << plain.error();
    EXPECT_EQ(response->header("Connection"), "close");
    EXPECT_EQ(response->body, "three");
    EXPECT_TRUE(plain.waitClosed());

    // HTTP/1.0 has no chunked encoding: the pieces go out as they are and
    // the close ends the body, even when keep-alive was asked for.
    HttpTestClient streamed(port);
    ASSERT_TRUE(streamed.send("GET /streamed HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    request = nextRequest();
    ASSERT_TRUE(request);
    request->complete(200, {}, "a", true, false);
    EXPECT_TRUE(request->sendData("b"));
    EXPECT_TRUE(request->sendData(""));
    EXPECT_TRUE(streamed.waitClosed());
    const std::string& raw = streamed.buffer();
    EXPECT_EQ(raw.find("Transfer-Encoding"), std::string::npos) << raw;
    EXPECT_NE(raw.find("\r\nConnection: close\r\n"), std::string::npos) << raw;
    ASSERT_NE(raw.find("\r\n\r\n"), std::string::npos) << raw;
    EXPECT_EQ(raw.substr(raw.find("\r\n\r\n") + 4), "ab");
}

TEST_F(HttpServerTest, ChunkedAnswerWaitsForASlowClient)
{
    int port = startServer();
    const std::string piece(1048576, 'p');

    // A client that reads nothing: once a few MiB wait for it the host's
    // sends wait too, and the waiting one fails when the client goes away.
    HttpTestClient idle(port, 8192);
    ASSERT_TRUE(idle.send(Get("/never-read")));
    auto request = nextRequest();
    ASSERT_TRUE(request);
    request->complete(200, {}, "", true, false);
    std::atomic<int> taken {0};
    std::atomic<bool> refused {false};
    std::thread host([&] {
        for (int i = 0; i < 64 && !refused; ++i) {
            if (request->sendData(piece)) {
                ++taken;
            } else {
                refused = true;
            }
        }
    });
    EXPECT_TRUE(WaitFor([&] { return taken.load() >= 4; }));
    idle.close();
    host.join();
    EXPECT_TRUE(refused.load());
    // The queue (4 MiB) and the kernel's socket buffers (at most 4 MiB here).
    EXPECT_LT(taken.load(), 16);

    // A client that reads holds the host back only as far as it must, and
    // gets every byte in order.
    HttpTestClient reader(port, 65536);
    ASSERT_TRUE(reader.send(Get("/read")));
    request = nextRequest();
    ASSERT_TRUE(request);
    request->complete(200, {}, "", true, false);
    std::string expected;
    std::atomic<bool> allTaken {true};
    std::vector<std::string> pieces;
    for (int i = 0; i < 24; ++i) {
        pieces.push_back(std::to_string(i) + Pattern(1048576 - 2));
        expected += pieces.back();
    }
    std::thread sender([&] {
        for (const auto& p : pieces) {
            allTaken = allTaken && request->sendData(p);
        }
        request->sendData("");
    });
    auto response = reader.readResponse(30000);
    sender.join();
    ASSERT_TRUE(response) << reader.error();
    EXPECT_TRUE(allTaken.load());
    EXPECT_EQ(response->body.size(), expected.size());
    EXPECT_TRUE(response->body == expected);
}

// Many clients that ask for a chunked answer and read nothing: the output
// waiting for them all stays within one bound (and a piece each), what the
// process holds stays near it, and both go back once the connections close.
TEST_F(HttpServerTest, ClientsThatReadNothingShareOneBound)
{
    // The senders give up on a client that took nothing for this long.
    int port = startServer(std::chrono::milliseconds(1500));
    constexpr int kClients = 50;
    const std::string piece(262144, 'p');
    const size_t baseline = ResidentBytes();

    std::vector<std::unique_ptr<HttpTestClient>> clients;
    std::vector<std::shared_ptr<AsyncHttpRequest>> requests;
    for (int c = 0; c < kClients; ++c) {
        clients.push_back(std::make_unique<HttpTestClient>(port, 8192));
        ASSERT_TRUE(clients.back()->send(Get("/never-read")));
        requests.push_back(nextRequest());
        ASSERT_TRUE(requests.back());
        requests.back()->complete(200, {}, "", true, false);
    }
    std::atomic<bool> sending {true};
    std::atomic<size_t> mostQueued {0};
    std::atomic<size_t> mostResident {0};
    std::thread sampler([&] {
        while (sending) {
            mostQueued = std::max(mostQueued.load(), HttpOutputBudget::Total());
            mostResident = std::max(mostResident.load(), ResidentBytes());
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::vector<std::thread> hosts;
    std::atomic<int> refused {0};
    for (auto& request : requests) {
        hosts.emplace_back([&, request] {
            for (int i = 0; i < 64; ++i) {
                if (!request->sendData(piece)) {
                    ++refused;
                    return;
                }
            }
        });
    }
    // Each sender is refused once its client has taken nothing for the idle
    // time-out, and its connection is closed.
    for (auto& host : hosts) {
        host.join();
    }
    sending = false;
    sampler.join();
    EXPECT_EQ(refused.load(), kClients);
    EXPECT_LE(mostQueued.load(), HttpOutputBudget::kMaxTotal + kClients * piece.size());
    // The allocator's own slack comes on top (each host thread has a heap of
    // its own, which keeps some of what it freed): about 100 MiB at the peak
    // and 60 MiB after the clients left, where without the bound the peak was
    // beyond 450 MiB and about 300 MiB stayed.
    const size_t mib = 1048576;
    EXPECT_TRUE(!kMemoryFiguresHold || mostResident.load() < baseline + 192 * mib)
        << "peak " << mostResident.load() / mib << " MiB, " << baseline / mib << " MiB before";

    EXPECT_TRUE(WaitFor([] { return HttpOutputBudget::Total() == 0; })) << HttpOutputBudget::Total();
    requests.clear();
    clients.clear();
    EXPECT_TRUE(!kMemoryFiguresHold || WaitFor([&] { return ResidentBytes() < baseline + 128 * mib; }))
        << ResidentBytes() / mib << " MiB resident, " << baseline / mib << " MiB before";
}

TEST_F(HttpServerTest, ClientGoneBeforeTheAnswer)
{
    int port = startServer();
    for (bool chunked : {false, true}) {
        HttpTestClient client(port);
        ASSERT_TRUE(client.send(Get("/gone")));
        auto request = nextRequest();
        ASSERT_TRUE(request);
        if (chunked) {
            request->complete(200, {}, "first", true, false);
            ASSERT_TRUE(client.readAtLeast(1));
        }
        client.close();
        EXPECT_TRUE(WaitFor([&] { return !request->sendData("x"); }));
        request->complete(200, {}, "too late", false, false);
    }
    // The server goes on serving.
    HttpTestClient client(port);
    ASSERT_TRUE(client.send(Get("/still")));
    auto request = nextRequest();
    ASSERT_TRUE(request);
    request->complete(200, {}, "alive", false, false);
    auto response = client.readResponse();
    ASSERT_TRUE(response) << client.error();
    EXPECT_EQ(response->body, "alive");
}

TEST_F(HttpServerTest, StopClosesOpenConnections)
{
    int port = startServer();
    HttpTestClient idle(port);
    ASSERT_TRUE(idle.send(Get("/one")));
    auto answered = nextRequest();
    ASSERT_TRUE(answered);
    answered->complete(200, {}, "1", false, false);
    ASSERT_TRUE(idle.readResponse());

    HttpTestClient waiting(port);
    ASSERT_TRUE(waiting.send(Get("/two")));
    auto pending = nextRequest();
    ASSERT_TRUE(pending);

    m_server->stop();
    EXPECT_EQ(
        LogCount("HTTP: stop() — deferred close of 2 socket(s) + listener, waiting for thread.join()"), 1);
    EXPECT_EQ(LogCount("HTTP: stop() — thread.join returned after"), 1);
    EXPECT_EQ(CountThreads("HTTP Server"), 0);
    EXPECT_TRUE(idle.waitClosed());
    EXPECT_TRUE(waiting.waitClosed());
    EXPECT_FALSE(pending->sendData("x"));
    pending->complete(200, {}, "after stop", false, false); // writes nothing, fails nothing
}

TEST_F(HttpServerTest, IdleTimeouts)
{
    int port = startServer(std::chrono::milliseconds(150));

    // A connection that never sends a request is closed.
    HttpTestClient silent(port);
    EXPECT_TRUE(silent.waitClosed());

    // A request nobody answers is closed and aborted.
    HttpTestClient unanswered(port);
    ASSERT_TRUE(unanswered.send(Get("/never")));
    auto request = nextRequest();
    ASSERT_TRUE(request);
    EXPECT_TRUE(unanswered.waitClosed());
    EXPECT_TRUE(WaitFor([&] { return !request->sendData("x"); }));

    // An open chunked answer has no time-out: the host may take its time.
    HttpTestClient live(port);
    ASSERT_TRUE(live.send(Get("/live")));
    request = nextRequest();
    ASSERT_TRUE(request);
    request->complete(200, {}, "", true, false);
    EXPECT_TRUE(live.readAtLeast(1)); // the header
    // A silent connection opened now is closed by its time-out, which proves
    // the time-out of the live one has passed too.
    HttpTestClient later(port);
    EXPECT_TRUE(later.waitClosed());
    EXPECT_TRUE(request->sendData("late"));
    EXPECT_TRUE(request->sendData(""));
    auto response = live.readResponse();
    ASSERT_TRUE(response) << live.error();
    EXPECT_EQ(response->chunks, (std::vector<std::string> {"late"}));
}

TEST_F(HttpServerTest, MalformedRequestsHarmNothing)
{
    int port = startServer();
    struct Case {
        std::string bytes;
        const char* status; // the answer before the close; null: none
    };
    const Case cases[] = {
        {std::string("\x01\x02 nonsense\r\n\r\n"), "400 Bad Request"},
        {"GET / HTTP/1.1\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n",
            "431 Request Header Fields Too Large"},
        {"GET / HTTP/1.1\r\nContent-Length: -3\r\n\r\n", "400 Bad Request"},
        {"GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "400 Bad Request"},
        {"GET / HTTP/1.1\r\nHost: half", nullptr},
    };
    for (const auto& c : cases) {
        HttpTestClient client(port);
        ASSERT_TRUE(client.send(c.bytes));
        if (c.status) {
            auto response = client.readResponse();
            ASSERT_TRUE(response) << c.status << client.error();
            EXPECT_EQ(response->statusLine, c.status);
            EXPECT_TRUE(client.waitClosed());
        }
    }

    // Methods that are not routed get an answer of their own and the
    // connection goes on.
    HttpTestClient patch(port);
    ASSERT_TRUE(patch.send("PATCH /x HTTP/1.1\r\nHost: h\r\n\r\n" + Get("/after")));
    auto response = patch.readResponse();
    ASSERT_TRUE(response) << patch.error();
    EXPECT_EQ(response->statusLine, "405 Method Not Allowed");

    std::mt19937 random(7);
    for (int i = 0; i < 50; ++i) {
        HttpTestClient client(port);
        std::string noise(1 + random() % 3000, '\0');
        for (auto& c : noise) {
            c = static_cast<char>(random());
        }
        client.send(noise);
        // The server has read all of it, and dispatched what it would, once
        // it closes on the end of the stream.
        client.shutdownWrite();
        EXPECT_TRUE(client.waitClosed()) << i;
    }

    // Only the two well-formed requests reached the callback.
    auto after = nextRequest();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->request()->url, "/after");
    after->complete(200, {}, "fine", false, false);
    response = patch.readResponse();
    ASSERT_TRUE(response) << patch.error();
    EXPECT_EQ(response->body, "fine");
    EXPECT_EQ(pendingRequests(), 0u);
}

TEST_F(HttpServerTest, MissingAndEmptyFiles)
{
    int port = startServer();
    std::string fifo = inDir("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string path;
        const char* status;
        const char* contentType;
        const char* body;
    };
    const Case cases[] = {
        {inDir("missing.bin"), "404 Not Found", "text/html; charset=utf-8", "<b>404 Not Found</b>"},
        {writeFile("empty.bin", ""), "200 OK", "application/octet-stream", ""},
        // Only regular files have the length the answer announces; a FIFO
        // without writer must not hold the event loop either.
        {m_dir.path(), "404 Not Found", "text/html; charset=utf-8", "<b>404 Not Found</b>"},
        {fifo, "404 Not Found", "text/html; charset=utf-8", "<b>404 Not Found</b>"},
    };
    HttpTestClient client(port);
    int64_t firstId = 0;
    for (const auto& c : cases) {
        ASSERT_TRUE(client.send(Get("/file")));
        auto request = nextRequest();
        ASSERT_TRUE(request);
        firstId = firstId ? firstId : request->id();
        std::atomic<int> done {0};
        request->streamFile(c.path, {}, [&done] { ++done; });
        auto response = client.readResponse();
        ASSERT_TRUE(response) << c.path << client.error();
        EXPECT_EQ(response->statusLine, c.status);
        EXPECT_EQ(response->header("Content-Type"), c.contentType);
        EXPECT_EQ(response->header("Content-Length"), std::to_string(std::string(c.body).size()));
        EXPECT_EQ(response->body, c.body);
        EXPECT_TRUE(WaitFor([&] { return done.load() == 1; }));
        request.reset();
    }
    EXPECT_TRUE(WaitFor([] { return LogCount("Http: Destroying file streamer.") == 4; }));
    EXPECT_EQ(LogCount("Http: Streaming file " + std::to_string(firstId) + " is complete."), 1);
}

TEST_F(HttpServerTest, StreamsFilesByteExact)
{
    int port = startServer();
    struct Case {
        size_t size;
        std::map<std::string, std::string> headers;
        const char* contentType;
        int contentTypeHeaders;
    };
    const Case cases[] = {
        {1000, {}, "application/octet-stream", 1},
        {3 * 1048576 + 123, {{"Content-Type", "audio/flac"}, {"X-Extra", "1"}}, "audio/flac", 1},
        {65536, {{"content-type", "x/y"}}, "application/octet-stream", 2},
    };
    HttpTestClient client(port);
    for (const auto& c : cases) {
        std::string data = Pattern(c.size);
        std::filesystem::path name = "f";
        name += std::to_string(c.size);
        std::string path = writeFile(name, data);
        ASSERT_TRUE(client.send(Get("/file")));
        auto request = nextRequest();
        ASSERT_TRUE(request);
        std::atomic<int> done {0};
        request->streamFile(path, c.headers, [&done] { ++done; });
        request.reset(); // the streaming keeps it alive
        auto response = client.readResponse(20000);
        ASSERT_TRUE(response) << c.size << client.error();
        EXPECT_EQ(response->statusLine, "200 OK");
        EXPECT_EQ(response->header("Content-Length"), std::to_string(c.size));
        auto exact = std::find(response->headers.begin(), response->headers.end(),
            std::pair<std::string, std::string>("Content-Type", c.contentType));
        EXPECT_NE(exact, response->headers.end()) << c.contentType;
        EXPECT_EQ(response->count("content-type"), c.contentTypeHeaders);
        EXPECT_TRUE(response->body == data) << "body differs for size " << c.size;
        EXPECT_TRUE(WaitFor([&] { return done.load() == 1; }));
    }
    EXPECT_TRUE(WaitFor([] { return LogCount("Http: Destroying file streamer.") == 3; }));
    EXPECT_EQ(DescriptorsUnder(m_dir.path()), 0);
}

TEST_F(HttpServerTest, SlowClientGetsEveryByte)
{
    int port = startServer();
    std::string data = Pattern(4 * 1048576 + 7);
    std::string path = writeFile("slow.bin", data);
    HttpTestClient client(port, 8192);
    ASSERT_TRUE(client.send(Get("/slow")));
    auto request = nextRequest();
    ASSERT_TRUE(request);
    std::atomic<int> done {0};
    request->streamFile(path, {}, [&done] { ++done; });
    request.reset();

    // Slow (4 KiB a millisecond, far below what the server writes) until the
    // server has had to wait for the socket at least once, then at full speed.
    std::string received;
    bool waitedFor = false;
    while (received.size() < data.size() + 200) {
        std::string piece = client.readSome(waitedFor ? 16384 : 4096, 20000);
        if (piece.empty()) {
            break;
        }
        received += piece;
        waitedFor = waitedFor || LogCount("Http: Streaming file is writable at offset") > 0;
        if (!waitedFor) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        size_t headerEnd = received.find("\r\n\r\n");
        if (headerEnd != std::string::npos && received.size() == headerEnd + 4 + data.size()) {
            break;
        }
    }
    size_t headerEnd = received.find("\r\n\r\n");
    ASSERT_NE(headerEnd, std::string::npos);
    EXPECT_NE(received.find("Content-Length: " + std::to_string(data.size())), std::string::npos);
    EXPECT_TRUE(received.substr(headerEnd + 4) == data);
    EXPECT_TRUE(WaitFor([&] { return done.load() == 1; }));
    EXPECT_GT(LogCount("Http: Streaming file is writable at offset"), 0);
    EXPECT_TRUE(WaitFor([] { return LogCount("Http: Destroying file streamer.") == 1; }));
}

TEST_F(HttpServerTest, ClientLeavingMidStreamStopsTheReader)
{
    int port = startServer();
    std::string path = writeFile("big.bin", Pattern(8 * 1048576));
    HttpTestClient client(port, 8192);
    ASSERT_TRUE(client.send(Get("/big")));
    auto request = nextRequest();
    ASSERT_TRUE(request);
    std::atomic<int> done {0};
    request->streamFile(path, {}, [&done] { ++done; });
    ASSERT_TRUE(client.readAtLeast(100000));
    client.close();

    EXPECT_TRUE(WaitFor([&] { return done.load() == 1; }));
    EXPECT_TRUE(WaitFor([] { return LogCount("Http: Aborting streaming file.") == 1; }));
    request.reset();
    EXPECT_TRUE(WaitFor([] { return LogCount("Http: Destroying file streamer.") == 1; }));
    EXPECT_EQ(DescriptorsUnder(m_dir.path()), 0);
    EXPECT_EQ(done.load(), 1);
}

TEST_F(HttpServerTest, StopWhileStreaming)
{
    int port = startServer();
    std::string path = writeFile("big.bin", Pattern(8 * 1048576));
    HttpTestClient client(port, 8192);
    ASSERT_TRUE(client.send(Get("/big")));
    auto request = nextRequest();
    ASSERT_TRUE(request);
    std::atomic<int> done {0};
    request->streamFile(path, {}, [&done] { ++done; });
    request.reset();
    ASSERT_TRUE(client.readAtLeast(10000));

    // By the time stop returns the answer has ended and, as nobody else
    // holds the request, the streamer and its file are gone.
    m_server->stop();
    EXPECT_EQ(done.load(), 1);
    EXPECT_EQ(LogCount("Http: Destroying file streamer."), 1);
    EXPECT_EQ(DescriptorsUnder(m_dir.path()), 0);
    EXPECT_TRUE(client.waitClosed());
}

TEST_F(HttpServerTest, FileAfterAnotherAnswerNeverHangs)
{
    int port = startServer();
    std::string path = writeFile("late.bin", Pattern(300000));
    for (bool chunked : {true, false}) {
        HttpTestClient client(port);
        ASSERT_TRUE(client.send(Get("/mixed")));
        auto request = nextRequest();
        ASSERT_TRUE(request);
        request->complete(200, {}, "first", chunked, false);
        std::atomic<int> done {0};
        request->streamFile(path, {}, [&done] { ++done; });
        request.reset();
        EXPECT_TRUE(WaitFor([&] { return done.load() == 1; })) << chunked;
        if (chunked) {
            // The chunked answer cannot take a fixed-length body: it is cut off.
            EXPECT_TRUE(client.waitClosed());
        } else {
            auto response = client.readResponse();
            ASSERT_TRUE(response) << client.error();
            EXPECT_EQ(response->body, "first");
        }
    }
    EXPECT_TRUE(WaitFor([] { return LogCount("Http: Destroying file streamer.") == 2; }));
    EXPECT_EQ(DescriptorsUnder(m_dir.path()), 0);
}

TEST_F(HttpServerTest, ManyClientsAnsweredFromManyThreads)
{
    int port = startServer();
    constexpr int kClients = 6;
    constexpr int kRounds = 10;
    std::atomic<bool> stopHosts {false};
    std::vector<std::thread> hosts;
    for (int h = 0; h < 3; ++h) {
        hosts.emplace_back([&] {
            while (!stopHosts) {
                auto request = nextRequest(20);
                if (!request) {
                    continue;
                }
                std::string name = request->request()->url.substr(1);
                if (request->id() % 2 == 0) {
                    request->complete(200, {}, name, false, false);
                } else {
                    request->complete(200, {}, name.substr(0, 1), true, false);
                    request->sendData(name.substr(1));
                    request->sendData("");
                }
            }
        });
    }
    std::vector<std::thread> clients;
    std::atomic<int> good {0};
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            HttpTestClient client(port);
            for (int r = 0; r < kRounds; ++r) {
                const std::string name = fmt::format("c{}r{}", c, r);
                if (!client.send(Get("/" + name))) {
                    return;
                }
                auto response = client.readResponse();
                if (response && response->body == name) {
                    ++good;
                }
            }
        });
    }
    for (auto& client : clients) {
        client.join();
    }
    stopHosts = true;
    for (auto& host : hosts) {
        host.join();
    }
    EXPECT_EQ(good.load(), kClients * kRounds);
}

TEST_F(HttpServerTest, FilesThatDoNotKeepTheirSize)
{
    // Files of /proc are regular with a size of 0 and more to read, like a
    // file that grew after it was opened: only the announced length is sent
    // and the connection goes on.
    int port = startServer();
    HttpTestClient grown(port);
    ASSERT_TRUE(grown.send(Get("/grown")));
    auto request = nextRequest();
    ASSERT_TRUE(request);
    std::atomic<int> done {0};
    request->streamFile("/proc/self/status", {}, [&done] { ++done; });
    request.reset();
    auto response = grown.readResponse();
    ASSERT_TRUE(response) << grown.error();
    EXPECT_EQ(response->header("Content-Length"), "0");
    EXPECT_TRUE(WaitFor([&] { return done.load() == 1; }));
    ASSERT_TRUE(grown.send(Get("/next")));
    request = nextRequest();
    ASSERT_TRUE(request);
    request->complete(200, {}, "next", false, false);
    response = grown.readResponse();
    ASSERT_TRUE(response) << grown.error();
    EXPECT_EQ(response->body, "next");

    // A file that shrinks while it is sent can no longer reach the announced
    // length: the client sees the answer cut off instead of waiting for ever.
    // The client's small window holds the server back far short of the end.
    constexpr size_t kSize = 16 * 1048576;
    std::string path = writeFile("shrinking.bin", Pattern(kSize));
    HttpTestClient shrinking(port, 8192);
    ASSERT_TRUE(shrinking.send(Get("/shrinking")));
    request = nextRequest();
    ASSERT_TRUE(request);
    done = 0;
    request->streamFile(path, {}, [&done] { ++done; });
    request.reset();
    ASSERT_TRUE(shrinking.readAtLeast(1));
    ASSERT_EQ(::truncate(path.c_str(), 0), 0);
    EXPECT_TRUE(shrinking.waitClosed(20000));
    EXPECT_LT(shrinking.buffer().size(), kSize);
    EXPECT_TRUE(WaitFor([&] { return done.load() == 1; }));
    EXPECT_EQ(
        LogCount("Http: File " + path + " ended before its length of " + std::to_string(kSize) + " bytes."),
        1);
    EXPECT_TRUE(WaitFor([&] { return DescriptorsUnder(m_dir.path()) == 0; }));
}

TEST_F(HttpServerTest, UnreadableFileClosesTheConnection)
{
    // A regular file of sysfs with a size of 4096 whose every read fails.
    const std::string path = "/sys/class/net/lo/speed";
    {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        char byte;
        bool fails = fd >= 0 && ::pread(fd, &byte, 1, 0) < 0;
        if (fd >= 0) {
            ::close(fd);
        }
        if (!fails) {
            GTEST_SKIP() << "no regular file here whose reading fails";
        }
    }
    int port = startServer();
    HttpTestClient failing(port);
    ASSERT_TRUE(failing.send(Get("/unreadable")));
    auto request = nextRequest();
    ASSERT_TRUE(request);
    std::atomic<int> done {0};
    request->streamFile(path, {}, [&done] { ++done; });
    request.reset();
    EXPECT_TRUE(failing.waitClosed());
    EXPECT_NE(failing.buffer().find("Content-Length: 4096"), std::string::npos);
    EXPECT_TRUE(WaitFor([&] { return done.load() == 1; }));
    EXPECT_EQ(LogCount("Http: Error reading file data from " + path), 1);
    EXPECT_TRUE(WaitFor([] { return LogCount("Http: Destroying file streamer.") == 1; }));
}
