#include "cache/PartFetcher.h"

#include "cache/RunFlag.h"
#include "core/Logger.h"
#include "core/RingBuffer.h"
#include "media/MediaPart.h"
#include "network/ConnectionTester.h"
#include "network/NetworkConnection.h"
#include "network/NetworkRequest.h"

namespace {

constexpr uint64_t kFirstChunk = 65536;

Mutex g_timingsMutex;
PartFetcher::Timings g_timings GUARDED_BY(g_timingsMutex);

PartFetcher::Timings CurrentTimings()
{
    LockGuard<Mutex> guard(g_timingsMutex);
    return g_timings;
}

} // namespace

void PartFetcher::SetTimings(const Timings& timings)
{
    LockGuard<Mutex> guard(g_timingsMutex);
    g_timings = timings;
}

bool PartFetcher::IsFinalError(int status, uint64_t receivedEnd, bool transcoding, bool upgraded, int retries)
{
    if (retries >= kMaxRetries)
        return true;
    // Only a first request that got nothing at all fails at once, unless the
    // failure may pass (a transport error, or a transcode that is not ready).
    return !upgraded && receivedEnd == 0 && !(status == 400 && transcoding) && status != -7 && status != -35
        && status != -28 && status != -56;
}

PartFetcher::PartFetcher(const std::shared_ptr<MediaPart>& part,
    const std::vector<std::shared_ptr<NetworkConnection>>& connections, RunFlag& running)
    : m_part(part)
    , m_connections(connections)
    , m_running(running)
    , m_connection(connections.empty() ? nullptr : connections.front())
{
}

PartFetcher::~PartFetcher()
{
    end();
}

std::string PartFetcher::url()
{
    LockGuard<Mutex> guard(m_urlMutex);
    if (!m_redirectUrl.empty())
        return m_redirectUrl;
    if (!m_part)
        return "";
    const std::string& endpoint = m_part->endpoint;
    if (!endpoint.empty() && endpoint[0] == '/') {
        if (!m_connection)
            return "";
        std::string result = m_connection->uri + endpoint;
        int offset = m_transcodeOffset.load();
        if (offset >= 1)
            result += fmt::sprintf("&offset=%.2f", double(float(offset) / 1000.0f));
        return result;
    }
    return endpoint;
}

std::shared_ptr<NetworkConnection> PartFetcher::connection()
{
    LockGuard<Mutex> guard(m_urlMutex);
    return m_connection;
}

void PartFetcher::setValidator(const std::string& validator)
{
    LockGuard<Mutex> guard(m_urlMutex);
    m_validator = validator;
}

std::string PartFetcher::validator()
{
    LockGuard<Mutex> guard(m_urlMutex);
    return m_validator;
}

PartFetcher::Version PartFetcher::checkVersion()
{
    const NetworkRequest& request = *m_request;
    const int status = request.httpCode;
    if (!request.answered() || status < 200 || status > 299)
        return Version::Same;
    const std::string answer = request.validator();
    const std::string known = validator();
    if (answer == known)
        return Version::Same;
    if (request.rangeStart == 0) {
        setValidator(answer);
        return known.empty() ? Version::Same : Version::FromStart;
    }
    // Nothing to compare with (an entry from before versions were kept, or a
    // server that names none so far): only the length can tell. What this
    // answer names guards the later resumes.
    if (known.empty()) {
        setValidator(answer);
        return Version::Same;
    }
    // A 206 honoured the If-Range (one without a validator cannot tell); a
    // whole answer to it says the version asked for is gone.
    if (status == 206 && answer.empty())
        return Version::Same;
    Logger::output(LogLevel::Error, "",
        "Cache: The part has changed on the server (%s instead of %s), starting its cache entry over.",
        answer.empty() ? std::string("no validator") : answer, known);
    setValidator(answer);
    return Version::Changed;
}

bool PartFetcher::HoldsFirstChunk(const NetworkRequest& request)
{
    return request.buffer->offset() == 0 && request.contentLength > kFirstChunk
        && request.buffer->dataSize() < kFirstChunk && request.httpCode < 300;
}

std::shared_ptr<NetworkRequest> PartFetcher::makeRequest(uint64_t offset, const std::string& target)
{
    NetworkRequest::Headers headers;
    const std::string version = validator();
    if (offset != 0 && !version.empty())
        headers.emplace_back("If-Range", version);
    return std::make_shared<NetworkRequest>(connection(), target, offset, kRequestBufferSize, headers);
}

void PartFetcher::setRequest(std::shared_ptr<NetworkRequest> request)
{
    // A stop must be able to end the new request's network wait at once.
    if (request) {
        std::weak_ptr<NetworkRequest> weak = request;
        m_running.setWaker([weak] {
            if (auto current = weak.lock())
                current->wakeup();
        });
    } else {
        m_running.setWaker(nullptr);
    }
    m_request = std::move(request);
}

void PartFetcher::begin(uint64_t offset)
{
    m_redirects = 0;
    m_requestOffset = offset;
    m_active = connection() != nullptr;
    if (m_active)
        setRequest(makeRequest(offset, url()));
}

void PartFetcher::restartAt(uint64_t offset)
{
    m_requestOffset = offset;
    setRequest(makeRequest(offset, url()));
    m_active = true;
}

void PartFetcher::end()
{
    if (m_tester)
        m_tester->stop();
    m_tester.reset();
    setRequest(nullptr);
    m_active = false;
}

bool PartFetcher::step(int capMbps, bool upgraded)
{
    m_request->setTransferSpeedLimit(capMbps);
    // This thread is the one that empties the request's ring: with no room it
    // steps nothing (a wait inside the step would only wait for itself).
    const bool more = m_request->hasRoom() ? m_request->process() : true;
    if (!upgraded && more)
        return true;

    if (m_request->redirected() && !m_request->redirectUrl().empty() && m_redirects < kMaxRedirects) {
        ++m_redirects;
        std::string target = m_request->redirectUrl();
        {
            LockGuard<Mutex> guard(m_urlMutex);
            m_redirectUrl = target;
        }
        setRequest(makeRequest(m_requestOffset, target));
        Logger::output(LogLevel::Info, "", "Cache: Network request got redirected to %s.", target);
        return true;
    }
    m_redirects = 0;
    m_active = false;
    Logger::output(LogLevel::Debug, "", "Cache: Network request is done, stopping.");
    return false;
}

bool PartFetcher::retryOrGiveUp(bool upgraded, bool transcoding, bool kept)
{
    const int status = m_request->httpCode;
    const uint64_t end = m_request->buffer->endOffset();
    if (status >= 0 && status <= 399) {
        if (upgraded)
            Logger::output(
                LogLevel::Info, "", "Cache: Running connect test, as network connection was upgraded.");
        else
            Logger::output(LogLevel::Info, "", "Cache: Something strange happened, we'll try to resume.");
    } else {
        Logger::output(LogLevel::Info, "",
            "Cache: Network error (%d) occurred (retry: %d), we might want to kick off recovery (still %zu "
            "bytes in network buffer).",
            status, m_retries.load(), size_t(m_request->buffer->dataSize()));
    }

    // Only attempts in a row that delivered nothing count: a connection that
    // keeps dropping while it makes progress is resumed for as long as it does.
    // One that keeps dropping before its bytes are taken makes none.
    if (kept && end > m_request->rangeStart)
        m_retries = 0;
    if (IsFinalError(status, end, transcoding, upgraded, m_retries)) {
        Logger::output(
            LogLevel::Error, "", "Cache: Network error is considered fatal (retry: %d).", m_retries.load());
        return false;
    }
    const Timings timings = CurrentTimings();
    m_running.sleepFor(status == 400 ? timings.retryDelayAfterBadRequestMs : timings.retryDelayMs);
    ++m_retries;
    // The old request stays until the probe completes: its buffered bytes are still taken.
    m_tester = std::make_shared<ConnectionTester>(m_connections, m_part ? m_part->endpoint : std::string());
    m_tester->run();
    return true;
}

PartFetcher::Probe PartFetcher::takeProbeResult(uint64_t resumeOffset, bool networkAhead)
{
    if (!m_tester || !m_tester->completed())
        return Probe::Pending;
    auto winner = m_tester->result();
    m_tester.reset();
    {
        LockGuard<Mutex> guard(m_urlMutex);
        m_connection = winner;
    }
    if (!winner) {
        Logger::output(LogLevel::Error, "",
            "Cache: The connection test failed, so we're marking the stream as errored.");
        return Probe::Lost;
    }
    Logger::output(LogLevel::Info, "",
        "Cache: Kicking off recovered network session (%s) at offset %zu (network ahead: %d).", winner->uri,
        size_t(resumeOffset), int(networkAhead));
    restartAt(resumeOffset);
    return Probe::Restored;
}
