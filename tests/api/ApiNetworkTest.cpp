/*
 * Runs fetches through the C network interface against a loopback server, and registers cost
 * callbacks under hard conditions. A fetch is described by a JSON text, and its outcome comes back
 * through the progress, completion and event callbacks, which record into g_fetches. Tests wait
 * for the completion under the fetch's id before they look at the rest. The tests further down
 * drop the server: two threads register cost callbacks against each other, and a host thread ends
 * while it is inside such a callback. That last case runs in child processes, so a lock left
 * behind or a crash can't take the other tests along.
 */
#include "tests/api/ApiTestSupport.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/TempDir.h"
#include <tavrin/tavrin.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <pthread.h>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// Holds copies of what the completion callback was given, so it can be examined after the callback
// has returned.
struct Completion {
    int code = 0;
    std::string headers;
    std::string body;
    std::string responseType;
    uint64_t fileBytes = 0;
};

struct Fetches {
    // A second completion under the same id replaces the first here, while order below keeps both.
    // That is why completions are counted through order.
    std::map<int, Completion> completed;
    std::vector<int> order;
    // Pairs of received and expected bytes. No id is kept, so a test that reads them should have
    // one fetch running.
    std::vector<std::pair<uint64_t, uint64_t>> progress;
    std::vector<std::pair<std::string, std::string>> events;
    bool wrongUserData = false;
};
Recorder<Fetches> g_fetches;
int g_userData = 0;

void OnProgress(int, unsigned long long received, unsigned long long expected, void* userData)
{
    g_fetches.with([&](Fetches& r) {
        r.progress.emplace_back(received, expected);
        r.wrongUserData |= userData != &g_userData;
    });
}

void OnComplete(int id, int code, const char* headersJson, const char* body, unsigned long long bodyLength,
    const char* responseType, unsigned long long fileBytes, void* userData)
{
    g_fetches.with([&](Fetches& r) {
        // The body is built with its length because it may contain zero bytes; read as a C string
        // it would end at the first one.
        r.completed[id] = Completion {
            code, headersJson, std::string(body, bodyLength), responseType, static_cast<uint64_t>(fileBytes)};
        r.order.push_back(id);
        r.wrongUserData |= userData != &g_userData;
    });
}

void OnEvent(int, const char* event, const char* data, void* userData)
{
    g_fetches.with([&](Fetches& r) {
        r.events.emplace_back(event, data);
        r.wrongUserData |= userData != &g_userData;
    });
}

class ApiNetwork : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_fetches.reset();
        tavrin_network_set_request_callbacks(OnProgress, OnComplete, OnEvent, &g_userData);
    }

    static bool WaitForCompletion(int id)
    {
        return g_fetches.waitFor([id](const Fetches& r) { return r.completed.count(id) > 0; });
    }
    // at() throws for an id that has not completed, so WaitForCompletion must have succeeded
    // first.
    static Completion CompletionOf(int id) { return g_fetches.snapshot().completed.at(id); }

    LoopbackHttpServer m_server;
};

TEST_F(ApiNetwork, FetchSendsTheRequestAndReportsTheResponse)
{
    LoopbackHttpServer::Response response = LoopbackHttpServer::Response::Text(201, "body \xff\xfe ok");
    response.headers.emplace_back("X-Quote", "a\"b\\");
    m_server.serve("/text", response);
    // The length 4 is given because the second byte is zero. The literal is split so that b isn't
    // read as another digit of the hex escape: the bytes are a, 00, FF, b.
    m_server.serve("/raw",
        LoopbackHttpServer::Response::Text(200,
            std::string("a\0\xff"
                        "b",
                4)));

    const std::string url = m_server.url("/text");
    // One header for each kind of JSON value. Strings and whole numbers that fit 32 bits are sent
    // as text; true, 3000000000 and 5.0 are dropped without failing the fetch; a repeated name is
    // sent twice.
    tavrin_network_fetch(("{\"id\":7,\"verb\":\"POST\",\"uri\":\"" + url
        + "\",\"data\":\"payload\",\"timeout\":2.5,\"headers\":{\"X-Text\":\"t\",\"X-Num\":5,"
          "\"X-Bool\":true,\"X-Neg\":-3,\"X-Big\":3000000000,\"X-Float\":5.0,\"X-Twice\":\"a\","
          "\"X-Twice\":\"b\"}}")
                             .c_str());
    // Fetches 8 and 9 get the same bytes; the response type decides whether they come back raw or
    // cleaned.
    tavrin_network_fetch(("{\"id\":8,\"verb\":\"GET\",\"uri\":\"" + m_server.url("/raw")
        + "\",\"responseType\":\"arraybuffer\"}")
                             .c_str());
    tavrin_network_fetch(("{\"id\":9,\"verb\":\"GET\",\"uri\":\"" + m_server.url("/raw") + "\"}").c_str());
    ASSERT_TRUE(WaitForCompletion(7));
    ASSERT_TRUE(WaitForCompletion(8));
    ASSERT_TRUE(WaitForCompletion(9));

    const Completion text = CompletionOf(7);
    EXPECT_EQ(text.code, 201);
    // Invalid UTF-8 arrives cleaned, one "?" per bad byte.
    EXPECT_EQ(text.body, "body ?? ok");
    // Header names are reported in lower case, and the quote and the backslash in the value are
    // escaped.
    EXPECT_NE(text.headers.find("\"x-quote\":\"a\\\"b\\\\\""), std::string::npos) << text.headers;
    EXPECT_EQ(text.headers.front(), '{');

    LoopbackHttpServer::Request sent;
    // The three fetches can reach the server in any order, so the request is found by its path.
    for (const auto& request : m_server.requests()) {
        if (request.path == "/text") {
            sent = request;
        }
    }
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.body, "payload");
    EXPECT_EQ(sent.header("X-Text"), "t");
    EXPECT_EQ(sent.header("X-Num"), "5");
    EXPECT_EQ(sent.header("X-Neg"), "-3");
    EXPECT_FALSE(sent.hasHeader("X-Bool"));
    EXPECT_FALSE(sent.hasHeader("X-Big"));
    EXPECT_FALSE(sent.hasHeader("X-Float"));
    std::vector<std::string> twice;
    // Goes through the raw header list, because both values and their order matter.
    for (const auto& [name, value] : sent.headers) {
        if (name == "X-Twice") {
            twice.push_back(value);
        }
    }
    EXPECT_EQ(twice, (std::vector<std::string> {"a", "b"}));

    // "arraybuffer" leaves the body alone, including the zero byte and the invalid FF.
    EXPECT_EQ(CompletionOf(8).body,
        std::string("a\0\xff"
                    "b",
            4));
    EXPECT_EQ(CompletionOf(8).responseType, "arraybuffer");
    EXPECT_EQ(CompletionOf(9).body, std::string("a??b"));
    EXPECT_FALSE(g_fetches.snapshot().wrongUserData);
}

TEST_F(ApiNetwork, DownloadReportsProgressAndFileBytes)
{
    LoopbackHttpServer::Response response = LoopbackHttpServer::Response::Pattern(300000);
    // 300000 bytes at 400000 per second take about 0.75 seconds, which leaves time for progress
    // reports.
    response.throttleBytesPerSecond = 400000;
    m_server.serve("/big", response);
    // The download makes the folder it goes into: this one does not exist yet.
    const TempDir temp("tavrin-api-download");
    ASSERT_FALSE(temp.path().empty());
    const auto path = std::filesystem::path(temp.path()) / "download" / "file.bin";

    tavrin_network_fetch(("{\"id\":3,\"verb\":\"GET\",\"uri\":\"" + m_server.url("/big") + "\",\"file\":\""
        + path.string() + "\",\"progress\":true}")
                             .c_str());
    ASSERT_TRUE(WaitForCompletion(3));
    const Completion done = CompletionOf(3);
    EXPECT_EQ(done.code, 200);
    EXPECT_EQ(done.fileBytes, 300000u);
    // The reported count is compared with the file on disk, so neither can be wrong unnoticed.
    EXPECT_EQ(std::filesystem::file_size(path), 300000u);
    const auto progress = g_fetches.snapshot().progress;
    ASSERT_FALSE(progress.empty());
    // Starts at 1 to compare neighbours. Two reports may show the same count, but it must not go
    // back.
    for (size_t i = 1; i < progress.size(); ++i) {
        EXPECT_GE(progress[i].first, progress[i - 1].first);
    }
}

TEST_F(ApiNetwork, ProgressGivenAsTextStaysOff)
{
    LoopbackHttpServer::Response response = LoopbackHttpServer::Response::Pattern(200000);
    // About half a second of transfer, long enough for reports to show up if the text "yes" were
    // taken for true.
    response.throttleBytesPerSecond = 400000;
    m_server.serve("/big", response);
    tavrin_network_fetch(
        ("{\"id\":4,\"verb\":\"GET\",\"uri\":\"" + m_server.url("/big") + "\",\"progress\":\"yes\"}")
            .c_str());
    ASSERT_TRUE(WaitForCompletion(4));
    EXPECT_EQ(CompletionOf(4).code, 200);
    EXPECT_TRUE(g_fetches.snapshot().progress.empty());
}

TEST_F(ApiNetwork, ServerSentEventsArriveMessageByMessage)
{
    // Shared, because the producer is copied along with the response; a plain counter would be
    // copied too and could start over.
    auto sent = std::make_shared<int>(0);
    LoopbackHttpServer::Response response;
    response.headers.emplace_back("Content-Type", "text/event-stream");
    // The length of an event stream isn't known beforehand, so the body goes out in chunks and
    // ends when the producer returns false.
    response.sendContentLength = false;
    response.chunked = true;
    response.producer = [sent](std::string& chunk) {
        static const char* const kMessages[] = {"event: first\ndata: 1\n\n", "data: two\ndata: lines\n\n"};
        if (*sent >= 2) {
            return false;
        }
        chunk = kMessages[(*sent)++];
        return true;
    };
    m_server.serve("/events", response);
    tavrin_network_fetch(
        ("{\"id\":5,\"verb\":\"GET\",\"uri\":\"" + m_server.url("/events") + "\",\"eventSource\":true}")
            .c_str());
    ASSERT_TRUE(WaitForCompletion(5));
    const auto events = g_fetches.snapshot().events;
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], std::make_pair(std::string("first"), std::string("1")));
    // Several data lines of one message are joined with a line feed.
    EXPECT_EQ(events[1].second, "two\nlines");
}

TEST_F(ApiNetwork, CancelCompletesARunningFetchAsCancelled)
{
    LoopbackHttpServer::Response response = LoopbackHttpServer::Response::Pattern(100000);
    // The server stops after 1000 of 100000 bytes, so the fetch can't finish before the cancel.
    response.stallAfter = 1000;
    m_server.serve("/stall", response);
    tavrin_network_fetch(("{\"id\":6,\"verb\":\"GET\",\"uri\":\"" + m_server.url("/stall") + "\"}").c_str());
    // Without this wait the cancel could come while the fetch is still queued, which is a
    // different case.
    ASSERT_TRUE(m_server.waitForStall());
    tavrin_network_cancel(6);
    tavrin_network_cancel(12345); // unknown: nothing happens
    ASSERT_TRUE(WaitForCompletion(6));
    EXPECT_EQ(CompletionOf(6).code, -10000);

    // A reset cancels what runs; fetches made afterwards run normally.
    tavrin_network_fetch(("{\"id\":7,\"verb\":\"GET\",\"uri\":\"" + m_server.url("/stall") + "\"}").c_str());
    ASSERT_TRUE(m_server.waitForRequests(2)); // running, not merely queued
    tavrin_network_initialize();
    ASSERT_TRUE(WaitForCompletion(7));
    EXPECT_EQ(CompletionOf(7).code, -10000);
    m_server.openGate();
    m_server.serve("/ok", LoopbackHttpServer::Response::Text(200, "ok"));
    tavrin_network_fetch(("{\"id\":8,\"verb\":\"GET\",\"uri\":\"" + m_server.url("/ok") + "\"}").c_str());
    ASSERT_TRUE(WaitForCompletion(8));
    EXPECT_EQ(CompletionOf(8).code, 200);
}

TEST_F(ApiNetwork, UnusableFetchJsonMakesNoFetchOrADefaultOne)
{
    m_server.serve("/ok", LoopbackHttpServer::Response::Text(200, "ok"));
    // These four make no fetch: no text, an object cut short, text after the object, and 200000
    // nested arrays, which must not exhaust the stack.
    tavrin_network_fetch(nullptr);
    tavrin_network_fetch("{\"id\":1,");
    tavrin_network_fetch("{\"id\":1} trailing");
    tavrin_network_fetch(std::string(200000, '[').c_str());
    tavrin_network_fetch("[1,2]"); // not an object: every default, id 0, fails
    // The first of two ids counts; a string id is no id; bytes that are not UTF-8 pass.
    tavrin_network_fetch("{\"id\":21,\"id\":22,\"uri\":\"http://127.0.0.1:1/\xff\"}");
    tavrin_network_fetch("{\"id\":\"23\",\"uri\":\"\"}");
    tavrin_network_fetch(("{\"id\":2,\"verb\":\"GET\",\"uri\":\"" + m_server.url("/ok") + "\"}").c_str());
    // Two fetches end up with id 0, and the first one to complete satisfies this wait. The wait on
    // order further down covers the second.
    ASSERT_TRUE(WaitForCompletion(0));
    ASSERT_TRUE(WaitForCompletion(2));
    const Fetches seen = g_fetches.snapshot();
    // A negative code means that the fetch failed without an HTTP status.
    EXPECT_LT(seen.completed.at(0).code, 0);
    EXPECT_EQ(seen.completed.at(2).code, 200);
    ASSERT_TRUE(WaitForCompletion(21));
    const Fetches all = g_fetches.snapshot();
    EXPECT_LT(all.completed.at(21).code, 0);
    EXPECT_EQ(all.completed.count(22), 0u);
    EXPECT_EQ(all.completed.count(23), 0u);
    // Ids 0 (twice: the array and the string id), 2 and 21; nothing from the malformed texts.
    g_fetches.waitFor([](const Fetches& r) { return r.order.size() >= 4; }, 5000);
    // The map would hide one of the two completions with id 0, so the count is taken from order:
    // 0, 0, 2 and 21. A fetch made from a malformed text would raise it.
    EXPECT_EQ(g_fetches.snapshot().order.size(), 4u);
}

} // namespace

namespace {

// Two registrations of the cost callback, each with its own user pointer.
int g_costA = 0;
int g_costB = 0;
// Atomic, because both registering threads run the callbacks at the same time.
std::atomic<int> g_costCalls {0};
std::atomic<int> g_costMismatches {0};

void OnCostA(int, int, void* userData)
{
    ++g_costCalls;
    // Counts a mismatch without a test assertion, so the loops run to the end and the total is
    // checked once.
    g_costMismatches += userData != &g_costA ? 1 : 0;
}

void OnCostB(int, int, void* userData)
{
    ++g_costCalls;
    g_costMismatches += userData != &g_costB ? 1 : 0;
}

} // namespace

// Registering calls the callback at once on the registering thread, through
// the same bridge as the monitor's reports: two threads registering pairs of
// their own while the other's registration calls back. Each function must
// get its own pointer, whichever registration it finds.
TEST(ApiCallbacks, ACallbackAlwaysGetsTheUserDataRegisteredWithIt)
{
    constexpr int kRounds = 20000;
    auto registering = [](tavrin_net_cost_change_cb callback, void* userData) {
        for (int i = 0; i < kRounds; ++i) {
            tavrin_network_set_cost_change_callback(callback, userData);
        }
    };
    std::thread a(registering, OnCostA, &g_costA);
    std::thread b(registering, OnCostB, &g_costB);
    a.join();
    b.join();
    // Switched off before the counters are read and before later tests run.
    tavrin_network_set_cost_change_callback(nullptr, nullptr);
    // Each registration calls back at least once: 2 times 20000 makes 40000. Further reports can
    // raise the number, so it is a lower bound.
    EXPECT_GE(g_costCalls.load(), 2 * kRounds);
    EXPECT_EQ(g_costMismatches.load(), 0);
}

namespace {

// A host whose runtime ends its thread inside a callback that an export
// called: the cost callback leaves through pthread_exit, or blocks until the
// thread is cancelled.
std::atomic<bool> g_costEntered {false};

// On glibc, pthread_exit unwinds the stack, so the thread leaves through the frames of the export
// that called this function, and what they hold is released on the way.
void ExitingCost(int, int, void*)
{
    pthread_exit(nullptr);
}

void BlockingCost(int, int, void*)
{
    // Set before blocking, so the other thread knows that the callback has been entered.
    g_costEntered = true;
    for (;;) {
        // pause returns after a handled signal, hence the loop around it.
        pause(); // a cancellation point
    }
}

// Has the signature pthread_create asks for, so the function pointer travels as a void pointer and
// is cast back here.
void* RegisterCost(void* callback)
{
    tavrin_network_set_cost_change_callback(reinterpret_cast<tavrin_net_cost_change_cb>(callback), nullptr);
    return nullptr;
}

// The host thread ends; the process, the export's locks and later calls live on.
void EndHostThreadInsideAnExport(bool cancel)
{
    pthread_t thread;
    void* callback = reinterpret_cast<void*>(cancel ? &BlockingCost : &ExitingCost);
    if (pthread_create(&thread, nullptr, &RegisterCost, callback) != 0) {
        // Code 2 tells a thread that could not be started from a failed check, which ends with 1.
        std::_Exit(2);
    }
    if (cancel) {
        // A cancel sent too early could end the thread at some other cancellation point, before it
        // is inside the callback.
        while (!g_costEntered) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        pthread_cancel(thread);
    }
    void* result = nullptr;
    pthread_join(thread, &result);
    // Would hang here if the ended thread had left a lock of the export taken. Registering calls
    // OnCostA at once, which raises g_costCalls above zero.
    tavrin_network_set_cost_change_callback(OnCostA, &g_costA);
    // The joined result shows how the thread ended: PTHREAD_CANCELED after a cancel, null after
    // pthread_exit. _Exit leaves without running static destructors or exit handlers.
    std::_Exit(result == (cancel ? PTHREAD_CANCELED : nullptr) && g_costCalls.load() > 0 ? 0 : 1);
}

} // namespace

TEST(ApiCallbacksDeathTest, AHostThreadEndingInsideAnExportEndsOnlyItself)
{
    // In this style the child runs the test binary anew and doesn't continue from a fork of a
    // process that may have threads. The counters and g_costEntered therefore start fresh in each
    // child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(EndHostThreadInsideAnExport(false), ::testing::ExitedWithCode(0), "");
    // The second child takes the other way out: the thread blocks in the callback and is cancelled
    // there.
    EXPECT_EXIT(EndHostThreadInsideAnExport(true), ::testing::ExitedWithCode(0), "");
}
