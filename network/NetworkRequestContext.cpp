/*
 * Carries one HTTP fetch from its creation to its completion callback. The constructor builds a
 * libcurl handle and names the context as its receiver, so header lines and body bytes come back
 * here. The body then goes one of three ways: into a growing memory buffer, into a temporary file,
 * or through an event parser that reports messages as they arrive. For a transfer that ended by
 * itself, setCompletionCode() or setMultiFailure() records the outcome before complete() settles
 * the download file and makes the report. Output file, event mode and callbacks have to be set
 * before the transfer starts, since nothing here takes a lock.
 */
#include "network/NetworkRequestContext.h"

#include "core/FileUtils.h"
#include "core/Logger.h"
#include "core/RingBuffer.h"
#include "core/ThreadUtils.h"
#include "network/NetworkConnection.h"
#include "network/NetworkRequestManager.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <string_view>

namespace {

constexpr const char* kQuietUrl = "/player/timeline/poll"; // polled all the time: not logged
constexpr long kReceiveBufferSize = 32768;
constexpr size_t kInitialBodySize = 16384;
// An announced length only sizes the first buffer up to here; the buffer grows
// with what really arrives, so a false announcement costs nothing.
constexpr size_t kMaxAnnouncedBodySize = 8u * 1024u * 1024u;
// What a body kept in memory may reach before the transfer is failed instead
// of the process running out of memory.
constexpr size_t kMaxBodySize = 512u * 1024u * 1024u;
constexpr auto kProgressInterval = std::chrono::milliseconds(250);
constexpr long kMaxRedirects = 30;

bool Quiet(const std::string& url)
{
    // Matches the text anywhere in the URL, so a host in front of it or a query behind it makes no
    // difference.
    return url.find(kQuietUrl) != std::string::npos;
}

std::string_view TrimHeaderValue(std::string_view value)
{
    // Only the view shrinks and nothing is copied, so the result is valid no longer than the
    // caller's buffer. A value made of blanks alone ends up empty.
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
    while (!value.empty()
        && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' || value.back() == '\t'))
        value.remove_suffix(1);
    return value;
}

} // namespace

void NetworkRequestContext::FileCloser::operator()(FILE* file) const
{
    std::fclose(file);
}

NetworkRequestContext::NetworkRequestContext(int id, const std::string& verb, const std::string& url,
    const Headers& headers, uint64_t offset, const std::string& data, int timeoutMs,
    const std::string& dataFile)
    : id(id)
    , verb(verb)
    , url(url)
    , m_start(std::chrono::steady_clock::now())
{
    if (!Quiet(url)) {
        Logger::output(LogLevel::Debug, "", "Networking: Create request %d: (%s %s) network type %d.", id,
            verb, url, NetworkRequest::networkType.load());
    }

    // A readable file with content replaces data. An empty or unreadable one leaves data as the
    // body, and the unreadable one is logged without stopping the request.
    std::string body = data;
    if (!dataFile.empty()) {
        std::string content;
        if (FileUtils::ReadWholeFile(dataFile, content)) {
            if (!content.empty()) {
                body = std::move(content);
                Logger::output(LogLevel::Debug, "",
                    "Networking: Sending %d bytes of data we read from file '%s'.", body.size(), dataFile);
            }
        } else {
            Logger::output(LogLevel::Error, "", "Networking: Unable to read data file '%s'.", dataFile);
        }
    }

    // Made from the URL so that relay host names in host fetches are pinned too.
    auto connection = std::make_shared<NetworkConnection>(url, false, false);
    CurlSetup::Options options = NetworkRequest::TransferOptions(url);
    options.receiveBufferSize = kReceiveBufferSize;
    // The time-out is given in milliseconds; 0 keeps libcurl's default.
    options.connectTimeoutMs = std::max(timeoutMs, 0);
    // A redirect loop must end instead of keeping the request busy for ever.
    options.followRedirects = kMaxRedirects;
    // Error answers reach the host with their bodies.
    options.failOnError = false;
    // libcurl uses a header list in place instead of copying it, so the list has to be a member
    // that lives as long as the handle.
    m_easy = NetworkRequest::CreateHandle(connection, options, verb, headers, m_headerList, offset, body);
    // The context can still be queued without a handle: the manager notices and records
    // CURLE_FAILED_INIT, which the host receives as -2 unless the download file failed too.
    if (!m_easy) {
        Logger::output(LogLevel::Error, "", "Networking: Unable to create a transfer for request %d.", id);
        return;
    }
    // The handle now refers to this very object, so the context must neither move nor die while
    // the transfer runs. Copying is deleted, and the manager holds a shared pointer meanwhile.
    CurlSetup::SetReceiver(m_easy, this);
    m_easy.setOption(CURLOPT_PRIVATE, this);
}

NetworkRequestContext::~NetworkRequestContext()
{
    // A request dropped without completing (never queued, or still running at
    // exit) leaves no partial download behind.
    if (m_outputFile) {
        // Close before removing: some systems, Windows among them, can refuse to delete a file
        // that is still open.
        m_outputFile.reset();
        FileUtils::Remove(m_temporaryPath);
    }
}

bool NetworkRequestContext::setOutputFile(const std::string& path)
{
    if (path.empty())
        return false;
    // Set before anything can fail, because a non-empty path is what marks this request as a
    // download. If the open below fails, onData() still must not collect the body in memory.
    m_outputPath = path;
    // The id keeps two fetches into the same path from writing one temporary file. Request 7 for
    // "a/b.bin" writes "a/b.bin-downloading-7".
    m_temporaryPath = path + "-downloading-" + std::to_string(id);
    // A bare file name has an empty parent path, and then there is no folder to create.
    const std::string folder = std::filesystem::path(path).parent_path().string();
    bool haveFolder = true;
    if (!folder.empty() && !FileUtils::CreateDirectories(folder)) {
        Logger::output(LogLevel::Error, "", "Networking: Unable to create directory %s", folder);
        haveFolder = false;
    }
    if (haveFolder)
        m_outputFile.reset(FileUtils::SafeOpen(m_temporaryPath, "wb"));
    if (!m_outputFile) {
        Logger::output(LogLevel::Error, "", "Networking: Unable to create output file %s", m_temporaryPath);
        // Nothing can be stored: the completion must not look like a download.
        m_writeError = true;
        return false;
    }
    return true;
}

void NetworkRequestContext::setProgressCallbacks(bool on)
{
    m_progress = on;
}

void NetworkRequestContext::setEventSourceCallbacks(bool on)
{
    m_eventSource = on;
    if (!m_easy)
        return;
    // A low-speed time of 0 turns libcurl's check off. Switching event mode off again brings back
    // the configured time.
    CurlSetup::SetLowSpeedAbort(m_easy, on ? 0L : NetworkRequest::GetTimings().lowSpeedTimeSeconds);
}

void NetworkRequestContext::setEventCallbacks(NetworkProgressCallback progress,
    NetworkCompletionCallback completion, NetworkEventSourceCallback eventSource, void* userData)
{
    m_progressCallback = progress;
    m_completionCallback = completion;
    m_eventSourceCallback = eventSource;
    m_userData = userData;
}

void NetworkRequestContext::onCallbackFailure(CurlSetup::Callback which, const char* what)
{
    if (which == CurlSetup::Callback::Data)
        Logger::output(LogLevel::Error, "", "Networking: Could not take response data (%s).", what);
    else
        Logger::output(LogLevel::Error, "", "Networking: Could not read a response header (%s).", what);
}

void NetworkRequestContext::onHeader(const char* data, size_t n)
{
    ThreadUtils::AssertCurrentThreadIs(NetworkRequestManager::kThreadName);
    // The value taken here is provisional: setCompletionCode() replaces it when the transfer ends,
    // while a cancelled request keeps it.
    if (m_headerLines == 0) {
        long status = 0;
        if (curl_easy_getinfo(m_easy.get(), CURLINFO_RESPONSE_CODE, &status) == CURLE_OK)
            m_httpCode = static_cast<int>(status);
    } else {
        const std::string_view line(data, n);
        const size_t colon = line.find(':');
        // The blank line that ends the headers has no colon and is skipped, as is a plain status
        // line after a redirect. Splitting at the first colon keeps later ones in the value:
        // "Host: a:80" gives "host" and "a:80".
        if (colon != std::string_view::npos) {
            std::string name(line.substr(0, colon));
            // tolower() is undefined for negative values, which a plain char above 127 can be,
            // hence the cast to unsigned char.
            for (char& c : name)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            m_responseHeaders[name] = std::string(TrimHeaderValue(line.substr(colon + 1)));
        }
    }

    curl_off_t length = -1;
    // libcurl gives -1 while the length is unknown. Comparing with the stored value lets the later
    // response of a redirect chain replace the length, while repeated header lines change nothing.
    if (curl_easy_getinfo(m_easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK
        && length >= 1 && static_cast<uint64_t>(length) != m_contentLength) {
        // An announced 20 MiB body starts with an 8 MiB buffer, a 1000-byte one with exactly 1000
        // bytes. A download never gets a buffer.
        if (m_outputPath.empty() && !m_body) {
            m_body = std::make_shared<RingBuffer>(static_cast<size_t>(
                std::min<uint64_t>(static_cast<uint64_t>(length), kMaxAnnouncedBodySize)));
        }
        m_contentLength = static_cast<uint64_t>(length);
    }
    ++m_headerLines;
}

size_t NetworkRequestContext::onData(const char* data, size_t n)
{
    ThreadUtils::AssertCurrentThreadIs(NetworkRequestManager::kThreadName);
    if (m_eventSource) {
        if (!onEventText(data, n))
            return 0;
    } else if (m_outputPath.empty()) {
        if (!m_body)
            m_body = std::make_shared<RingBuffer>(kInitialBodySize);
        // Growing at least twofold keeps the number of copies low for long bodies. With a capacity
        // of 16384, 16000 bytes held and 1000 arriving, needed is 17000 and the largest of 32768,
        // 18384 and 17000 is taken. The outer limit cannot cut below needed, which was checked
        // just above.
        if (m_body->freeSize() < n) {
            const size_t needed = m_body->dataSize() + n;
            if (needed > kMaxBodySize) {
                Logger::output(LogLevel::Error, "",
                    "Networking: Response to request %d is too large to keep in memory (%zu bytes).", id,
                    needed);
                // Accepting fewer bytes than were offered is how a libcurl write callback makes
                // its transfer fail.
                return 0;
            }
            const size_t capacity = m_body->maxDataSize();
            m_body->resize(std::min(std::max({capacity * 2, capacity + 2 * n, needed}), kMaxBodySize));
        }
        m_body->write(data, n);
    } else if (m_outputFile) {
        // Reached only with an open file. After a failed setOutputFile() the bytes match no branch
        // and are dropped, and finishDownload() later sets their count to 0.
        if (std::fwrite(data, 1, n, m_outputFile.get()) != n)
            m_writeError = true; // the transfer goes on; the completion reports it
    }

    if (m_progress && m_progressCallback) {
        const auto now = std::chrono::steady_clock::now();
        // The default time point means nothing was reported yet, so the first chunk reports at
        // once. Chunks 100 and 200 ms later stay silent, and one at 260 ms reports again.
        if (m_lastProgress == std::chrono::steady_clock::time_point {}
            || now - m_lastProgress >= kProgressInterval) {
            m_lastProgress = now;
            m_progressCallback(m_userData, id, m_bytesReceived, m_contentLength);
        }
    }
    m_bytesReceived += n;
    return n;
}

bool NetworkRequestContext::onEventText(const char* data, size_t n)
{
    // Stays 0 if libcurl has no status to give, and the text is then parsed as events.
    long status = 0;
    curl_easy_getinfo(m_easy.get(), CURLINFO_RESPONSE_CODE, &status);
    bool withinLimit = true;
    if (status >= 400) {
        // An error answer is no event stream: it is kept whole for the completion.
        m_eventErrorBody.append(data, n);
        // The error body obeys the same limit as an unfinished message, so neither can grow
        // without end.
        withinLimit = m_eventErrorBody.size() <= EventStreamParser::kMaxBufferSize;
    } else {
        withinLimit = m_events.feed(data, n, [this](const std::string& event, const std::string& message) {
            if (m_eventSourceCallback)
                m_eventSourceCallback(m_userData, id, event, message);
        });
    }
    if (!withinLimit) {
        Logger::output(LogLevel::Error, "",
            "Networking: Event stream of request %d sent %zu bytes without the end of a message.", id,
            std::max(m_events.buffer().size(), m_eventErrorBody.size()));
        return false;
    }
    return true;
}

void NetworkRequestContext::setCompletionCode(CURLcode result)
{
    long status = 0;
    if (m_easy)
        curl_easy_getinfo(m_easy.get(), CURLINFO_RESPONSE_CODE, &status);
    m_httpCode = static_cast<int>(status);
    // A failed transfer may already have a status: a time-out in the middle of a 200 answer must
    // give -28, not 200. CURLE_OK without any status gives 0.
    if (result != CURLE_OK || status == 0) {
        m_httpCode = -static_cast<int>(result);
        m_errorText = curl_easy_strerror(result);
    }
}

void NetworkRequestContext::setMultiFailure(CURLMcode code)
{
    m_httpCode = kMultiFailure;
    m_errorText = curl_multi_strerror(code);
}

void NetworkRequestContext::finishDownload(bool cancelled)
{
    // release() gives up ownership first, so the deleter cannot close the file a second time, and
    // the result of fclose() can be checked. The destructor then finds no file left to discard.
    if (m_outputFile) {
        // Buffered bytes reach the disk here; a failure now is a failed write too.
        if (std::fclose(m_outputFile.release()) != 0)
            m_writeError = true;
        // The cancelled test is needed besides the code, because a transfer cancelled halfway can
        // already hold 200 from its status line and its partial file must not take the final name.
        if (!m_writeError && m_httpCode >= 200 && m_httpCode <= 299 && !cancelled) {
            if (FileUtils::Move(m_temporaryPath, m_outputPath))
                return;
            m_writeError = true;
            Logger::output(LogLevel::Error, "", "Networking: Could not move file from %s to %s",
                m_temporaryPath, m_outputPath);
        }
        // Anything but a stored 2xx answer ends here, a 404 page included, and the byte count goes
        // back to 0 because no file remains.
        FileUtils::Remove(m_temporaryPath);
        m_bytesReceived = 0;
    } else if (!m_outputPath.empty()) {
        m_bytesReceived = 0; // the file was never made: nothing was stored
    }
}

void NetworkRequestContext::complete(bool cancelled)
{
    if (m_completed)
        return;
    // Set before the callback runs, so a second call made from inside it returns at once.
    m_completed = true;
    // Comes before the callback test, so the file is settled even when nobody listens, and before
    // the code is chosen, since closing or moving can still set m_writeError.
    finishDownload(cancelled);
    if (!m_completionCallback)
        return;

    int code = m_httpCode;
    if (m_writeError)
        code = kWriteFailure;
    else if (cancelled)
        code = kCancelled;

    std::string body;
    if (!cancelled) {
        // An event-stream request can own a buffer that onHeader() made from an announced length.
        // It stays empty, so such a request goes on to the error body below.
        const size_t available = m_body ? m_body->dataSize() : 0;
        if (available > 0) {
            body.resize(available);
            if (!m_body->read(body.data(), available))
                body.clear();
        } else if (code >= 400) {
            body = m_eventErrorBody; // the error answer of an event-stream request
        }
    }

    if (!Quiet(url)) {
        const bool download = !m_outputPath.empty();
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - m_start);
        Logger::output(LogLevel::Debug, "",
            "Networking: Completed request %d: (%s %s) with code %d (%s %d bytes)%s in %d ms.", id, verb, url,
            code, download ? "wrote" : "have", download ? m_bytesReceived : body.size(),
            cancelled ? " CANCELLED" : "", static_cast<int64_t>(elapsed.count()));
    }
    // The body is handed over even with a negative code, so a transfer that broke off still
    // delivers what the memory buffer held.
    m_completionCallback(
        m_userData, id, m_responseHeaders, code, m_errorText, body, m_bytesReceived, responseType);
}
