/*
 * Checks how ConnectionTester probes several connections to one server side by side and settles on
 * the first that answers. Tests build a tester from connections and a path, call run() and wait
 * for the result. They then drop the tester through WaitUntilGone(), because its probe threads
 * share ownership and can outlive the result; request and log counts are final only after that.
 * Two loopback servers and a closed port play the fast, slow, refusing and unreachable ends.
 */
#include "network/ConnectionTester.h"
#include "tests/network/NetworkTestSupport.h"
#include "tests/support/LogCapture.h"
#include "tests/support/LoopbackHttpServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

using Response = LoopbackHttpServer::Response;

namespace {

class ConnectionTesterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Timings are static and would carry over from one test to the next. Starting from a fresh
        // object also resets fields that are not set here, such as the number of attempts.
        ConnectionTester::Timings timings;
        timings.retryDelayMs = 50;
        timings.relayDelayMs = 300;
        timings.connectTimeoutSeconds = 5;
        timings.lowSpeedTimeSeconds = 5;
        ConnectionTester::SetTimings(timings);
    }

    // Lets the test go on only once every probe thread has let the tester go.
    static void WaitUntilGone(std::shared_ptr<ConnectionTester>& tester)
    {
        // The weak pointer is taken before the caller's own reference is dropped. From then on
        // only the probe threads keep the tester alive, so its expiry means they are done. The
        // caller's pointer is null afterwards.
        std::weak_ptr<ConnectionTester> weak = tester;
        tester.reset();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!weak.expired() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_TRUE(weak.expired()) << "probe threads still running";
    }

    // A connection made here is either local or a relay, never both.
    static std::shared_ptr<NetworkConnection> Connection(const std::string& uri, bool relay = false)
    {
        return std::make_shared<NetworkConnection>(uri, !relay, relay);
    }

    LoopbackHttpServer first;
    LoopbackHttpServer second;
};

// Holds every request of a path until released (bounded), so that another
// connection answers first.
class Latch {
public:
    void release()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_released = true;
        m_condition.notify_all();
    }
    // The flag stays set after release(), so later requests pass straight through. The ten-second
    // limit keeps a test that fails early from blocking the server for good.
    void wait()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_condition.wait_for(lock, std::chrono::seconds(10), [this] { return m_released; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_condition;
    bool m_released = false;
};

} // namespace

TEST_F(ConnectionTesterTest, NothingToProbeCompletesAtOnceWithoutConnection)
{
    using List = std::vector<std::shared_ptr<NetworkConnection>>;
    // An empty list and a list of null pointers must both complete inside run(), as no probe would
    // be left to do it later. Hence no wait before the check.
    for (const List& connections : {List {}, List {nullptr, nullptr}}) {
        auto tester = std::make_shared<ConnectionTester>(connections, "/x");
        tester->run();
        EXPECT_TRUE(tester->completed()) << connections.size();
        EXPECT_EQ(tester->result(), nullptr);
    }
}

TEST_F(ConnectionTesterTest, FirstAnswerWins)
{
    // The handler holds its own reference, because it may still be waiting on the latch when the
    // test body ends.
    auto latch = std::make_shared<Latch>();
    first.handle("/library", [latch](const LoopbackHttpServer::Request&) {
        latch->wait();
        return Response::Text(200, "");
    });
    second.serve("/library", Response::Text(200, ""));
    auto slow = Connection(first.url());
    auto quick = Connection(second.url());
    // The slow connection is listed first, so the result can't come from list order.
    auto tester = std::make_shared<ConnectionTester>(std::vector {slow, quick}, "/library");
    LogCapture::Install();
    LogCapture::Clear();
    tester->run();
    EXPECT_EQ(tester->waitForCompletion(), quick);
    EXPECT_EQ(tester->result(), quick);
    ASSERT_TRUE(second.waitForRequests(1));
    // A probe only needs to know whether the server answers, so it asks for headers without a
    // body.
    EXPECT_EQ(second.requests()[0].method, "HEAD");
    EXPECT_FALSE(second.requests()[0].hasHeader("User-Agent"));
    // The slow probe is cut short, which is no failure of its server.
    WaitUntilGone(tester);
    latch->release();
    EXPECT_FALSE(LogCapture::Contains("Connection Tester: Failure"));
}

TEST_F(ConnectionTesterTest, AnswersThatEndTheTest)
{
    first.serve("/denied", Response::Text(401, "who are you"));
    first.serve("/moved", Response::Redirect(302, "/elsewhere"));
    struct Case {
        const char* path;
        bool connected;
    };
    // A 401 settles the test without a connection. A 302 counts as reached, whatever it points to.
    for (const Case& c : {Case {"/denied", false}, Case {"/moved", true}}) {
        auto connection = Connection(first.url());
        auto tester = std::make_shared<ConnectionTester>(std::vector {connection}, c.path);
        tester->run();
        EXPECT_EQ(tester->waitForCompletion(), c.connected ? connection : nullptr) << c.path;
        WaitUntilGone(tester);
    }
    // Each answered once: a refusal is not retried, a redirect not followed.
    EXPECT_EQ(first.requestCount(), 2u);
}

TEST_F(ConnectionTesterTest, RelayWaitsForTheOthers)
{
    first.serve("/library", Response::Text(200, ""));
    second.serve("/library", Response::Text(200, ""));
    auto local = Connection(first.url());
    auto relay = Connection(second.url(), true);
    ConnectionTester::Timings timings = ConnectionTester::GetTimings();
    // Two seconds is far longer than the local server needs, so the relay's probe should still be
    // waiting when the test is decided. The relay comes first in the list but must not receive a
    // single request.
    timings.relayDelayMs = 2000; // the engine's head start
    ConnectionTester::SetTimings(timings);
    auto tester = std::make_shared<ConnectionTester>(std::vector {relay, local}, "/library");
    tester->run();
    EXPECT_EQ(tester->waitForCompletion(), local);
    WaitUntilGone(tester);
    EXPECT_EQ(second.requestCount(), 0u);

    // Alone, the relay is probed after its delay.
    timings.relayDelayMs = 100;
    // Set before the new tester runs. The timings were read through GetTimings(), so the other
    // values from SetUp are kept.
    ConnectionTester::SetTimings(timings);
    tester = std::make_shared<ConnectionTester>(std::vector {relay}, "/library");
    tester->run();
    EXPECT_EQ(tester->waitForCompletion(), relay);
    WaitUntilGone(tester);
    EXPECT_EQ(second.requestCount(), 1u);
}

TEST_F(ConnectionTesterTest, TranscodeStartIsProbedAsDecision)
{
    first.serve("/audio/:/transcode/universal/decision", Response::Text(200, ""));
    auto connection = Connection(first.url());
    const std::string query = "?path=%2Flibrary%2Fmetadata%2F1&X-Zuno-Token=t";
    auto tester = std::make_shared<ConnectionTester>(
        std::vector {connection}, "/audio/:/transcode/universal/start" + query);
    // The rewrite is visible before run(), so it happens in the constructor. Only the last path
    // segment changes, and the query is carried over unchanged.
    EXPECT_EQ(tester->path(), "/audio/:/transcode/universal/decision" + query);
    tester->run();
    EXPECT_EQ(tester->waitForCompletion(), connection);
    WaitUntilGone(tester);
    ASSERT_EQ(first.requestCount(), 1u);
    EXPECT_EQ(first.requests()[0].target, "/audio/:/transcode/universal/decision" + query);

    // A full URL is probed as it stands.
    tester = std::make_shared<ConnectionTester>(std::vector {Connection("http://unused.invalid")},
        first.url("/audio/:/transcode/universal/decision"));
    tester->run();
    EXPECT_NE(tester->waitForCompletion(), nullptr);
    WaitUntilGone(tester);
}

TEST_F(ConnectionTesterTest, GivesUpAfterItsAttempts)
{
    ConnectionTester::Timings timings = ConnectionTester::GetTimings();
    timings.attempts = 3;
    timings.retryDelayMs = 10;
    ConnectionTester::SetTimings(timings);
    // Nothing listens on this port, so each attempt is refused at once and the test is not held up
    // by the connect timeout.
    const auto connection = Connection("http://127.0.0.1:" + std::to_string(ClosedPort()));
    auto tester = std::make_shared<ConnectionTester>(std::vector {connection}, "/library");
    LogCapture::Install();
    LogCapture::Clear();
    tester->run();
    EXPECT_EQ(tester->waitForCompletion(), nullptr);
    // Waiting for the threads first makes the counts below final, so a fourth attempt could not
    // slip in after them.
    WaitUntilGone(tester);
    // Each refused attempt says so once; no attempt beyond the third.
    EXPECT_EQ(LogCapture::Count("Connection Tester: Failure (7, HTTP code 0) for " + connection->uri), 3u);
    EXPECT_EQ(
        LogCapture::Count("Connection Tester: Failure after too many attempts for " + connection->uri), 1u);
}

TEST_F(ConnectionTesterTest, StopEndsProbesQuickly)
{
    // The engine's own retry delay: only a quick stop lets this test end soon.
    ConnectionTester::Timings timings = ConnectionTester::GetTimings();
    // Much longer than the 50 ms from SetUp, so a probe that slept through its retry delay would
    // be noticed.
    timings.retryDelayMs = 5000;
    ConnectionTester::SetTimings(timings);
    auto latch = std::make_shared<Latch>();
    std::atomic<bool> held {false};
    first.handle("/hang", [latch, &held](const LoopbackHttpServer::Request&) {
        held = true;
        latch->wait();
        return Response::Text(200, "");
    });
    auto refused = Connection("http://127.0.0.1:" + std::to_string(ClosedPort()));
    auto hanging = Connection(first.url());
    auto tester = std::make_shared<ConnectionTester>(std::vector {refused, hanging}, "/hang");
    tester->run();
    // Makes sure the hanging probe has reached the server, so that stop() meets a transfer under
    // way and not one yet to begin.
    ASSERT_TRUE(first.waitForRequests(1));
    EXPECT_FALSE(tester->completed());
    tester->stop();
    // One probe sleeps before its retry, the other waits in a transfer: both notice.
    EXPECT_EQ(tester->waitForCompletion(), nullptr);
    WaitUntilGone(tester);
    // Released only after the threads are gone, which shows that stop() ended the transfer and not
    // a late answer.
    latch->release();
    // A stopped probe must not try again, so the server has seen just the one request.
    EXPECT_EQ(first.requestCount(), 1u);
}

TEST_F(ConnectionTesterTest, OtherProtocolsAreNeverReached)
{
    // Whatever a server names, a probe speaks only http and https: it never
    // reaches the listener behind these ftp:// and file:// targets.
    const std::string ftp = "ftp://127.0.0.1:" + std::to_string(second.port()) + "/library";
    first.serve("/to-ftp", Response::Redirect(302, ftp));
    first.serve("/to-file", Response::Redirect(302, "file:///etc/passwd"));
    for (const char* path : {"/to-ftp", "/to-file"}) {
        auto connection = Connection(first.url());
        auto tester = std::make_shared<ConnectionTester>(std::vector {connection}, path);
        tester->run();
        // The redirect is the answer: it is not followed.
        EXPECT_EQ(tester->waitForCompletion(), connection) << path;
        WaitUntilGone(tester);
    }
    EXPECT_EQ(first.requestCount(), 2u);

    ConnectionTester::Timings timings = ConnectionTester::GetTimings();
    timings.attempts = 2;
    timings.retryDelayMs = 10;
    ConnectionTester::SetTimings(timings);
    auto tester = std::make_shared<ConnectionTester>(std::vector {Connection(first.url())}, ftp);
    tester->run();
    EXPECT_EQ(tester->waitForCompletion(), nullptr);
    WaitUntilGone(tester);
    // Counts connections rather than requests, so even a bare connect without any HTTP would fail
    // the test.
    EXPECT_EQ(second.connectionCount(), 0u);
}
