#pragma once

#include "cache/CachingFileReaderObserver.h"
#include "cache/CachingFileReaderStream.h"
#include "cache/DiskCacheFile.h"
#include "core/NetworkType.h"
#include "core/RingBuffer.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class ConnectionTester;
class MediaPart;
class NetworkConnection;
class NetworkRequest;

// The random-access byte source of one media part. Decoders read it like a
// file; behind that view it keeps a RAM read-ahead window, the part's disk
// cache entry and one "Buffering Thread" that fills both from the network and
// refills the window from disk. A read blocks until its bytes are there, the
// file ends or the reader is closed.
//
// Locks: m_dataMutex before m_mutex (nothing takes m_dataMutex while holding
// m_mutex); m_mutex before m_threadMutex, before a second read head's
// m_threadMutex and before g_queueMutex. m_observerMutex is taken last and
// only around copies of the observer.
class CachingFileReader : public std::enable_shared_from_this<CachingFileReader> {
public:
    // A buffering state change, queued for the "Buffering Queue Thread".
    struct BufferingNotification {
        std::shared_ptr<CachingFileReaderObserver> observer;
        bool buffering = false;
    };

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
    static constexpr size_t kRequestBufferSize = 1048576;
    static constexpr int kMaxRetries = 10;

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
    bool transcodingAtOffset() const { return m_transcodeOffset.load() >= 1; }
    bool isSecondReadHead() const { return m_uuid.empty(); }
    bool isBuffering() const { return m_buffering.load(); }
    bool isAborted() const { return m_aborted.load(); }
    // Reads waiting for data right now.
    int waitingReads() const { return m_waitingReads.load(); }
    const std::string& uuid() const { return m_uuid; }
    std::string path() const { return m_disk.path(); }
    std::string url();

    void setObserver(const std::shared_ptr<CachingFileReaderObserver>& observer, const std::string& key);
    void setStream(const std::shared_ptr<CachingFileReaderStream>& stream);
    void setParentReader(CachingFileReader* parent) { m_parent = parent; }
    void setBitrate(int kbps) { m_bitrate = kbps; }
    void setTranscodeOffset(int ms) { m_transcodeOffset = ms; }
    void setNetworkType(NetworkType type);
    void setSpeedLimit(int mbps, bool limitInitialBuffering);
    void touch() { m_disk.touch(); }

    // Sizing and decision rules, kept apart so they can be checked as tables.
    static size_t ComputeSizeOfBuffer(const std::shared_ptr<MediaPart>& part);
    static uint64_t ComputeBufferingSize(int partBitrate, int bitrateHint, bool initial, size_t capacity,
        bool transcoding, uint64_t length, uint64_t windowEnd);
    static bool IsFinalNetworkError(
        int status, uint64_t receivedEnd, bool transcoding, bool upgraded, int retries);

    // Buffering state (also used by the buffering thread).
    void setBuffering(bool initial);
    uint64_t bufferingSize();
    void handleBufferingOffset(uint64_t offset, bool readCompleted);
    void clearBuffering();
    void notifyCachingComplete();
    void asyncNotifyBuffering(bool buffering);
    static void EnqueueBufferingNotification(
        const std::shared_ptr<CachingFileReaderObserver>& observer, bool buffering);
    static void DequeueBufferingNotification();

    static int NumberLive() { return g_numberLive.load(); }

private:
    void startBufferingThreadAtOffset(uint64_t offset);
    void stopBufferingThread(std::unique_lock<std::mutex>* lock);
    void restartBufferingThreadIfNeeded(std::unique_lock<std::mutex>& lock, uint64_t offset);
    void cancelSecondReadHead(); // m_mutex held
    void reevaluateBuffering(); // m_mutex held

    // Buffering thread.
    void runBufferingThread(uint64_t offset);
    bool stepNetwork(
        std::shared_ptr<NetworkRequest>& request, uint64_t offset, std::shared_ptr<ConnectionTester>& tester);
    void restoreNetworkConnection(std::shared_ptr<NetworkRequest>& request,
        std::shared_ptr<ConnectionTester>& tester, uint64_t& offset, bool& networkActive, bool networkAhead);
    void processNetworkData(
        std::shared_ptr<NetworkRequest>& request, bool& networkActive, bool& networkAhead, uint64_t& offset);
    void readFromDiskCache();
    uint64_t computeBonusBytes(char* chunk, size_t size);
    void processBonusBytes(std::shared_ptr<NetworkRequest>& request, uint64_t bonus, uint64_t& offset,
        bool& networkActive, bool& networkAhead);
    void reportFinalError();
    std::shared_ptr<NetworkRequest> makeRequest(uint64_t offset);
    // Sleeps up to ms, or until the thread is stopped; an idle sleep also ends
    // when the reading side has made room in the window.
    void sleepUnlessStopped(int ms, bool idle = false);
    void wakeIdleThread();
    void signalData();

    // The disk entry's bytes belong to this reader: not a second read head,
    // not a transcode at an offset, and either the entry's writer or complete
    // (a partial entry that another reader writes is left to that reader).
    bool diskUsable() const
    {
        return !transcodingAtOffset() && !isSecondReadHead() && (m_disk.isWriter() || m_disk.isFullyCached());
    }
    // Runs an observer call with a reference to this reader held, and lets
    // that reference go on the worker pool: an owner that drops the reader
    // from the call must not have it destroyed on one of its own threads.
    template <typename Call> void callObserverKeepingAlive(Call call);
    // The resumed answer shows another total than the entry: the entry holds
    // another version of the part (buffering thread, m_mutex not held).
    void startEntryOver(uint64_t newTotal);
    void joinBufferingThread();
    uint64_t realLength() const; // 0 while unknown or only the placeholder
    std::shared_ptr<CachingFileReaderObserver> observer();
    std::shared_ptr<NetworkConnection> connection();

    std::weak_ptr<CachingFileReaderStream> m_cachingStream; // guarded by m_observerMutex
    DiskCacheFile m_disk;
    std::vector<std::shared_ptr<NetworkConnection>> m_connections;
    std::shared_ptr<NetworkConnection> m_connection; // guarded by m_urlMutex
    std::shared_ptr<MediaPart> m_part;
    std::string m_redirectUrl; // guarded by m_urlMutex
    std::string m_uuid;
    std::atomic<int> m_bitrate;
    std::atomic<uint64_t> m_length {0};
    std::atomic<bool> m_lengthIsPlaceholder {false};
    std::atomic<int> m_transcodeOffset {0};
    std::mutex m_mutex;
    RingBuffer m_ring;
    std::condition_variable m_dataCond;
    std::mutex m_dataMutex;
    std::atomic<uint64_t> m_dataGeneration {0}; // bumped under m_dataMutex with every signal
    std::atomic<int> m_waitingReads {0};
    std::mutex m_threadMutex;
    std::thread m_thread;
    std::atomic<bool> m_running {false};
    std::mutex m_sleepMutex; // lets a stop cut the thread's sleeps short
    std::condition_variable m_sleepCond;
    bool m_wakeRequested = false; // guarded by m_sleepMutex
    std::atomic<bool> m_idleSleeping {false};
    std::atomic<bool> m_cachingToDisk {false};
    std::atomic<bool> m_networkUpgraded {false};
    std::atomic<uint64_t> m_networkEnd {0};
    std::atomic<int> m_retries {0};
    std::atomic<bool> m_initialBuffering {true};
    std::atomic<bool> m_buffering {false};
    std::atomic<uint64_t> m_bufferingTarget {0};
    std::atomic<bool> m_aborted {false};
    std::atomic<NetworkType> m_networkType {NetworkType::NotReported};
    std::atomic<int> m_speedLimit {0};
    std::atomic<bool> m_limitInitialBuffering {false};
    std::mutex m_observerMutex;
    std::mutex m_urlMutex;
    std::shared_ptr<CachingFileReaderObserver> m_observer; // guarded by m_observerMutex
    std::string m_observerKey; // guarded by m_observerMutex
    std::atomic<bool> m_completeNotified {false};
    std::atomic<bool> m_streamingOnly {false};
    std::shared_ptr<CachingFileReader> m_secondReadHead; // guarded by m_mutex
    CachingFileReader* m_parent = nullptr;
    std::vector<char> m_block; // buffering thread only: disk refill and zero fill
    // Buffering thread only: the entry was found to hold another version and
    // was emptied; the run starts the download over from offset 0.
    bool m_startOver = false;

    static std::mutex& g_queueMutex;
    static std::condition_variable& g_queueCond;
    static std::deque<BufferingNotification>& g_notificationQueue;
    static bool g_queueRunning; // guarded by g_queueMutex; never cleared
    static std::atomic<int> g_numberLive;
};
