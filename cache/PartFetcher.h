#pragma once

#include "core/Mutex.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class ConnectionTester;
class MediaPart;
class NetworkConnection;
class NetworkRequest;
class RunFlag;

// The network side of a caching reader: one request at a time for the rest of
// the part, followed to where redirects point, and after a failure the retry
// rule with a reachability probe of all connections and a new request on the
// connection that answered. The request, the probe, the offset and the counts
// are its own; the reader decides what the bytes and the ends mean.
//
// The buffering thread drives it; url(), connection() and the transcode
// offset may be used from any thread.
class PartFetcher {
public:
    static constexpr size_t kRequestBufferSize = 1048576;
    static constexpr int kMaxRetries = 10;
    static constexpr int kMaxRedirects = 10;

    // The waits before a probe. The defaults are the engine's; tests shorten
    // them (through CachingFileReader::SetTimings).
    struct Timings {
        int retryDelayMs = 1000;
        int retryDelayAfterBadRequestMs = 100;
    };
    static void SetTimings(const Timings& timings);

    // The retry rule: whether a failed transfer ends the download for good.
    static bool IsFinalError(int status, uint64_t receivedEnd, bool transcoding, bool upgraded, int retries);

    PartFetcher(const std::shared_ptr<MediaPart>& part,
        const std::vector<std::shared_ptr<NetworkConnection>>& connections, RunFlag& running);
    ~PartFetcher();
    PartFetcher(const PartFetcher&) = delete;
    PartFetcher& operator=(const PartFetcher&) = delete;

    // Where requests go: a redirect's target once there was one, else the
    // connection's uri and the part's server path (with the transcode
    // offset), or the part's absolute URL.
    std::string url();
    std::shared_ptr<NetworkConnection> connection();
    void setTranscodeOffset(int ms) { m_transcodeOffset = ms; }
    // The version of the part the reader holds (an ETag or a Last-Modified
    // date, "" when unknown): every request from past the start asks for the
    // rest of that version only (If-Range), so that another version comes
    // back whole instead of being joined to it.
    void setValidator(const std::string& validator);
    std::string validator();
    int transcodeOffset() const { return m_transcodeOffset.load(); }

    // Buffering thread only from here on.

    // A run's first request, at offset; inactive without a connection.
    void begin(uint64_t offset);
    // A new request at offset replaces the current one.
    void restartAt(uint64_t offset);
    // The run is over: the probe is stopped, the request dropped.
    void end();

    // A request is being stepped (false while probing, once it ended, or when
    // there was nothing to fetch).
    bool active() const { return m_active; }
    // The current request, also one that ended (its buffered bytes are still
    // to be taken), or null.
    const std::shared_ptr<NetworkRequest>& request() const { return m_request; }
    uint64_t requestOffset() const { return m_requestOffset; }
    int retries() const { return m_retries.load(); }

    // One pump step under the speed cap (Mbit/s, 0 = none). Follows a
    // redirect with a new request. False once the transfer has ended, or at
    // once when the network was upgraded (the request is then abandoned).
    bool step(int capMbps, bool upgraded);

    // After a transfer that ended short of its part: true when a probe now
    // runs (after the retry delay), false when the error is final. kept: the
    // reader keeps what the transfer brought (the next request goes on after
    // it); bytes it drops are no progress.
    bool retryOrGiveUp(bool upgraded, bool transcoding, bool kept = true);

    enum class Version {
        Same, // nothing to judge yet, or the version asked for (or the first one named)
        FromStart, // an answer from the start names another version: it is the one asked for now
        Changed, // a resume got another version than the one asked for: it is the one asked for now
    };
    // Compares the version the current request's answer carries with the one
    // the reader holds, and takes the answer's on as the one asked for.
    Version checkVersion();

    // The start of a part waits in the request until its first 64 KiB are
    // there: they are always looked at together.
    static bool HoldsFirstChunk(const NetworkRequest& request);

    enum class Probe { Pending, Restored, Lost };
    // Pending while no probe has completed; once one has: Restored with a new request on the
    // connection that answered, at resumeOffset; Lost when none did.
    Probe takeProbeResult(uint64_t resumeOffset, bool networkAhead);

private:
    std::shared_ptr<NetworkRequest> makeRequest(uint64_t offset, const std::string& target);
    void setRequest(std::shared_ptr<NetworkRequest> request);

    const std::shared_ptr<MediaPart> m_part;
    const std::vector<std::shared_ptr<NetworkConnection>> m_connections;
    RunFlag& m_running;
    std::atomic<int> m_transcodeOffset {0};
    Mutex m_urlMutex;
    std::shared_ptr<NetworkConnection> m_connection GUARDED_BY(m_urlMutex);
    std::string m_redirectUrl GUARDED_BY(m_urlMutex);
    std::string m_validator GUARDED_BY(m_urlMutex);

    std::shared_ptr<NetworkRequest> m_request;
    std::shared_ptr<ConnectionTester> m_tester;
    uint64_t m_requestOffset = 0;
    bool m_active = false;
    int m_redirects = 0; // in a row
    // Attempts in a row that delivered nothing; read by log lines elsewhere.
    std::atomic<int> m_retries {0};
};
