#pragma once

#include "network/EventStreamParser.h"
#include "network/NetworkRequest.h"
#include "platform/lib/curl/CurlEasy.h"
#include "platform/lib/curl/CurlSetup.h"
#include "platform/lib/curl/CurlSlist.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

class RingBuffer;

// The response headers of a fetch: lower-case name to value (a later header
// of the same name replaces an earlier one, redirects included).
using NetworkResponseHeaders = std::map<std::string, std::string>;

// The callbacks of a host fetch; the user pointer comes first. They run on the
// "Network Manager" thread, without any lock of the fetch service held, so they
// may start or cancel fetches. The references are valid only during the call.
using NetworkProgressCallback = void (*)(void* userData, int id, uint64_t received, uint64_t expected);
using NetworkCompletionCallback = void (*)(void* userData, int id, const NetworkResponseHeaders& headers,
    int code, const std::string& errorText, const std::string& body, uint64_t bytesReceived,
    const std::string& responseType);
using NetworkEventSourceCallback
    = void (*)(void* userData, int id, const std::string& event, const std::string& data);

// One HTTP request made on the host's behalf. The host API builds and
// configures it on a host thread; once queued with the NetworkRequestManager,
// everything that touches it (the transfer callbacks, the completion) runs on
// the "Network Manager" thread, which is why its fields need no lock. The one
// exception is NetworkRequestManager::initialize(), which completes contexts
// that never started on its caller's thread.
//
// Completion codes: the final HTTP status (HTTP errors are not transfer
// failures: their bodies reach the host); the negated libcurl code of a failed
// transfer (-28 time-out, -7 no connection, ...); kMultiFailure when the multi
// interface failed; kCancelled for a cancelled request; kWriteFailure when the
// download file could not be created, written or moved into place (it takes
// precedence over kCancelled).
class NetworkRequestContext {
public:
    using Headers = NetworkRequest::Headers;

    static constexpr int kMultiFailure = -100;
    static constexpr int kCancelled = -10000;
    static constexpr int kWriteFailure = -10001;

    // headers: sent in order. offset: byte offset of the wanted range (0 =
    // none). timeoutMs: the connect time-out (0 or less: libcurl's default).
    // dataFile: a file whose content replaces data (empty = none).
    NetworkRequestContext(int id, const std::string& verb, const std::string& url, const Headers& headers,
        uint64_t offset, const std::string& data, int timeoutMs, const std::string& dataFile);
    ~NetworkRequestContext();
    NetworkRequestContext(const NetworkRequestContext&) = delete;
    NetworkRequestContext& operator=(const NetworkRequestContext&) = delete;

    // Downloads the response into path, through "<path>-downloading-<id>",
    // creating the missing folders. Returns whether the temporary file is open
    // (false for an empty path). When it could not be made the request still
    // runs, stores nothing and completes with kWriteFailure.
    bool setOutputFile(const std::string& path);

    // Progress reports (at most one per 250 ms) on or off.
    void setProgressCallbacks(bool on);
    // Treats the body as a server-sent event stream, reported message by
    // message. An event stream may stay quiet for long, so this also switches
    // the low-speed abort off.
    void setEventSourceCallbacks(bool on);

    // The manager hands its callbacks over when the request is queued.
    void setEventCallbacks(NetworkProgressCallback progress, NetworkCompletionCallback completion,
        NetworkEventSourceCallback eventSource, void* userData);

    // Manager thread: reads the final status once libcurl reports the
    // transfer done with result.
    void setCompletionCode(CURLcode result);
    // Manager thread: the multi interface failed for this transfer.
    void setMultiFailure(CURLMcode code);
    // Moves a finished download into place (or discards it) and reports the
    // completion. Only the first call does anything.
    void complete(bool cancelled);

    // The transfer handle (invalid when libcurl could not make one).
    CurlEasy& handle() { return m_easy; }

    const int id;
    const std::string verb;
    const std::string url;
    // Set by the host API before the request is queued; only handed back.
    std::string responseType;

    int httpCode() const { return m_httpCode; }
    uint64_t bytesReceived() const { return m_bytesReceived; }

private:
    // The transfer's callbacks (CurlSetup::SetReceiver), on the manager thread.
    friend class CurlSetup;
    size_t onData(const char* data, size_t n);
    void onHeader(const char* data, size_t n);
    void onCallbackFailure(CurlSetup::Callback which, const char* what);
    bool onEventText(const char* data, size_t n);
    void finishDownload(bool cancelled);

    struct FileCloser {
        void operator()(FILE* file) const;
    };

    int m_httpCode = 0;
    uint64_t m_contentLength = 0;
    std::string m_errorText;
    NetworkResponseHeaders m_responseHeaders;
    std::shared_ptr<RingBuffer> m_body; // made on the first need; none for downloads
    CurlSlist m_headerList; // outlives m_easy: declared before it
    CurlEasy m_easy; // keeps the relay-pinning list with it
    NetworkProgressCallback m_progressCallback = nullptr;
    NetworkCompletionCallback m_completionCallback = nullptr;
    NetworkEventSourceCallback m_eventSourceCallback = nullptr;
    void* m_userData = nullptr;
    uint64_t m_headerLines = 0; // 0: the next header line is the status line
    bool m_progress = false;
    bool m_eventSource = false;
    EventStreamParser m_events;
    std::string m_eventErrorBody; // the answer of an event-stream request with an error status
    std::string m_temporaryPath;
    std::string m_outputPath;
    std::unique_ptr<FILE, FileCloser> m_outputFile;
    bool m_writeError = false;
    uint64_t m_bytesReceived = 0;
    std::chrono::steady_clock::time_point m_lastProgress {};
    const std::chrono::steady_clock::time_point m_start;
    bool m_completed = false;
};
