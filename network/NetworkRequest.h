#pragma once

#include "platform/lib/curl/CurlEasy.h"
#include "platform/lib/curl/CurlMulti.h"
#include "platform/lib/curl/CurlSetup.h"
#include "platform/lib/curl/CurlSlist.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class NetworkConnection;
class PlayerInfo;
class RingBuffer;

// One HTTP transfer that streams its response body into a RingBuffer and is
// pumped step by step by its owner's thread (the constructor, process(),
// fetchData() and the transfer callbacks all run there). The ring is the only
// part meant for other threads; the status fields are atomic so that another
// thread may look at them too.
//
// Status convention (httpCode): the HTTP status of the response; the negated
// libcurl error code of a failed transfer (-28 time-out, -7 no connection,
// -56 receive failure, ...); -100 when the multi interface itself failed.
// A status of 400 or more ends the transfer and its body is not delivered.
// The request never follows a redirect: see redirected() and redirectUrl().
class NetworkRequest {
public:
    using Headers = std::vector<std::pair<std::string, std::string>>;

    // The waits of a transfer. The defaults are the engine's; tests shorten
    // them with SetTimings before they make requests.
    struct Timings {
        long connectTimeoutSeconds = 20;
        long lowSpeedTimeSeconds = 30; // abort below 1024 bytes per second for this long
        int waitMs = 100; // longest wait of one process() step
        int idleSleepMs = 100; // extra sleep from the second idle step in a row
    };
    static void SetTimings(const Timings& timings);
    static Timings GetTimings();

    // connection: used for relay pinning (may be null). headers: sent in order.
    // growBuffer: grow the ring instead of pausing the transfer when it is full.
    // Any verb may carry data except GET and HEAD (HEAD is sent without a body).
    NetworkRequest(const std::shared_ptr<NetworkConnection>& connection, const std::string& url,
        uint64_t rangeStart, size_t bufferSize, const Headers& headers = {}, bool growBuffer = false,
        const std::string& verb = "GET", const std::string& data = "");
    ~NetworkRequest();
    NetworkRequest(const NetworkRequest&) = delete;
    NetworkRequest& operator=(const NetworkRequest&) = delete;

    // The certificate bundle for TLS verification; empty = libcurl's default.
    // Handles made afterwards use it.
    static void SetCertPath(const std::string& path);
    static std::string CertPath();

    // The engine's options for a request to url: the user agent, the waits
    // of Timings, failing on HTTP errors, content decoding, the certificate
    // bundle. Callers change what differs for their transfer.
    static CurlSetup::Options TransferOptions(const std::string& url);

    // A new easy handle for options.url with those options, the verb (and
    // its body), relay pinning for the connection, the range from rangeStart
    // and the headers. The header lines are appended to headerList, which the
    // caller keeps alive as long as the handle and frees after it.
    static CurlEasy CreateHandle(const std::shared_ptr<NetworkConnection>& connection,
        const CurlSetup::Options& options, const std::string& verb, const Headers& headers,
        CurlSlist& headerList, uint64_t rangeStart, const std::string& data);

    // Pins the relay host of the connection (when it has one) to the address
    // its name carries; the resolve list is owned by the handle.
    static void AddDnsEntry(CurlEasy& handle, const std::shared_ptr<NetworkConnection>& connection);

    // One pump step (waits at most about 200 ms): true while the transfer needs
    // more steps, false once it has ended, successfully or not. A step that
    // brought body bytes returns without waiting for more. Without
    // growBuffer, while the ring lacks room, it waits up to the step's wait for
    // another thread to read and returns true without touching the network;
    // an owner that reads on its own thread checks hasRoom() first.
    bool process();
    // The paused transfer can go on: the ring has room for what it holds back.
    bool hasRoom();

    // Ends a network wait of process() in progress at once. Any thread.
    void wakeup();

    // Pumps to the end, moves everything buffered into body; true for 200-299.
    bool fetchData(std::string& body);

    bool redirected() const;
    // The target announced by a redirect answer ("" when none), made absolute.
    std::string redirectUrl() const;

    // Average download speed so far, in bytes per second.
    uint64_t transferSpeed() const;

    // Caps the receive speed at mbps Mbit/s (0 removes the cap); applied by the
    // next process() step, also to a running transfer. Any thread may call it.
    void setTransferSpeedLimit(int mbps);

    // The connection's uri followed by the path.
    static std::string BuildUrl(
        const std::shared_ptr<NetworkConnection>& connection, const std::string& path);

    // Synchronous GET of a server path over a source's connections: the client
    // identity and the token go along as query arguments; when the first
    // connection fails and there are others, a ConnectionTester picks the one
    // to try once more. Returns the body ("" when nothing could be fetched).
    static std::string Fetch(const std::shared_ptr<PlayerInfo>& playerInfo, const std::string& token,
        const std::vector<std::shared_ptr<NetworkConnection>>& connections, const std::string& path,
        bool acceptJson);
    // The same for a MediaSource (or anything with token and connections).
    template <typename Source>
    static std::string Fetch(const std::shared_ptr<PlayerInfo>& playerInfo,
        const std::shared_ptr<Source>& source, const std::string& path, bool acceptJson)
    {
        if (!source)
            return "";
        return Fetch(playerInfo, source->token, source->connections, path, acceptJson);
    }

    // A request with any verb on a connection made from uri; body grows as needed.
    static bool Fetch(const std::string& uri, const std::string& path, const std::string& verb,
        const Headers& headers, const std::string& data, std::string& body, int& code);

    // The network type last reported by the host (NetworkType values); written
    // by the player, read by log lines of other threads.
    static std::atomic<int> networkType;
    // The transfer library's global initialisation has been done (once per process).
    static std::atomic<bool> initialized;

    const std::string url;
    const uint64_t rangeStart;
    const std::shared_ptr<RingBuffer> buffer; // receives the body from stream offset rangeStart
    std::atomic<int> httpCode {0};
    // The size of what this answer stores (from rangeStart on); 0 until known.
    std::atomic<uint64_t> contentLength {0};
    // The length of the whole part as this answer tells it (the Content-Range
    // total of a 206, else rangeStart plus contentLength); 0 until known or
    // when the answer does not say.
    uint64_t totalLength() const;
    // The first body bytes arrived while no size was known.
    std::atomic<bool> unknownLength {false};
    // The headers of the final answer have all arrived. Owner's thread.
    bool answered() const { return m_lengthPublished; }
    // What names the version of the resource this answer carries, in the form
    // an If-Range takes: its strong ETag, else its Last-Modified date; "" when
    // it has neither (or only a weak or malformed one). Owner's thread.
    std::string validator() const;
    std::atomic<bool> verbose {true};

private:
    void create(const std::shared_ptr<NetworkConnection>& connection, const Headers& headers);
    // The transfer's callbacks (CurlSetup::SetReceiver), inside process().
    friend class CurlSetup;
    size_t onData(const char* data, size_t n);
    void onHeader(const char* data, size_t n);
    void onCallbackFailure(CurlSetup::Callback which, const char* what);
    // A Content-Range header as the answer gave it.
    struct ContentRange {
        bool valid = false;
        int64_t first = 0;
        int64_t last = 0;
        int64_t total = -1; // -1 for "*"
    };
    void parseContentRange(std::string value);
    // Whether a 206 answer places its bytes where this request wants them;
    // logs why not.
    bool partialAnswerUsable();
    // The stream offset of the answer's first body byte.
    uint64_t bodyStartOffset() const;
    // Sets contentLength once, from the announced size less what lies before rangeStart.
    void publishContentLength();

    const std::string m_verb;
    const std::string m_data;
    const bool m_growBuffer;
    CurlMulti m_multi;
    CurlEasy m_easy;
    CurlSlist m_headerList;
    bool m_attached = false; // m_easy is on m_multi
    bool m_finished = false;
    bool m_bodyStarted = false; // the first body chunk has arrived
    bool m_encodedBody = false; // the body comes with a content encoding
    bool m_discardArmed = false; // the answer starts before the offset
    ContentRange m_range;
    bool m_rejected = false; // a 206 whose Content-Range does not fit this request
    uint64_t m_announcedLength = 0; // Content-Length as the server gave it
    std::string m_etag; // of the answer whose headers arrive now
    std::string m_lastModified;
    bool m_lengthPublished = false; // contentLength holds its final value
    uint64_t bytesToDiscard = 0; // body bytes still to drop before storing
    std::atomic<int> maxRecvSpeed {0}; // bytes per second, 0 = none
    size_t roomToResume();
    int idlePolls = 0;
    bool m_stepDelivered = false; // the current step's transfer handed over body bytes
    size_t m_neededRoom = 0; // the piece the ring had no room for; the transfer is paused
    int m_appliedRecvSpeed = -1; // the speed cap the handle has now
    std::atomic<bool> m_woken {false}; // wakeup() was called since the last poll
};
