#pragma once

#include "network/AsyncResult.h"
#include "network/NetworkConnection.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

// Probes every connection of a source in parallel (one detached "Connection
// Tester" thread each, HEAD requests) and yields the first one that answers.
// A probe that is refused (status 400 or more) or gives up ends the whole test
// without a connection. Must be owned by a shared pointer before run(): every
// probe thread holds one, so a tester can outlive its owner until its probes end.
class ConnectionTester : public std::enable_shared_from_this<ConnectionTester> {
public:
    using Result = AsyncResult<std::shared_ptr<NetworkConnection>>;

    // Waits and limits of the probes. The defaults are the engine's; tests
    // shorten them with SetTimings before they start a tester.
    struct Timings {
        int retryDelayMs = 5000; // pause between two attempts of one probe
        int relayDelayMs = 2000; // head start of the other connections over a relay
        int connectTimeoutSeconds = 15;
        int lowSpeedTimeSeconds = 15; // abort below 1024 bytes per second for this long
        int attempts = 10;
    };
    static void SetTimings(const Timings& timings);
    static Timings GetTimings();

    // path: a server path beginning with "/" (appended to each connection's
    // uri) or a full URL. A transcode start path is probed as its decision path.
    ConnectionTester(
        const std::vector<std::shared_ptr<NetworkConnection>>& connections, const std::string& path);
    // Completes the result with no connection, so nobody waits on a tester that is gone.
    ~ConnectionTester();

    // Starts the probes and returns at once. With no connections at all the
    // test completes at once without a connection.
    void run();

    bool completed() const { return m_result->completed(); }
    // The connection that answered, or null when the test ended without one.
    std::shared_ptr<NetworkConnection> result() const { return m_result->result(); }
    // Blocks until the test has ended and returns its result.
    std::shared_ptr<NetworkConnection> waitForCompletion() { return m_result->waitForCompletion(); }
    // The probes end before their next attempt; a transfer in flight is cut short.
    void stop() { m_result->abort(); }

    const std::string& path() const { return m_path; }

private:
    // Probe threads; each holds a shared pointer to the tester.
    void testAfterDelay(const std::shared_ptr<NetworkConnection>& connection, int delayMs);
    void test(const std::shared_ptr<NetworkConnection>& connection);

    const std::shared_ptr<Result> m_result;
    const std::vector<std::shared_ptr<NetworkConnection>> m_connections;
    std::string m_path;
};
