#include "network/NetworkRequest.h"

#include "core/Logger.h"
#include "core/Mutex.h"
#include "core/PlayerInfo.h"
#include "core/RingBuffer.h"
#include "core/Utils.h"
#include "network/ConnectionTester.h"
#include "network/NetworkConnection.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <thread>

std::atomic<int> NetworkRequest::networkType {-1};
std::atomic<bool> NetworkRequest::initialized {false};

namespace {

constexpr const char* kUserAgent = "TAVRIN/2.1";
// Pieces of 64 KiB from libcurl: few callbacks per byte, and each piece
// still fits the processor caches on its way through the ring (256 KiB
// pieces came out a third slower over the loopback).
constexpr long kReceiveBufferSize = 65536;
constexpr long kMinReceiveBufferSize = 1024; // libcurl's own minimum
// Without growing, a paused transfer resumes only once this much is free.
constexpr size_t kResumeFreeSpace = 16384;
// A growing buffer holds a whole answer in memory; an endless body must not
// take the process down with it.
constexpr size_t kMaxGrownBuffer = 512u * 1024u * 1024u;

Mutex g_mutex;
std::string g_certPath GUARDED_BY(g_mutex);
NetworkRequest::Timings g_timings GUARDED_BY(g_mutex);

void GlobalInit()
{
    // Transfers run with signals off, so a peer that hangs up on a TLS write
    // must not raise SIGPIPE: the logger makes the process ignore it.
    Logger::Get();
    if (!NetworkRequest::initialized && CurlGlobal::Ensure())
        NetworkRequest::initialized = true;
}

bool StartsWithNoCase(const char* data, size_t n, const char* prefix)
{
    size_t length = std::strlen(prefix);
    if (n < length)
        return false;
    for (size_t i = 0; i < length; ++i) {
        if (std::tolower(static_cast<unsigned char>(data[i])) != prefix[i])
            return false;
    }
    return true;
}

// A header value as it may go back to the server in an If-Range: printable
// text of a bounded length, so that nothing a server sends can add lines to
// a request.
std::string ValidatorValue(const char* data, size_t n, size_t nameLength)
{
    constexpr size_t kMaxValidator = 512;
    std::string value(data + nameLength, n - nameLength);
    value.erase(0, value.find_first_not_of(" \t"));
    value.erase(value.find_last_not_of(" \t\r\n") + 1);
    if (value.size() > kMaxValidator)
        return "";
    for (unsigned char c : value) {
        if (c < 0x20 || c > 0x7e)
            return "";
    }
    return value;
}

bool IsHttpUrl(const std::string& url)
{
    return StartsWithNoCase(url.data(), url.size(), "http://")
        || StartsWithNoCase(url.data(), url.size(), "https://");
}

} // namespace

void NetworkRequest::SetTimings(const Timings& timings)
{
    LockGuard<Mutex> lock(g_mutex);
    g_timings = timings;
}

NetworkRequest::Timings NetworkRequest::GetTimings()
{
    LockGuard<Mutex> lock(g_mutex);
    return g_timings;
}

void NetworkRequest::SetCertPath(const std::string& path)
{
    LockGuard<Mutex> lock(g_mutex);
    g_certPath = path;
}

std::string NetworkRequest::CertPath()
{
    LockGuard<Mutex> lock(g_mutex);
    return g_certPath;
}

NetworkRequest::NetworkRequest(const std::shared_ptr<NetworkConnection>& connection, const std::string& url,
    uint64_t rangeStart, size_t bufferSize, const Headers& headers, bool growBuffer, const std::string& verb,
    const std::string& data)
    : url(url)
    , rangeStart(rangeStart)
    , buffer(std::make_shared<RingBuffer>(std::max<size_t>(bufferSize, 1), 0))
    , m_verb(verb)
    , m_data(data)
    , m_growBuffer(growBuffer)
{
    GlobalInit();
    m_multi = CurlMulti::Create();
    if (!m_multi.valid()) {
        Logger::output(LogLevel::Error, "", "Cache: Error creating a transfer for %s", url);
        httpCode = -100;
        m_finished = true;
        return;
    }
    create(connection, headers);
}

NetworkRequest::~NetworkRequest()
{
    if (m_attached)
        curl_multi_remove_handle(m_multi.get(), m_easy.get());
    m_easy.reset(); // with it the resolve list
    m_multi.reset();
    m_headerList.reset();
}

void NetworkRequest::create(const std::shared_ptr<NetworkConnection>& connection, const Headers& headers)
{
    buffer->clear(rangeStart);
    if (m_attached) {
        curl_multi_remove_handle(m_multi.get(), m_easy.get());
        m_attached = false;
    }
    m_easy.reset();
    m_headerList.reset();
    CurlSetup::Options options = TransferOptions(url);
    if (!m_growBuffer) {
        // Never pieces larger than the ring can take.
        const long ring = static_cast<long>(std::min<size_t>(buffer->maxDataSize(), kReceiveBufferSize));
        options.receiveBufferSize = std::max(ring, kMinReceiveBufferSize);
    }
    m_easy = CreateHandle(connection, options, m_verb, headers, m_headerList, rangeStart, m_data);
    if (!m_easy) {
        Logger::output(LogLevel::Error, "", "Cache: Error creating a transfer for %s", url);
        httpCode = -static_cast<int>(CURLE_FAILED_INIT);
        m_finished = true;
        return;
    }
    CurlSetup::SetReceiver(m_easy, this);
    if (curl_multi_add_handle(m_multi.get(), m_easy.get()) != CURLM_OK) {
        Logger::output(LogLevel::Error, "", "Cache: Error doing multi perform (%d)", -1);
        httpCode = -100;
        m_finished = true;
        return;
    }
    m_attached = true;
}

CurlSetup::Options NetworkRequest::TransferOptions(const std::string& url)
{
    const Timings timings = GetTimings();
    CurlSetup::Options options;
    options.url = url;
    options.userAgent = kUserAgent;
    options.certPath = CertPath();
    options.connectTimeoutMs = timings.connectTimeoutSeconds * 1000;
    options.lowSpeedTimeSeconds = timings.lowSpeedTimeSeconds;
    options.failOnError = true;
    options.receiveBufferSize = kReceiveBufferSize;
    options.decodeContent = true;
    return options;
}

CurlEasy NetworkRequest::CreateHandle(const std::shared_ptr<NetworkConnection>& connection,
    const CurlSetup::Options& options, const std::string& verb, const Headers& headers, CurlSlist& headerList,
    uint64_t rangeStart, const std::string& data)
{
    GlobalInit();
    CurlEasy handle = CurlEasy::Create();
    if (!handle)
        return handle;

    // A fetch of the host sends its body with every verb that can carry one.
    if (verb == "POST") {
        handle.setOption(CURLOPT_POST, 1L);
        handle.setOption(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(data.size()));
        handle.setOption(CURLOPT_COPYPOSTFIELDS, data.c_str());
    } else if (verb == "HEAD") {
        handle.setOption(CURLOPT_NOBODY, 1L);
    } else if (verb != "GET" && !verb.empty()) {
        handle.setOption(CURLOPT_CUSTOMREQUEST, verb.c_str());
        if (!data.empty()) {
            handle.setOption(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(data.size()));
            handle.setOption(CURLOPT_COPYPOSTFIELDS, data.c_str());
        }
    }
    CurlSetup::Apply(handle, options);
    AddDnsEntry(handle, connection);

    Headers lines = headers;
    if (rangeStart != 0) {
        const std::string range = std::to_string(rangeStart) + "-";
        handle.setOption(CURLOPT_RANGE, range.c_str()); // libcurl copies it
        lines.emplace_back("X-Zuno-Indeterminate-Ranges", "1");
    }
    for (const auto& [name, value] : lines)
        headerList.append((name + ": " + value).c_str());
    if (!headerList.empty())
        handle.setOption(CURLOPT_HTTPHEADER, headerList.get());
    return handle;
}

void NetworkRequest::AddDnsEntry(CurlEasy& handle, const std::shared_ptr<NetworkConnection>& connection)
{
    if (!connection || connection->host().empty() || connection->address().empty() || connection->port() <= 0)
        return;
    std::string address = connection->address();
    // Through the system resolver, so that a NAT64 network hands back its
    // synthesised IPv6 address; elsewhere the address comes back unchanged.
    addrinfo* results = nullptr;
    if (getaddrinfo(address.c_str(), nullptr, nullptr, &results) == 0 && results) {
        char numeric[NI_MAXHOST];
        if (getnameinfo(
                results->ai_addr, results->ai_addrlen, numeric, sizeof(numeric), nullptr, 0, NI_NUMERICHOST)
            == 0)
            address = numeric;
        freeaddrinfo(results);
    }
    if (address.find(':') != std::string::npos)
        address = "[" + address + "]";
    CurlSlist list;
    if (!list.append((connection->host() + ":" + std::to_string(connection->port()) + ":" + address).c_str()))
        return;
    handle.setOption(CURLOPT_RESOLVE, handle.adoptList(std::move(list)));
}

void NetworkRequest::onCallbackFailure(CurlSetup::Callback which, const char* what)
{
    if (which == CurlSetup::Callback::Data)
        Logger::output(LogLevel::Error, "", "Cache: Could not store response data (%s).", what);
    else
        Logger::output(LogLevel::Error, "", "Cache: Could not read a response header (%s).", what);
}

void NetworkRequest::onHeader(const char* data, size_t n)
{
    // Each answer (an interim 1xx one too) starts with its status line.
    if (StartsWithNoCase(data, n, "http/")) {
        m_etag.clear();
        m_lastModified.clear();
    } else if (StartsWithNoCase(data, n, "etag:")) {
        m_etag = ValidatorValue(data, n, 5);
    } else if (StartsWithNoCase(data, n, "last-modified:")) {
        m_lastModified = ValidatorValue(data, n, 14);
    }
    if (httpCode == 0) {
        long code = 0;
        // 1xx interim answers (100 Continue) are not the status of the transfer.
        if (curl_easy_getinfo(m_easy.get(), CURLINFO_RESPONSE_CODE, &code) == CURLE_OK && code >= 200) {
            if (verbose)
                Logger::output(
                    LogLevel::Info, "", "Cache: HTTP response code was %d.", static_cast<int>(code));
            httpCode = static_cast<int>(code);
        }
    }
    // The announced size of an encoded body is not the size of what we store.
    if (StartsWithNoCase(data, n, "content-encoding:")) {
        std::string value(data + 17, n - 17);
        value.erase(0, value.find_first_not_of(" \t"));
        value.erase(value.find_last_not_of(" \t\r\n") + 1);
        if (!value.empty() && value != "identity") {
            m_encodedBody = true;
            contentLength = 0;
        }
    }
    if (StartsWithNoCase(data, n, "content-range:"))
        parseContentRange(std::string(data + 14, n - 14));
    const int status = httpCode;
    if ((status >= 300 && status < 400) || m_encodedBody || m_bodyStarted)
        return;
    if (m_announcedLength == 0) {
        curl_off_t length = -1;
        if (curl_easy_getinfo(m_easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK
            && length > 0) {
            if (verbose)
                Logger::output(LogLevel::Info, "", "Cache: HTTP response total size was %d.",
                    static_cast<int64_t>(length));
            m_announcedLength = static_cast<uint64_t>(length);
        }
    }
    // The blank line that ends the headers: only now are the status, the
    // Content-Range and the Content-Length all known, so the size of what this
    // answer stores is published in one step, never as the raw announced size.
    if (status >= 200 && (n == 0 || data[0] == '\r' || data[0] == '\n'))
        publishContentLength();
}

void NetworkRequest::parseContentRange(std::string value)
{
    // "bytes first-last/total", the total a number or "*".
    value.erase(0, value.find_first_not_of(" \t"));
    value.erase(value.find_last_not_of(" \t\r\n") + 1);
    m_range = ContentRange {};
    unsigned long long first = 0, last = 0, total = 0;
    int used = 0;
    if (std::sscanf(value.c_str(), "bytes %llu-%llu/%n", &first, &last, &used) != 2 || used <= 0)
        return;
    const std::string rest = value.substr(static_cast<size_t>(used));
    if (rest == "*") {
        m_range.total = -1;
    } else {
        int end = 0;
        if (std::sscanf(rest.c_str(), "%llu%n", &total, &end) != 1 || static_cast<size_t>(end) != rest.size())
            return;
        m_range.total = static_cast<int64_t>(total);
    }
    if (first > last || first > uint64_t(INT64_MAX) || last > uint64_t(INT64_MAX))
        return;
    m_range.first = static_cast<int64_t>(first);
    m_range.last = static_cast<int64_t>(last);
    m_range.valid = true;
}

bool NetworkRequest::partialAnswerUsable()
{
    // A 206 tells where its bytes lie only through a Content-Range; one that
    // is missing, contradicts the Content-Length, does not hold the offset
    // asked for or does not run to the end of the part (what an open-ended
    // range asks for) places nothing, so the answer is refused.
    const char* problem = nullptr;
    if (!m_range.valid)
        problem = "no usable Content-Range";
    else if (uint64_t(m_range.first) > rangeStart || uint64_t(m_range.last) < rangeStart)
        problem = "a Content-Range without the offset asked for";
    else if (m_range.total >= 0 && m_range.last + 1 != m_range.total)
        problem = "a Content-Range that ends before the part";
    else if (!m_encodedBody && m_announcedLength != 0
        && m_announcedLength != uint64_t(m_range.last - m_range.first + 1))
        problem = "a Content-Range that contradicts its Content-Length";
    if (!problem)
        return true;
    Logger::output(LogLevel::Error, "", "Cache: The server answered a resume at %zu with %s for %s.",
        rangeStart, problem, url);
    return false;
}

uint64_t NetworkRequest::bodyStartOffset() const
{
    // Byte 0 for any answer to a ranged request but 206, else the first byte
    // its Content-Range names.
    if (httpCode != 206)
        return 0;
    return m_range.valid ? static_cast<uint64_t>(m_range.first) : rangeStart;
}

void NetworkRequest::publishContentLength()
{
    if (m_lengthPublished)
        return;
    m_lengthPublished = true;
    if (httpCode == 206 && !partialAnswerUsable()) {
        m_rejected = true;
        contentLength = 0;
        return;
    }
    const uint64_t first = bodyStartOffset();
    const uint64_t skip = first < rangeStart ? rangeStart - first : 0;
    if (m_encodedBody || m_announcedLength == 0)
        contentLength = 0;
    else
        contentLength = m_announcedLength > skip ? m_announcedLength - skip : 0;
}

std::string NetworkRequest::validator() const
{
    // A weak ETag may not be used in an If-Range; the date may.
    if (!m_etag.empty() && m_etag.rfind("W/", 0) != 0)
        return m_etag;
    return m_lastModified;
}

uint64_t NetworkRequest::totalLength() const
{
    if (!m_lengthPublished || m_rejected)
        return 0;
    if (httpCode == 206)
        return m_range.total > 0 ? static_cast<uint64_t>(m_range.total) : 0;
    const uint64_t length = contentLength;
    return length != 0 ? length + rangeStart : 0;
}

size_t NetworkRequest::onData(const char* data, size_t n)
{
    m_stepDelivered = true;
    if (!m_bodyStarted) {
        m_bodyStarted = true;
        publishContentLength();
        if (m_rejected)
            return 0;
        const uint64_t first = bodyStartOffset();
        if (first < rangeStart) {
            // Drop what lies before the offset, and count the size from the offset on.
            const uint64_t skip = rangeStart - first;
            Logger::output(LogLevel::Info, "",
                "Cache: We're gonna have to toss %zu bytes, because this server can walk but it can't seek.",
                skip);
            m_discardArmed = true;
            bytesToDiscard = skip;
        }
        if (contentLength == 0 && !unknownLength) {
            Logger::output(LogLevel::Info, "", "Cache: HTTP response did not have a size.");
            unknownLength = true;
        }
    }

    const size_t dropped = m_discardArmed ? static_cast<size_t>(std::min<uint64_t>(bytesToDiscard, n)) : 0;
    const size_t remaining = n - dropped;
    if (remaining > buffer->freeSize()) {
        if (m_growBuffer || remaining > buffer->maxDataSize()) {
            // Growing, or a chunk that could never fit the ring: make room
            // instead of failing the transfer.
            const size_t needed = buffer->dataSize() + remaining;
            if (needed > kMaxGrownBuffer) {
                Logger::output(LogLevel::Error, "",
                    "Cache: Response to %s is too large to buffer (%zu bytes).", url, needed);
                return 0;
            }
            const size_t capacity = std::min(std::max(buffer->maxDataSize() * 2, needed), kMaxGrownBuffer);
            buffer->resize(capacity);
            Logger::output(LogLevel::Debug, "", "Cache: Resizing data buffer, now %d bytes (%d free).",
                capacity, buffer->freeSize());
        } else {
            // Delivered again after the next resume; nothing is consumed now.
            m_neededRoom = remaining;
            return CURL_WRITEFUNC_PAUSE;
        }
    }
    bytesToDiscard -= dropped;
    const size_t written = std::min(remaining, buffer->freeSize());
    buffer->write(data + dropped, written);
    if (dropped > 0) {
        Logger::output(LogLevel::Info, "",
            "Cache: Discarded %zu bytes, %zu left to discard, returning %zu of requested %zu.", dropped,
            bytesToDiscard, written + dropped, n);
    }
    return written + dropped;
}

size_t NetworkRequest::roomToResume()
{
    // The piece that was refused must fit, and at least the resume size.
    return std::min(buffer->maxDataSize(), std::max(kResumeFreeSpace, m_neededRoom));
}

bool NetworkRequest::hasRoom()
{
    return m_growBuffer || buffer->freeSize() >= roomToResume();
}

bool NetworkRequest::process()
{
    if (m_finished)
        return false;
    if (!hasRoom()) {
        // Paused until the owner reads: wait (bounded) for a consumer on
        // another thread to make room, instead of coming straight back.
        const Timings timings = GetTimings();
        if (!buffer->waitForSpace(roomToResume(), timings.waitMs) || m_woken.exchange(false))
            return true;
    }
    const int speed = maxRecvSpeed;
    if (speed >= 0 && speed != m_appliedRecvSpeed) {
        m_easy.setOption(CURLOPT_MAX_RECV_SPEED_LARGE, static_cast<curl_off_t>(speed));
        m_appliedRecvSpeed = speed;
    }
    // The data callback paused the transfer when the ring was full.
    if (m_neededRoom != 0) {
        m_neededRoom = 0;
        curl_easy_pause(m_easy.get(), CURLPAUSE_CONT);
    }

    int running = 0;
    m_stepDelivered = false;
    CURLMcode code = curl_multi_perform(m_multi.get(), &running);
    if (code == CURLM_CALL_MULTI_PERFORM)
        return true;
    if (code != CURLM_OK) {
        Logger::output(LogLevel::Error, "", "Cache: Error doing multi perform (%d)", static_cast<int>(code));
        httpCode = -100;
        m_finished = true;
        return false;
    }

    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(m_multi.get(), &queued)) {
        if (message->msg != CURLMSG_DONE)
            continue;
        m_finished = true;
        const CURLcode result = message->data.result;
        if (result == CURLE_HTTP_RETURNED_ERROR) {
            long status = 0;
            curl_easy_getinfo(m_easy.get(), CURLINFO_RESPONSE_CODE, &status);
            httpCode = static_cast<int>(status);
        } else if (result != CURLE_OK) {
            httpCode = -static_cast<int>(result);
        }
    }
    if (m_finished)
        return false;

    // Paused for room during this step: the network is not what to wait
    // for, the owner's next step waits for room instead.
    if (m_neededRoom != 0)
        return true;
    // Bytes came in: the owner takes them before the next step looks at the
    // socket again, by which time more have arrived. Waiting here instead
    // would sleep on every piece of a fast transfer, and each sleep costs the
    // sender a wake-up; a step that finds nothing still waits below.
    if (m_stepDelivered) {
        idlePolls = 0;
        return true;
    }

    const Timings timings = GetTimings();
    int ready = 0;
    // Polls rather than waits, so an idle step really waits (also with no
    // socket to wait on), and wakeup() ends it early.
    if (curl_multi_poll(m_multi.get(), nullptr, 0, timings.waitMs, &ready) == CURLM_OK) {
        if (m_woken.exchange(false)) {
            // Woken on purpose: the owner wants control back now.
        } else if (ready == 0) {
            if (++idlePolls >= 2)
                curl_multi_poll(m_multi.get(), nullptr, 0, timings.idleSleepMs, nullptr);
        } else {
            idlePolls = 0;
        }
    }
    return true;
}

void NetworkRequest::wakeup()
{
    m_woken = true;
    buffer->wakeWaiters();
    m_multi.wakeup();
}

bool NetworkRequest::fetchData(std::string& body)
{
    body.clear();
    auto drain = [&] {
        const size_t available = buffer->dataSize();
        if (available == 0)
            return;
        const size_t start = body.size();
        body.resize(start + available);
        if (!buffer->read(body.data() + start, available))
            body.resize(start);
    };
    // Draining while pumping keeps a ring that does not grow from stalling the transfer.
    while (process())
        drain();
    drain();
    const int status = httpCode;
    if (status >= 200 && status <= 299)
        return true;
    Logger::output(LogLevel::Error, "", "Network: Failed request for %s with response code %d and %d bytes.",
        url, status, body.size());
    return false;
}

bool NetworkRequest::redirected() const
{
    const int status = httpCode;
    return status >= 300 && status <= 399;
}

std::string NetworkRequest::redirectUrl() const
{
    char* target = nullptr;
    if (!m_easy || curl_easy_getinfo(m_easy.get(), CURLINFO_REDIRECT_URL, &target) != CURLE_OK || !target)
        return "";
    std::string location(target);
    if (!IsHttpUrl(location)) {
        Logger::output(
            LogLevel::Warning, "", "Cache: Ignoring a redirect to a URL that is not http or https.");
        return "";
    }
    return location;
}

uint64_t NetworkRequest::transferSpeed() const
{
    curl_off_t speed = 0;
    if (!m_easy || curl_easy_getinfo(m_easy.get(), CURLINFO_SPEED_DOWNLOAD_T, &speed) != CURLE_OK
        || speed < 0)
        return 0;
    return static_cast<uint64_t>(speed);
}

void NetworkRequest::setTransferSpeedLimit(int mbps)
{
    const int64_t bytes = static_cast<int64_t>(mbps) * 1000 / 8 * 1000;
    maxRecvSpeed = static_cast<int>(std::clamp<int64_t>(bytes, INT_MIN, INT_MAX));
}

std::string NetworkRequest::BuildUrl(
    const std::shared_ptr<NetworkConnection>& connection, const std::string& path)
{
    return connection ? connection->uri + path : path;
}

std::string NetworkRequest::Fetch(const std::shared_ptr<PlayerInfo>& playerInfo, const std::string& token,
    const std::vector<std::shared_ptr<NetworkConnection>>& connections, const std::string& path,
    bool acceptJson)
{
    if (connections.empty())
        return "";
    Headers headers;
    if (acceptJson)
        headers.emplace_back("Accept", "application/json");
    std::map<std::string, std::string> args;
    if (playerInfo)
        playerInfo->setHeaders(args);
    if (!token.empty())
        args["X-Zuno-Token"] = token;
    const std::string pathWithArgs = Utils::AddArgsToUrl(path, args);

    std::string body;
    bool ok;
    {
        NetworkRequest request(
            connections.front(), BuildUrl(connections.front(), pathWithArgs), 0, 65536, headers, true);
        ok = request.fetchData(body);
    }
    if (!ok && connections.size() > 1) {
        auto tester = std::make_shared<ConnectionTester>(connections, pathWithArgs);
        tester->run();
        std::shared_ptr<NetworkConnection> connection = tester->waitForCompletion();
        if (connection) {
            const std::string retryUrl = BuildUrl(connection, pathWithArgs);
            NetworkRequest request(connection, retryUrl, 0, 65536, headers, true);
            if (!request.fetchData(body)) {
                Logger::output(LogLevel::Error, "",
                    "Network: Failed request for %s after connection test (%d connections), giving up.",
                    retryUrl, connections.size());
            }
        }
    }
    return body;
}

bool NetworkRequest::Fetch(const std::string& uri, const std::string& path, const std::string& verb,
    const Headers& headers, const std::string& data, std::string& body, int& code)
{
    auto connection = std::make_shared<NetworkConnection>(uri, false, false);
    NetworkRequest request(connection, uri + path, 0, 262144, headers, true, verb, data);
    request.verbose = false;
    const bool ok = request.fetchData(body);
    code = request.httpCode;
    return ok;
}
