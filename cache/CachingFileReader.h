#pragma once

#include "cache/BufferingNotificationQueue.h"
#include "cache/BufferingPolicy.h"
#include "cache/CachingFileReaderObserver.h"
#include "cache/CachingFileReaderStream.h"
#include "cache/DiskCacheFile.h"
#include "cache/DiskWriteBack.h"
#include "cache/PartFetcher.h"
#include "cache/ReaderReporter.h"
#include "cache/RunFlag.h"
#include "core/Mutex.h"
#include "core/NetworkType.h"
#include "core/RingBuffer.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

class MediaPart;
class NetworkConnection;
class NetworkRequest;

// The random-access byte source of one media part. Decoders read it like a
// file; behind that view it keeps a RAM read-ahead window for what comes from
// the network, the part's disk cache entry, and one "Buffering Thread" that
// downloads the part (PartFetcher) into the entry (DiskWriteBack) and the
// window. Whatever the entry holds is read straight from its file; a read
// blocks until its bytes are there, the file ends or the reader is closed.
// When the reader is in the buffering state is BufferingPolicy's rule; what
// the owner hears goes through ReaderReporter (buffering changes through the
// BufferingNotificationQueue).
//
// Threads: the file view (open, read, seek, length, tell) runs on a decoder's
// reading thread, the setters and close on the owner's threads, the buffering
// thread on its own.
//
// Locks, taken in this order: m_dataMutex, m_mutex, m_threadMutex (and a
// second read head's m_threadMutex), the queue's mutex. Nothing takes
// m_dataMutex while holding m_mutex; stopping the thread lets go of m_mutex
// while it joins. The reporter's lock is taken last and only around copies of
// the observer and the stream. No disk read, join or network wait happens
// with m_mutex held.
class CachingFileReader : public std::enable_shared_from_this<CachingFileReader> {
public:
    using BufferingNotification = BufferingNotificationQueue::Notification;

    // The waits of the buffering thread. The defaults are the engine's; tests
    // shorten them before they make readers.
    struct Timings {
        int retryDelayMs = 1000;
        int retryDelayAfterBadRequestMs = 100;
        int idleSleepMs = 100;
    };
    static void SetTimings(const Timings& timings);

    static constexpr uint64_t kPlaceholderLength = 104857600;
    static constexpr size_t kBackBufferSize = 1048576;
    static constexpr size_t kRequestBufferSize = PartFetcher::kRequestBufferSize;
    static constexpr int kMaxRetries = PartFetcher::kMaxRetries;

    // flags bit 0: picky (items of a podcast provider).
    CachingFileReader(const std::shared_ptr<CachingFileReaderStream>& stream, const std::string& uuid,
        const std::shared_ptr<MediaPart>& part,
        const std::vector<std::shared_ptr<NetworkConnection>>& connections, int flags);
    ~CachingFileReader();
    CachingFileReader(const CachingFileReader&) = delete;
    CachingFileReader& operator=(const CachingFileReader&) = delete;

    // File view, called by decoders on their reading thread.
    void open(uint64_t offset);
    // Bytes delivered (0 to n), or -1 at the end of the file or when closed.
    int64_t read(size_t n, char* buffer);
    bool seek(uint64_t offset);
    // Blocks until the length is known or the reader is closed.
    uint64_t length();
    uint64_t tell();
    // A length is known, possibly the placeholder of a response without a size
    // (which is never treated as the end of the part).
    bool hasLength() const;
    uint64_t cachedLength();
    bool atEndOfFile();
    // Stops the thread, wakes every blocked read and length call; final.
    bool close();
    // Starts over from offset 0 (a transcode restarted at a new offset).
    void restart();

    bool isFullyCached() const;
    bool isFile() const;
    bool isTranscoding() const;
    bool transcodingAtOffset() const { return m_fetcher.transcodeOffset() >= 1; }
    bool isSecondReadHead() const { return m_uuid.empty(); }
    bool isBuffering() const { return m_policy.buffering(); }
    bool isAborted() const { return m_aborted.load(); }
    // Reads waiting for data right now.
    int waitingReads() const { return m_waitingReads.load(); }
    const std::string& uuid() const { return m_uuid; }
    std::string path() const { return m_disk.path(); }
    std::string url() { return m_fetcher.url(); }

    void setObserver(const std::shared_ptr<CachingFileReaderObserver>& observer, const std::string& key);
    void setStream(const std::shared_ptr<CachingFileReaderStream>& stream);
    void setParentReader(CachingFileReader* parent) { m_parent = parent; }
    void setBitrate(int kbps) { m_bitrate = kbps; }
    void setTranscodeOffset(int ms) { m_fetcher.setTranscodeOffset(ms); }
    void setNetworkType(NetworkType type);
    void setSpeedLimit(int mbps, bool limitInitialBuffering);
    void touch() { m_disk.touch(); }

    // Sizing and decision rules, kept apart so they can be checked as tables.
    static size_t ComputeSizeOfBuffer(const std::shared_ptr<MediaPart>& part);
    static uint64_t ComputeBufferingSize(int partBitrate, int bitrateHint, bool initial, size_t capacity,
        bool transcoding, uint64_t length, uint64_t windowEnd)
    {
        return BufferingPolicy::ComputeBufferingSize(
            partBitrate, bitrateHint, initial, capacity, transcoding, length, windowEnd);
    }
    static bool IsFinalNetworkError(
        int status, uint64_t receivedEnd, bool transcoding, bool upgraded, int retries)
    {
        return PartFetcher::IsFinalError(status, receivedEnd, transcoding, upgraded, retries);
    }

    // Buffering state (also used by the buffering thread).
    void setBuffering(bool initial);
    uint64_t bufferingSize();
    void handleBufferingOffset(uint64_t offset, bool readCompleted);
    void clearBuffering() { m_policy.clear(); }
    void notifyCachingComplete();
    void asyncNotifyBuffering(bool buffering);
    static void EnqueueBufferingNotification(
        const std::shared_ptr<CachingFileReaderObserver>& observer, bool buffering)
    {
        BufferingNotificationQueue::Get().push(observer, buffering);
    }
    static void DequeueBufferingNotification() { BufferingNotificationQueue::Get().run(); }

    static int NumberLive() { return g_numberLive.load(); }

private:
    void startBufferingThreadAtOffset(uint64_t offset) EXCLUDES(m_threadMutex);
    // Not with m_mutex held: the round it waits for may need m_mutex.
    void stopBufferingThread() EXCLUDES(m_mutex, m_threadMutex);
    void joinBufferingThread() EXCLUDES(m_threadMutex);
    // Lets go of m_mutex while it stops the thread or closes a read head.
    void restartBufferingThreadIfNeeded(uint64_t offset) REQUIRES(m_mutex);
    // The second read head, taken out to be closed once m_mutex is let go.
    std::shared_ptr<CachingFileReader> takeSecondReadHead() REQUIRES(m_mutex);
    static void CloseReadHead(const std::shared_ptr<CachingFileReader>& head);
    void reevaluateBuffering() REQUIRES(m_mutex);
    uint64_t bufferingSizeFor(bool initial);
    // Empties the window at offset; every change of the view goes through here.
    void clearWindow(uint64_t offset) REQUIRES(m_mutex);
    // Waits, with m_mutex let go, for the next round of the buffering thread
    // after the one numbered seen, or for a close.
    void waitForData(uint64_t seen) REQUIRES(m_mutex) EXCLUDES(m_dataMutex);
    void signalData() EXCLUDES(m_dataMutex);

    // Buffering thread.
    void runBufferingThread(uint64_t offset);
    // Picks the run's mode; false when the network is not needed at all.
    bool chooseMode(uint64_t& offset);
    void stepNetwork();
    // Acts on what the fetcher makes of the version an answer carries; false
    // when the entry was started over and the run downloads it again from
    // the start.
    bool checkVersion(const NetworkRequest& request);
    // Takes the part's length from an answer; false when the answer shows
    // that the entry holds another version and is downloaded again.
    bool learnLength(const NetworkRequest& request);
    void finishTransfer();
    void takeNetworkData();
    // An answer shows that the server now has another version of the part
    // (m_mutex not held): the entry's bytes of the old one are dropped, and
    // when the decoder already has some of them the reads fail from here on
    // (the stream is marked errored, so the item can be opened again) rather
    // than go on with bytes of the new one.
    void anotherVersion(uint64_t newTotal) EXCLUDES(m_mutex);
    // For a second read head: the version changed under its parent.
    void headMetAnotherVersion() EXCLUDES(m_mutex);
    // True when reads are to fail from now on.
    bool loseHandedOutBytes() REQUIRES(m_mutex);
    void reportVersionLost();
    void reportFinalError();

    // The disk entry's bytes belong to this reader: not a second read head,
    // not a transcode at an offset, and either the entry's writer or complete
    // (a partial entry that another reader writes is left to that reader).
    bool diskUsable() const
    {
        return !transcodingAtOffset() && !isSecondReadHead() && (m_disk.isWriter() || m_disk.isFullyCached());
    }
    uint64_t realLength() const; // 0 while unknown or only the placeholder

    ReaderReporter m_reports; // the observer and the stream, and what they hear
    DiskCacheFile m_disk;
    std::vector<std::shared_ptr<NetworkConnection>> m_connections;
    std::shared_ptr<MediaPart> m_part;
    std::string m_uuid;
    std::atomic<int> m_bitrate;
    std::atomic<uint64_t> m_length {0};
    std::atomic<bool> m_lengthIsPlaceholder {false};
    Mutex m_mutex;
    RingBuffer m_ring;
    uint64_t m_viewGeneration GUARDED_BY(m_mutex) = 0; // bumped by every clearWindow
    ConditionVariable m_dataCond;
    Mutex m_dataMutex;
    std::atomic<uint64_t> m_dataGeneration {0}; // bumped under m_dataMutex with every signal
    std::atomic<int> m_waitingReads {0};
    Mutex m_threadMutex;
    std::thread m_thread GUARDED_BY(m_threadMutex);
    RunFlag m_running; // the buffering thread is to keep running
    std::atomic<bool> m_cachingToDisk {false};
    std::atomic<bool> m_networkUpgraded {false};
    std::atomic<uint64_t> m_networkEnd {0};
    BufferingPolicy m_policy;
    std::atomic<bool> m_aborted {false};
    // Written under m_mutex: a read has delivered bytes (of the version the
    // reader holds), and those bytes belong to a version the server no
    // longer has, so no read may continue them.
    std::atomic<bool> m_handedOut {false};
    std::atomic<bool> m_versionLost {false};
    // The buffering thread has no transfer left to run (no connection, or a
    // final network error) and nothing of the last one waits: reads that the
    // window and the disk cannot serve fail instead of waiting for ever.
    std::atomic<bool> m_networkGaveUp {false};
    bool m_finalErrorReported = false; // buffering thread only
    std::atomic<NetworkType> m_networkType {NetworkType::NotReported};
    std::atomic<int> m_speedLimit {0};
    std::atomic<bool> m_limitInitialBuffering {false};
    std::atomic<bool> m_streamingOnly {false};
    std::shared_ptr<CachingFileReader> m_secondReadHead GUARDED_BY(m_mutex);
    CachingFileReader* m_parent = nullptr;

    // Driven by the buffering thread (its URL and transcode offset serve any thread).
    PartFetcher m_fetcher;
    // Buffering thread only.
    DiskWriteBack m_writeBack;
    std::vector<char> m_chunk; // what one round takes from the request, kept between rounds
    bool m_networkAhead = false; // the network has passed the end of the window
    bool m_startOver = false; // the entry was emptied: the run downloads from offset 0 again

    static std::atomic<int> g_numberLive;
};
