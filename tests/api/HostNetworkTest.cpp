// Host fetches, the local HTTP server and the visualiser tick through
// dlopen.
#include "tests/api/HostTestSupport.h"
#include "tests/support/LoopbackHttpServer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// The values of one completion, copied out of the callback's pointers so that a case can read them
// after the callback has returned.
struct Completion {
    int code;
    std::string headers;
    std::string body;
    unsigned long long fileBytes;
};

// Callbacks may come after a case has ended, so the record lives as long as
// the process.
struct NetRecord {
    std::mutex mutex;
    std::condition_variable changed;
    // Keyed by fetch id. A second completion for the same id would replace the first, so count(id)
    // tells that a fetch has completed, not how often.
    std::map<int, Completion> completions; // guarded by mutex
    std::vector<std::string> requests; // guarded by mutex
};
NetRecord& g_net = *new NetRecord;

void OnComplete(int id, int code, const char* headers, const char* body, unsigned long long length,
    const char*, unsigned long long fileBytes, void*)
{
    std::lock_guard<std::mutex> lock(g_net.mutex);
    // The body is copied by its length, so zero bytes inside it survive; the headers are copied as
    // zero-terminated text.
    g_net.completions[id] = {code, headers, std::string(body, length), fileBytes};
    g_net.changed.notify_all();
}

void OnRequest(const char* json, void*)
{
    std::lock_guard<std::mutex> lock(g_net.mutex);
    g_net.requests.emplace_back(json);
    g_net.changed.notify_all();
}

// The predicate runs with g_net.mutex held, so it reads g_net directly and must not lock it again.
// The result is false if it still does not hold after 20 s.
bool WaitNet(const std::function<bool()>& done)
{
    std::unique_lock<std::mutex> lock(g_net.mutex);
    return g_net.changed.wait_for(lock, std::chrono::seconds(20), done);
}

// One HTTP/1.1 exchange with the engine's local server: the whole answer,
// read until the server closes or 5 s pass.
std::string Ask(int port, const std::string& target)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    // The limit counts for each recv, not for the whole exchange: a server that keeps sending is
    // read on, and one silent for 5 s ends the loop.
    timeval timeout {5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    // "Connection: close" asks the server to close after its answer, which is what ends the read
    // loop without waiting for the timeout.
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    // A refused connection leaves the answer empty, which the caller sees as missing text.
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
        // Without MSG_NOSIGNAL, sending to a socket the peer has closed would raise SIGPIPE and
        // end the test process.
        send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char chunk[4096];
        // recv gives 0 when the peer closes and -1 on a timeout or an error; both end the loop and
        // keep what was read so far.
        for (ssize_t n; (n = recv(fd, chunk, sizeof chunk, 0)) > 0;) {
            answer.append(chunk, static_cast<size_t>(n));
        }
    }
    close(fd);
    return answer;
}

class HostNetwork : public ::testing::Test {
protected:
    void SetUp() override
    {
        HostLog::Install();
        T.network_set_request_callbacks(nullptr, OnComplete, nullptr, nullptr);
    }
    HostLibrary& T = HostLibrary::Get();
    LoopbackHttpServer m_server;
};

TEST_F(HostNetwork, FetchesCompleteWithTheirCodesAndOffsetsPastTwoGigabytes)
{
    // 0xC3 opens a two-byte UTF-8 sequence, but "(" cannot continue one. Both bytes are expected
    // back as question marks, so the body stays seven characters long.
    m_server.serve("/ok", LoopbackHttpServer::Response::Text(200, "fine \xC3("));
    m_server.serve("/big", LoopbackHttpServer::Response::Text(416, ""));
    T.network_fetch(("{\"id\":1,\"verb\":\"GET\",\"uri\":\"" + m_server.url("/ok") + "\"}").c_str());
    // 3000000000 is above 2147483647, the largest signed 32-bit value, so an offset narrowed to
    // int on its way would show up in the Range header checked below.
    T.network_fetch(
        ("{\"id\":2,\"verb\":\"GET\",\"uri\":\"" + m_server.url("/big") + "\",\"offset\":3000000000}")
            .c_str());
    T.network_fetch("{\"id\":3,"); // no fetch, no callback
    ASSERT_TRUE(WaitNet([] { return g_net.completions.count(1) && g_net.completions.count(2); }));
    {
        std::lock_guard<std::mutex> lock(g_net.mutex);
        EXPECT_EQ(g_net.completions[1].code, 200);
        EXPECT_EQ(g_net.completions[1].body, "fine ??"); // cleaned to UTF-8
        EXPECT_TRUE(JsonKeys(g_net.completions[1].headers).size() > 0) << g_net.completions[1].headers;
        EXPECT_EQ(g_net.completions[2].code, 416);
    }
    bool ranged = false;
    // The server has also recorded the /ok request, and the two fetches may arrive in either
    // order, so the whole list is searched.
    for (const auto& request : m_server.requests()) {
        ranged |= request.path == "/big" && request.header("Range") == "bytes=3000000000-";
    }
    EXPECT_TRUE(ranged);

    // A fetch that hangs is cancelled; one that never started is completed by
    // the reset.
    m_server.serve("/stall", [] {
        LoopbackHttpServer::Response response = LoopbackHttpServer::Response::Pattern(1 << 20);
        response.stallAfter = 10;
        return response;
    }());
    T.network_fetch(("{\"id\":4,\"verb\":\"GET\",\"uri\":\"" + m_server.url("/stall") + "\"}").c_str());
    // Waiting for the stall makes sure the fetch is in flight when it is cancelled, rather than
    // still waiting to start.
    ASSERT_TRUE(m_server.waitForStall());
    T.network_cancel(4);
    // No fetch has this id; the call must simply return.
    T.network_cancel(12345);
    ASSERT_TRUE(WaitNet([] { return g_net.completions.count(4) > 0; }));
    // A cancelled fetch still completes, with this negative code where an HTTP status would be.
    EXPECT_EQ(g_net.completions[4].code, -10000);
    T.network_initialize();
    m_server.openGate();
    {
        std::lock_guard<std::mutex> lock(g_net.mutex);
        // Checked last, so that the reset has also had its chance to complete id 3. count is used
        // because operator[] would insert the missing entry.
        EXPECT_EQ(g_net.completions.count(3), 0u);
    }
}

TEST_F(HostNetwork, TheLocalServerHandsRequestsToTheHostAsJson)
{
    // A null text reads as this marker, which keeps it apart from an empty string.
    EXPECT_EQ(TakeText(nullptr), "<null>");
    T.http_set_request_callback(OnRequest, nullptr);
    // Port 0 leaves the choice of port to the server; the one it got is the return value.
    const int port = T.http_start(0);
    ASSERT_GT(port, 0);
    std::string answer;
    // Ask blocks until the answer arrives, and the answer is only given further down by this
    // thread, so the request needs a thread of its own.
    std::thread client([&] { answer = Ask(port, "/a/b%20c?x=1&y=\xFF"); });
    ASSERT_TRUE(WaitNet([] { return !g_net.requests.empty(); }));
    std::string request;
    {
        std::lock_guard<std::mutex> lock(g_net.mutex);
        request = g_net.requests.front();
    }
    // Valid JSON in its fixed key order, even for bytes that are not UTF-8.
    EXPECT_EQ(JsonKeys(request),
        (std::vector<std::string> {"id", "method", "path", "query", "remoteAddress", "headers"}))
        << request;
    const rapidjson::Document document = ParseJson(request);
    // The method arrives in lower case, although the request line says GET.
    EXPECT_STREQ(document["method"].GetString(), "get");
    // The path is handed over still percent-encoded and without its query.
    EXPECT_STREQ(document["path"].GetString(), "/a/b%20c");
    // rfind from position 0 is a prefix test. The text after "y=" stands for the byte 0xFF, which
    // is not UTF-8, so its replacement is left open.
    EXPECT_EQ(std::string(document["query"].GetString()).rfind("x=1&y=", 0), 0u);
    T.http_complete_request(
        document["id"].GetInt64(), 200, "{\"Content-Type\":\"text/plain\",\"X-N\":5}", "hello", 0, 0);
    // The join comes before any read of answer, which the client thread writes.
    client.join();
    EXPECT_NE(answer.find("200"), std::string::npos) << answer;
    EXPECT_NE(answer.find("hello"), std::string::npos) << answer;
    // The id has left the map: later answers for it do nothing.
    EXPECT_EQ(T.http_send_data(document["id"].GetInt64(), "x", 1), 0);
    T.http_complete_request(document["id"].GetInt64(), 500, nullptr, nullptr, 0, 0);
    T.http_send_file(document["id"].GetInt64(), nullptr, "/nonexistent");
    T.http_stop();
    T.http_set_request_callback(nullptr, nullptr);
}

TEST_F(HostNetwork, TheVisualiserTicksOnlyOnceConfigured)
{
    // The palette and the output values start with contents that a tick should not produce, so a
    // write to them can be told from none.
    std::vector<unsigned char> palette(512, 0xAB);
    float crossfade = -5.0f;
    int historyIndex = -5;
    float progress = -5.0f;
    EXPECT_EQ(T.tick_visualizer(nullptr, 0, nullptr, 0, palette.data(), 512, nullptr, 0, &crossfade,
                  &historyIndex, &progress),
        0);
    // Before configuration the tick returns 0 and leaves this output as it was.
    EXPECT_EQ(crossfade, -5.0f);
    // The NaN goes in here to see whether it reaches the outputs of the tick below.
    T.set_visualizer(1, 1, 1, std::numeric_limits<float>::quiet_NaN());
    const int colors[] = {0xFF0000, 0x00FF00};
    T.send_visualizer_palette(colors, 2);
    const float loudness[] = {-20.0f, -10.0f};
    T.send_visualizer_loudness(loudness, 2);
    EXPECT_EQ(T.tick_visualizer(nullptr, 0, nullptr, 0, palette.data(), 512, nullptr, 0, &crossfade,
                  &historyIndex, &progress),
        1);
    EXPECT_NE(palette, std::vector<unsigned char>(512, 0xAB));
    // Any comparison with NaN is false, so these two checks refuse a NaN as well as the initial
    // -5.
    EXPECT_GE(crossfade, 0.0f);
    EXPECT_GE(progress, 0.0f);
}

} // namespace
