#include "network/ConnectionTester.h"

#include "core/Logger.h"
#include "core/Mutex.h"
#include "core/ThreadUtils.h"
#include "network/NetworkRequest.h"
#include "platform/lib/curl/CurlSetup.h"

#include <chrono>
#include <thread>

namespace {

constexpr const char* kTranscodeStart = "/audio/:/transcode/universal/start";
constexpr const char* kTranscodeDecision = "/audio/:/transcode/universal/decision";
// How often a probe that sleeps between attempts looks for a stop.
constexpr int kSleepSliceMs = 20;

Mutex g_timingsMutex;
ConnectionTester::Timings g_timings GUARDED_BY(g_timingsMutex);

// What a probe's transfer reports to: a HEAD answer brings no body, and the
// transfer is cut short once the test is decided or stopped.
struct ProbeReceiver {
    ConnectionTester::Result& result;

    size_t onData(const char*, size_t n) { return n; }
    void onHeader(const char*, size_t) { }
    bool onProgress() const { return !result.aborted() && !result.completed(); }
};

} // namespace

void ConnectionTester::SetTimings(const Timings& timings)
{
    LockGuard<Mutex> lock(g_timingsMutex);
    g_timings = timings;
}

ConnectionTester::Timings ConnectionTester::GetTimings()
{
    LockGuard<Mutex> lock(g_timingsMutex);
    return g_timings;
}

ConnectionTester::ConnectionTester(
    const std::vector<std::shared_ptr<NetworkConnection>>& connections, const std::string& path)
    : m_result(std::make_shared<Result>())
    , m_connections(connections)
    , m_path(path)
{
    // Ask for the server's transcode decision rather than start a session.
    const size_t at = m_path.find(kTranscodeStart);
    if (at != std::string::npos)
        m_path.replace(at, std::char_traits<char>::length(kTranscodeStart), kTranscodeDecision);
}

ConnectionTester::~ConnectionTester()
{
    m_result->complete(nullptr);
}

void ConnectionTester::run()
{
    if (m_connections.empty()) {
        m_result->complete(nullptr);
        return;
    }
    std::shared_ptr<ConnectionTester> self;
    try {
        self = shared_from_this();
    } catch (const std::bad_weak_ptr&) {
        Logger::output(LogLevel::Error, "", "Connection Tester: Not owned by a shared pointer, not testing.");
        m_result->complete(nullptr);
        return;
    }
    const Timings timings = GetTimings();
    int started = 0;
    for (const auto& connection : m_connections) {
        if (!connection)
            continue;
        ++started;
        const int delay = connection->relay ? timings.relayDelayMs : 0;
        try {
            std::thread([self, connection, delay] {
                ThreadUtils::SetCurrentThreadName("Connection Tester");
                if (delay > 0)
                    self->testAfterDelay(connection, delay);
                else
                    self->test(connection);
            }).detach();
        } catch (const std::system_error&) {
            Logger::output(LogLevel::Error, "", "Connection Tester: Failure creating network handle.");
            m_result->complete(nullptr);
            return;
        }
    }
    // Nothing to probe: nobody would ever complete the test.
    if (started == 0)
        m_result->complete(nullptr);
}

void ConnectionTester::testAfterDelay(const std::shared_ptr<NetworkConnection>& connection, int delayMs)
{
    if (m_result->waitForCompletion(delayMs))
        return;
    test(connection);
}

// Runs on its own "Connection Tester" thread.
void ConnectionTester::test(const std::shared_ptr<NetworkConnection>& connection)
{
    const std::string url = (!m_path.empty() && m_path[0] == '/') ? connection->uri + m_path : m_path;
    const Timings timings = GetTimings();
    // No user agent, no content decoding, no redirect following: a bare HEAD.
    CurlSetup::Options options;
    options.url = url;
    options.certPath = NetworkRequest::CertPath();
    options.connectTimeoutMs = timings.connectTimeoutSeconds * 1000L;
    options.lowSpeedTimeSeconds = timings.lowSpeedTimeSeconds;
    options.failOnError = true;
    ProbeReceiver receiver {*m_result};

    for (int attempt = 0; attempt < timings.attempts && !m_result->completed() && !m_result->aborted();
         ++attempt) {
        CurlSlist headerList; // none are sent
        CurlEasy handle = NetworkRequest::CreateHandle(connection, options, "HEAD", {}, headerList, 0, "");
        if (!handle) {
            Logger::output(LogLevel::Error, "", "Connection Tester: Failure creating network handle.");
            m_result->complete(nullptr);
            return;
        }
        CurlSetup::SetReceiver(handle, &receiver);

        const CURLcode code = curl_easy_perform(handle.get());
        if (code == CURLE_OK) {
            if (!m_result->completed())
                Logger::output(LogLevel::Info, "", "Connection Tester: success for %s!", connection->uri);
            m_result->complete(connection);
            return;
        }
        // Cut short because the test is decided or stopped: that says nothing
        // about this connection.
        if (code == CURLE_ABORTED_BY_CALLBACK && (m_result->completed() || m_result->aborted()))
            break;
        long status = 0;
        if (curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &status) == CURLE_OK) {
            Logger::output(LogLevel::Warning, "", "Connection Tester: Failure (%d, HTTP code %d) for %s",
                static_cast<int>(code), static_cast<int>(status), connection->uri);
            if (status >= 400) {
                // The server refused the request: no connection will do better.
                m_result->complete(nullptr);
                return;
            }
        }
        handle.reset();

        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timings.retryDelayMs);
        while (!m_result->completed() && !m_result->aborted() && std::chrono::steady_clock::now() < until)
            m_result->waitForCompletion(kSleepSliceMs);
    }
    if (!m_result->completed()) {
        Logger::output(LogLevel::Error, "", "Connection Tester: Failure after too many attempts for %s",
            connection->uri);
        m_result->complete(nullptr);
    }
}
