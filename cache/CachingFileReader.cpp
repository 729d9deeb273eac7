#include "cache/CachingFileReader.h"

#include "cache/Mp4AtomParser.h"
#include "core/Logger.h"
#include "core/ThreadPool.h"
#include "media/MediaPart.h"
#include "network/ConnectionTester.h"
#include "network/NetworkConnection.h"
#include "network/NetworkRequest.h"
#include "platform/ThreadUtils.h"

#include <algorithm>
#include <chrono>
#include <exception>

std::mutex& CachingFileReader::g_queueMutex = *new std::mutex;
std::condition_variable& CachingFileReader::g_queueCond = *new std::condition_variable;
std::deque<CachingFileReader::BufferingNotification>& CachingFileReader::g_notificationQueue
    = *new std::deque<CachingFileReader::BufferingNotification>;
bool CachingFileReader::g_queueRunning = false;
std::atomic<int> CachingFileReader::g_numberLive {0};

namespace {

constexpr size_t kMinWindow = 2097152;
constexpr size_t kMaxWindow = 16777216;
constexpr uint64_t kSnapToStart = 262144;
constexpr uint64_t kWaitAtEdge = 262144;
constexpr uint64_t kFirstChunk = 65536;
constexpr size_t kRefillBlock = 131072;
constexpr size_t kZeroBlock = 65536;
constexpr int kMaxRedirects = 10;

std::mutex g_timingsMutex;
CachingFileReader::Timings g_timings;

// Set on every "Buffering Thread": a reader must never be destroyed there.
thread_local bool t_onBufferingThread = false;

CachingFileReader::Timings CurrentTimings()
{
    std::lock_guard<std::mutex> guard(g_timingsMutex);
    return g_timings;
}

} // namespace

void CachingFileReader::SetTimings(const Timings& timings)
{
    std::lock_guard<std::mutex> guard(g_timingsMutex);
    g_timings = timings;
}

size_t CachingFileReader::ComputeSizeOfBuffer(const std::shared_ptr<MediaPart>& part)
{
    int32_t size = int32_t(kMinWindow);
    int bitrate = part ? part->bitrate : 0;
    if (bitrate > 0) {
        size = int32_t(int64_t(bitrate) * 10 / 8 * 1024);
        size = std::max(size, int32_t(kMinWindow));
        size = std::min(size, int32_t(kMaxWindow));
    }
    std::string container = part ? part->container : "";
    if (container == "mp4")
        size = int32_t(kMaxWindow);
    Logger::output(LogLevel::Info, "",
        "Cache: Using RAM buffer of %d KB for item with container %s bitrate of %d KB/sec.", size / 1024,
        container, bitrate / 8);
    return size_t(size);
}

uint64_t CachingFileReader::ComputeBufferingSize(int partBitrate, int bitrateHint, bool initial,
    size_t capacity, bool transcoding, uint64_t length, uint64_t windowEnd)
{
    int64_t seconds = initial ? 5 : 10;
    int kbps = partBitrate != 0 ? partBitrate : bitrateHint;
    int64_t kbPerSecond = kbps / 8;
    if (kbPerSecond <= 0)
        kbPerSecond = 16;
    int64_t bytes = std::clamp<int64_t>(kbPerSecond * 1024 * seconds, 0, INT32_MAX);
    uint64_t size = std::min<uint64_t>(capacity, uint64_t(bytes));
    if (!transcoding)
        size = std::max<uint64_t>(size, 262144);
    if (length != 0)
        size
            = std::min<uint64_t>(size, length - windowEnd); // unsigned: a window past the end changes nothing
    return size;
}

bool CachingFileReader::IsFinalNetworkError(
    int status, uint64_t receivedEnd, bool transcoding, bool upgraded, int retries)
{
    if (retries >= kMaxRetries)
        return true;
    // Only a first request that got nothing at all fails at once, unless the
    // failure may pass (a transport error, or a transcode that is not ready).
    return !upgraded && receivedEnd == 0 && !(status == 400 && transcoding) && status != -7 && status != -35
        && status != -28 && status != -56;
}

CachingFileReader::CachingFileReader(const std::shared_ptr<CachingFileReaderStream>& stream,
    const std::string& uuid, const std::shared_ptr<MediaPart>& part,
    const std::vector<std::shared_ptr<NetworkConnection>>& connections, int flags)
    : m_cachingStream(stream)
    , m_disk(uuid, part, uint64_t(flags))
    , m_connections(connections)
    , m_connection(connections.empty() ? nullptr : connections.front())
    , m_part(part)
    , m_uuid(uuid)
    , m_bitrate(part ? part->bitrate : 0)
    , m_ring(ComputeSizeOfBuffer(part), kBackBufferSize)
    , m_block(std::max(kRefillBlock, kZeroBlock))
{
    std::lock_guard<std::mutex> guard(g_queueMutex);
    if (!g_queueRunning) {
        g_queueRunning = true;
        std::thread(&CachingFileReader::DequeueBufferingNotification).detach();
    }
    // No observer yet, so this neither asks nor reports anything (and never
    // needs g_queueMutex again).
    setBuffering(true);
    ++g_numberLive;
}

CachingFileReader::~CachingFileReader()
{
    int live = --g_numberLive;
    Logger::output(
        LogLevel::Info, "", "Cache: Deleting file reader %p (%d live)", static_cast<void*>(this), live);
    close();
    joinBufferingThread();
}

template <typename Call> void CachingFileReader::callObserverKeepingAlive(Call call)
{
    std::shared_ptr<CachingFileReader> self = weak_from_this().lock();
    call();
    // On a buffering thread the last reference must not go here: the
    // destructor would stop (and free) the thread it runs on.
    if (self && t_onBufferingThread)
        ThreadPool::Get().pool().push_task([self = std::move(self)]() mutable { self.reset(); });
}

std::shared_ptr<CachingFileReaderObserver> CachingFileReader::observer()
{
    std::lock_guard<std::mutex> guard(m_observerMutex);
    return m_observer;
}

std::shared_ptr<NetworkConnection> CachingFileReader::connection()
{
    std::lock_guard<std::mutex> guard(m_urlMutex);
    return m_connection;
}

uint64_t CachingFileReader::realLength() const
{
    return m_lengthIsPlaceholder.load() ? 0 : m_length.load();
}

bool CachingFileReader::isFullyCached() const
{
    return !transcodingAtOffset() && m_disk.isFullyCached();
}

bool CachingFileReader::isFile() const
{
    return m_part && m_part->isFile();
}

bool CachingFileReader::isTranscoding() const
{
    return m_part && m_part->endpoint.find("/audio/:/transcode/") != std::string::npos;
}

std::string CachingFileReader::url()
{
    std::lock_guard<std::mutex> guard(m_urlMutex);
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

void CachingFileReader::open(uint64_t offset)
{
    Logger::output(LogLevel::Info, "", "Cache: Opened file at offset %d: %s", int64_t(offset), url());
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_ring.clear(offset);
        if (isSecondReadHead())
            setBuffering(true);
    }
    startBufferingThreadAtOffset(offset);
}

int64_t CachingFileReader::read(size_t n, char* buffer)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        if (m_aborted) {
            Logger::output(LogLevel::Info, "", "Cache: READ returning EOF.");
            return -1;
        }
        if (n == 0)
            return 0;
        // Taken before looking, so that a round that ends after the look is seen.
        const uint64_t seen = m_dataGeneration.load();
        size_t avail = m_ring.dataSize();
        uint64_t position = m_ring.offset();
        uint64_t length = realLength();
        bool serve = avail >= n || (length != 0 && position + avail >= length)
            || (avail > 32768 && n > m_ring.maxDataSize() - 131072);
        if (serve && avail > 0) {
            size_t k = std::min(avail, n);
            m_ring.read(buffer, k);
            cancelSecondReadHead();
            if (m_ring.freeSize() > 65536)
                wakeIdleThread();
            return int64_t(k);
        }

        if (m_secondReadHead && m_secondReadHead->m_ring.offset() == position) {
            size_t headAvail = m_secondReadHead->m_ring.dataSize();
            if (headAvail > 0) {
                size_t k = std::min(headAvail, n);
                m_secondReadHead->m_ring.read(buffer, k);
                m_ring.clear(position + k);
                return int64_t(k);
            }
        }

        if (length != 0 && position >= length) {
            Logger::output(LogLevel::Info, "", "Cache: READ is complete after %zu bytes, returning EOF.",
                size_t(length));
            return -1;
        }

        wakeIdleThread();
        if (!m_buffering) {
            Logger::output(LogLevel::Warning, "",
                "Cache: READ underflowed at %zu bytes (%d bytes in buffer), will go into buffering state.",
                size_t(position), int(avail));
            setBuffering(false);
        }

        lock.unlock();
        {
            // Woken by every round of the buffering thread and by close; the
            // predicate catches a close or a round that came before the wait.
            std::unique_lock<std::mutex> data(m_dataMutex);
            ++m_waitingReads;
            m_dataCond.wait(data, [&] { return m_aborted.load() || m_dataGeneration != seen; });
            --m_waitingReads;
        }
        lock.lock();
    }
}

void CachingFileReader::cancelSecondReadHead()
{
    if (!m_secondReadHead)
        return;
    Logger::output(LogLevel::Debug, "", "Cache: Closing second read head.");
    m_secondReadHead->close();
    m_secondReadHead.reset();
}

uint64_t CachingFileReader::length()
{
    std::unique_lock<std::mutex> data(m_dataMutex);
    m_dataCond.wait(data, [&] { return m_aborted.load() || m_length.load() != 0; });
    return m_length;
}

uint64_t CachingFileReader::tell()
{
    return m_ring.offset();
}

bool CachingFileReader::hasLength() const
{
    return m_length.load() > 0;
}

uint64_t CachingFileReader::cachedLength()
{
    uint64_t disk = diskUsable() ? m_disk.size() : 0;
    return std::max({disk, m_ring.endOffset(), m_networkEnd.load()});
}

bool CachingFileReader::atEndOfFile()
{
    uint64_t length = realLength();
    return length > 0 && m_ring.offset() == length;
}

void CachingFileReader::reevaluateBuffering()
{
    if (m_buffering)
        setBuffering(m_initialBuffering);
}

bool CachingFileReader::seek(uint64_t target)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    Logger::output(LogLevel::Info, "",
        "Cache: Asked to seek to offset %zu/%zu with read buffer offset at %zu.", size_t(target),
        size_t(m_disk.totalSize()), size_t(m_ring.offset()));
    if (m_aborted)
        return false;
    const uint64_t length = realLength();
    const bool useDisk = diskUsable();
    const uint64_t diskSize = useDisk ? m_disk.size() : 0;

    if (m_ring.seek(target)) {
        Logger::output(LogLevel::Info, "", "Cache: Yay, seek was inside read buffer.");
        reevaluateBuffering();
        return true;
    }
    if (length != 0 && target > length) {
        Logger::output(LogLevel::Info, "", "Cache: Failing a seek off the end.");
        return false;
    }
    if (length != 0 && target == length) {
        Logger::output(LogLevel::Info, "", "Cache: Seeking to the very end.");
        m_ring.clear(target);
        return true;
    }
    if (length != 0 && length - target < 200 && diskSize != length) {
        Logger::output(LogLevel::Info, "", "Cache: Failing a seek near the end.");
        return false;
    }
    if (useDisk && (diskSize > target || (m_disk.isFullyCached() && diskSize == target))) {
        Logger::output(LogLevel::Info, "",
            "Cache: Using the disk cache (%zu bytes / %zu bytes) to fill in a seek, this is good.",
            size_t(diskSize), size_t(m_disk.totalSize()));
        m_disk.seek(target);
        m_ring.clear(target);
        restartBufferingThreadIfNeeded(lock, diskSize);
        reevaluateBuffering();
        return true;
    }
    if (target < kSnapToStart) {
        if (target != 0)
            Logger::output(
                LogLevel::Info, "", "Cache: Asked to seek near the start, snapping to actual start.");
        m_ring.clear(target);
        restartBufferingThreadIfNeeded(lock, 0);
        reevaluateBuffering();
        return true;
    }
    if (m_cachingToDisk && target - diskSize < kWaitAtEdge) {
        Logger::output(LogLevel::Info, "",
            "Cache: Asked to seek just outside the region which is caching, we'll do nothing and wait for "
            "it.");
        m_ring.clear(target);
        reevaluateBuffering();
        return true;
    }

    Logger::output(LogLevel::Info, "",
        "Cache: Seek outside region, starting up second read head at offset %d.", int64_t(target));
    std::shared_ptr<CachingFileReaderStream> stream;
    {
        std::lock_guard<std::mutex> guard(m_observerMutex);
        stream = m_cachingStream.lock();
    }
    cancelSecondReadHead();
    auto head = std::make_shared<CachingFileReader>(stream, "", m_part, m_connections, int(m_disk.flags()));
    head->setParentReader(this);
    head->setBitrate(m_bitrate);
    m_secondReadHead = head;
    head->open(target);
    m_ring.clear(target);
    reevaluateBuffering();
    return true;
}

void CachingFileReader::restartBufferingThreadIfNeeded(std::unique_lock<std::mutex>& lock, uint64_t offset)
{
    if (transcodingAtOffset() || m_cachingToDisk)
        return;
    if (m_disk.isPicky() && offset != 0)
        return;
    if (m_disk.isFullyCached())
        return;
    stopBufferingThread(&lock);
    cancelSecondReadHead();
    // A picky entry is never continued from the middle.
    if (m_disk.isPicky())
        m_disk.reset();
    // Without a disk entry of its own the reader streams from where it reads.
    startBufferingThreadAtOffset(diskUsable() ? m_disk.size() : m_ring.offset());
}

void CachingFileReader::setObserver(
    const std::shared_ptr<CachingFileReaderObserver>& newObserver, const std::string& key)
{
    {
        std::lock_guard<std::mutex> guard(m_observerMutex);
        // Completion is reported to each observer once: an owner that takes the
        // reader over after the previous owner heard of it must hear it too.
        if (newObserver != m_observer)
            m_completeNotified = false;
        m_observer = newObserver;
        m_observerKey = key;
    }
    if (isFullyCached())
        notifyCachingComplete();
}

void CachingFileReader::setStream(const std::shared_ptr<CachingFileReaderStream>& stream)
{
    std::lock_guard<std::mutex> guard(m_observerMutex);
    m_cachingStream = stream;
}

void CachingFileReader::setNetworkType(NetworkType type)
{
    NetworkType old = m_networkType.exchange(type);
    if (int(type) > int(old) && old != NetworkType::NotReported && !m_disk.isPicky()) {
        Logger::output(LogLevel::Info, "",
            "Cache: Network connection upgrade (%d -> %d), so we'll restart caching.", int(old), int(type));
        m_networkUpgraded = true;
    }
}

void CachingFileReader::setSpeedLimit(int mbps, bool limitInitialBuffering)
{
    if (mbps != m_speedLimit.load()) {
        Logger::output(LogLevel::Debug, "",
            "Cache: Setting transfer speed limit for stream %s to %d Mbps (limit on initial buffer: %s).",
            m_uuid, mbps, limitInitialBuffering ? "yes" : "no");
        m_speedLimit = mbps;
    }
    m_limitInitialBuffering = limitInitialBuffering;
}

bool CachingFileReader::close()
{
    if (!m_aborted.exchange(true)) {
        Logger::output(LogLevel::Info, "", "Cache: Asked to close file.");
        stopBufferingThread(nullptr);
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            cancelSecondReadHead();
        }
        signalData();
    }
    std::lock_guard<std::mutex> guard(m_observerMutex);
    m_observer.reset();
    return true;
}

void CachingFileReader::restart()
{
    stopBufferingThread(nullptr);
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_ring.clear(0);
        // The new answer tells its own length (or takes the placeholder).
        m_length = 0;
        m_lengthIsPlaceholder = false;
    }
    open(0);
}

// ---- Thread control

void CachingFileReader::startBufferingThreadAtOffset(uint64_t offset)
{
    std::lock_guard<std::mutex> guard(m_threadMutex);
    if (m_thread.joinable() || m_aborted)
        return;
    m_running = true;
    m_thread = std::thread(&CachingFileReader::runBufferingThread, this, offset);
}

void CachingFileReader::stopBufferingThread(std::unique_lock<std::mutex>* lock)
{
    if (lock)
        lock->unlock();
    {
        std::lock_guard<std::mutex> guard(m_threadMutex);
        if (m_thread.joinable()) {
            m_cachingToDisk = false;
            {
                std::lock_guard<std::mutex> sleep(m_sleepMutex);
                m_running = false;
            }
            m_sleepCond.notify_all();
            // The thread itself (an observer closing the reader from a call on
            // it) only ends after this round; whoever drops the reader joins it.
            if (m_thread.get_id() != std::this_thread::get_id()) {
                try {
                    m_thread.join();
                } catch (const std::exception& e) {
                    Logger::output(LogLevel::Error, "", "Cache: Exception stopping thread: %s", e.what());
                }
            }
        }
    }
    if (lock)
        lock->lock();
}

void CachingFileReader::joinBufferingThread()
{
    std::lock_guard<std::mutex> guard(m_threadMutex);
    if (!m_thread.joinable())
        return;
    if (m_thread.get_id() == std::this_thread::get_id()) {
        // Only a reader that no shared pointer owns can end up here.
        Logger::output(LogLevel::Error, "", "Cache: Buffering thread asked to stop itself.");
        m_thread.detach();
        return;
    }
    try {
        m_thread.join();
    } catch (const std::exception& e) {
        Logger::output(LogLevel::Error, "", "Cache: Exception stopping thread: %s", e.what());
    }
}

void CachingFileReader::sleepUnlessStopped(int ms, bool idle)
{
    std::unique_lock<std::mutex> guard(m_sleepMutex);
    m_wakeRequested = false;
    m_idleSleeping = idle;
    m_sleepCond.wait_for(
        guard, std::chrono::milliseconds(ms), [&] { return !m_running.load() || (idle && m_wakeRequested); });
    m_idleSleeping = false;
}

void CachingFileReader::wakeIdleThread()
{
    // Without this a fast reader would wait for the end of each idle sleep
    // before the window is refilled from disk.
    if (!m_idleSleeping.load())
        return;
    {
        std::lock_guard<std::mutex> guard(m_sleepMutex);
        m_wakeRequested = true;
    }
    m_sleepCond.notify_all();
}

void CachingFileReader::signalData()
{
    {
        std::lock_guard<std::mutex> guard(m_dataMutex);
        ++m_dataGeneration;
    }
    m_dataCond.notify_all();
}

// ---- Buffering state

uint64_t CachingFileReader::bufferingSize()
{
    return ComputeBufferingSize(m_part ? m_part->bitrate : 0, m_bitrate, m_initialBuffering,
        m_ring.maxDataSize(), isTranscoding(), realLength(), m_ring.endOffset());
}

void CachingFileReader::setBuffering(bool initial)
{
    if (isFullyCached()) {
        Logger::output(LogLevel::Debug, "", "Cache: Fully cached, not going into buffering state.");
        return;
    }
    auto current = observer();
    if (current && !current->onBufferingEnabled()) {
        Logger::output(LogLevel::Debug, "", "Cache: No buffering callback, won't go into buffering state.");
        return;
    }
    m_buffering = true;
    m_initialBuffering = initial;
    uint64_t position = m_ring.offset();
    uint64_t size = bufferingSize();
    m_bufferingTarget = position + size;
    // What is already there, in the window and, from where the window ends, on disk.
    uint64_t ready = std::max(m_ring.endOffset(), diskUsable() ? m_disk.size() : 0);
    if (ready < m_bufferingTarget) {
        Logger::output(LogLevel::Info, "",
            "Cache: Buffering until offset reaches %zu (read buffer offset: %zu, size: %zu).",
            size_t(m_bufferingTarget.load()), size_t(position), size_t(size));
    } else {
        Logger::output(LogLevel::Info, "",
            "Cache: Buffering isn't required after all (read buffer offset: %zu, size: %zu).",
            size_t(position), size_t(size));
        clearBuffering();
    }
    asyncNotifyBuffering(m_buffering);
}

void CachingFileReader::clearBuffering()
{
    m_buffering = false;
    m_initialBuffering = false;
    m_bufferingTarget = 0;
}

void CachingFileReader::handleBufferingOffset(uint64_t offset, bool readCompleted)
{
    if (isSecondReadHead() && m_parent) {
        m_parent->handleBufferingOffset(offset, readCompleted);
        return;
    }
    if (!m_buffering)
        return;
    if (offset < m_bufferingTarget && !readCompleted)
        return;
    Logger::output(LogLevel::Info, "",
        "Cache: Buffering complete as offset is now greater than %zu (%zu) and read completed: %d.",
        size_t(m_bufferingTarget.load()), size_t(offset), int(readCompleted));
    m_buffering = false;
    m_initialBuffering = false;
    auto current = observer();
    if (current && current->onBufferingEnabled())
        asyncNotifyBuffering(false);
    if (m_streamingOnly && offset > 0 && !m_completeNotified) {
        Logger::output(LogLevel::Debug, "",
            "Cache: We're never going to complete caching, but we completed buffering, so let's notify.");
        notifyCachingComplete();
    }
}

void CachingFileReader::notifyCachingComplete()
{
    std::shared_ptr<CachingFileReaderObserver> current;
    std::string key;
    {
        std::lock_guard<std::mutex> guard(m_observerMutex);
        if (!m_observer || m_completeNotified)
            return;
        m_completeNotified = true;
        current = m_observer;
        key = m_observerKey;
    }
    Logger::output(LogLevel::Debug, "", "Cache: Caching completed, notifying observer.");
    callObserverKeepingAlive([&] { current->onCachingComplete(key); });
}

void CachingFileReader::asyncNotifyBuffering(bool buffering)
{
    if (auto current = observer())
        EnqueueBufferingNotification(current, buffering);
}

void CachingFileReader::EnqueueBufferingNotification(
    const std::shared_ptr<CachingFileReaderObserver>& observer, bool buffering)
{
    {
        std::lock_guard<std::mutex> guard(g_queueMutex);
        g_notificationQueue.push_back({observer, buffering});
    }
    g_queueCond.notify_one();
}

void CachingFileReader::DequeueBufferingNotification()
{
    ThreadUtils::SetCurrentThreadName("Buffering Queue Thread");
    for (;;) {
        BufferingNotification next;
        {
            std::unique_lock<std::mutex> guard(g_queueMutex);
            if (!g_queueRunning)
                break;
            g_queueCond.wait(guard, [] { return !g_notificationQueue.empty(); });
            next = std::move(g_notificationQueue.front());
            g_notificationQueue.pop_front();
        }
        if (next.observer)
            next.observer->onBuffering(next.buffering);
    }
}

// ---- Buffering thread

std::shared_ptr<NetworkRequest> CachingFileReader::makeRequest(uint64_t offset)
{
    return std::make_shared<NetworkRequest>(connection(), url(), offset, kRequestBufferSize);
}

void CachingFileReader::runBufferingThread(uint64_t offset)
{
    ThreadUtils::SetCurrentThreadName("Buffering Thread");
    t_onBufferingThread = true;
    const uint64_t diskSize = m_disk.size();
    const uint64_t total = m_disk.totalSize();
    Logger::output(LogLevel::Info, "",
        "Cache: Kicking off buffering thread at offset %zu, disk cache has %zu / %zu.", size_t(offset),
        size_t(diskSize), size_t(total));
    m_cachingToDisk = false;
    const bool useDisk = diskUsable();
    if (useDisk && total != 0) {
        m_length = total;
        m_lengthIsPlaceholder = false;
    }

    bool networkActive = true;
    if (transcodingAtOffset()) {
        Logger::output(LogLevel::Info, "",
            "Cache: We're not going to write to disk here, because the source stream is transcoded at an "
            "offset of %d ms.",
            m_transcodeOffset.load());
    } else if (!useDisk) {
        // A second read head only streams, and so does a reader of an entry
        // that another reader writes.
    } else if (total != 0 && diskSize >= total) {
        Logger::output(
            LogLevel::Info, "", "Cache: We have the complete file on disk, we'll just read from there.");
        networkActive = false;
    } else if (offset < diskSize) {
        Logger::output(LogLevel::Info, "",
            "Cache: Adjusted offset to %zu to compensate for disk cache, we're still missing %zu bytes.",
            size_t(diskSize), size_t(total > diskSize ? total - diskSize : 0));
        offset = diskSize;
        m_cachingToDisk = true;
    } else if (offset == diskSize) {
        Logger::output(LogLevel::Info, "", "Cache: Buffering to disk from offset %d.", int64_t(offset));
        m_cachingToDisk = true;
    } else {
        Logger::output(LogLevel::Info, "",
            "Cache: We've been asked to buffer a disjoint region, we'll just stream from network.");
    }

    std::shared_ptr<NetworkRequest> request;
    std::shared_ptr<ConnectionTester> tester;
    uint64_t requestOffset = offset;
    bool networkAhead = false;
    if (!connection())
        networkActive = false;
    else if (networkActive)
        request = makeRequest(requestOffset);

    while (m_running) {
        if (networkActive && request)
            networkActive = stepNetwork(request, requestOffset, tester);
        if (m_startOver) {
            // The entry was emptied: download the part again from its start.
            m_startOver = false;
            m_cachingToDisk = true;
            requestOffset = 0;
            request = makeRequest(0);
            networkActive = true;
            networkAhead = false;
        }
        if (tester && tester->completed())
            restoreNetworkConnection(request, tester, requestOffset, networkActive, networkAhead);
        if (request)
            processNetworkData(request, networkActive, networkAhead, requestOffset);

        bool refilled = false;
        if ((networkAhead || !networkActive) && useDisk && m_ring.freeSize() > 65536
            && m_disk.size() > m_ring.endOffset()) {
            readFromDiskCache();
            refilled = true;
        }
        if (!refilled && !networkActive)
            sleepUnlessStopped(CurrentTimings().idleSleepMs, true);
        if (!networkActive && useDisk && m_disk.isFullyCached())
            notifyCachingComplete();
        m_streamingOnly = networkActive && !m_cachingToDisk;
        if (request)
            m_networkEnd = request->buffer->endOffset();
        signalData();
        if (m_parent)
            m_parent->signalData();
    }

    if (tester)
        tester->stop();
    m_cachingToDisk = false;
    // Last: a thread that had to detach itself touches nothing of the reader after this.
    Logger::output(LogLevel::Info, "", "Cache: Ending network read thread.");
}

bool CachingFileReader::stepNetwork(
    std::shared_ptr<NetworkRequest>& request, uint64_t offset, std::shared_ptr<ConnectionTester>& tester)
{
    int cap = m_speedLimit.load();
    if (cap <= 0 || (!m_limitInitialBuffering && m_initialBuffering))
        cap = 0;
    request->setTransferSpeedLimit(cap);
    bool more = request->process();

    const bool useDisk = diskUsable();
    if (request->contentLength > 0) {
        uint64_t length = request->contentLength + request->rangeStart;
        m_length = length;
        m_lengthIsPlaceholder = false;
        uint64_t recorded = useDisk ? m_disk.totalSize() : 0;
        if (useDisk && recorded != 0 && recorded != length && m_disk.size() != 0) {
            // The server has another version of the part now: what the entry
            // holds is a prefix of the old one and is neither served nor
            // continued any more.
            Logger::output(LogLevel::Error, "",
                "Cache: The part is now %zu bytes long instead of %zu, starting its cache entry over.",
                size_t(length), size_t(recorded));
            startEntryOver(length);
            return true;
        }
        // Only the entry's writer records its total: a request that streams
        // past the entry must not make another version look like this one.
        if (useDisk && m_cachingToDisk)
            m_disk.setTotalSize(length);
    } else if (request->unknownLength && (m_length == 0 || m_lengthIsPlaceholder)) {
        m_length = kPlaceholderLength;
        m_lengthIsPlaceholder = true;
    }

    if (!m_networkUpgraded && more)
        return true;

    static thread_local int redirects = 0;
    if (request->redirected() && !request->redirectUrl().empty() && redirects < kMaxRedirects) {
        ++redirects;
        std::string target = request->redirectUrl();
        {
            std::lock_guard<std::mutex> guard(m_urlMutex);
            m_redirectUrl = target;
        }
        request = std::make_shared<NetworkRequest>(connection(), target, offset, kRequestBufferSize);
        Logger::output(LogLevel::Info, "", "Cache: Network request got redirected to %s.", target);
        return true;
    }
    redirects = 0;

    Logger::output(LogLevel::Debug, "", "Cache: Network request is done, stopping.");
    const int status = request->httpCode;
    const uint64_t end = request->buffer->endOffset();
    if (!m_networkUpgraded && status >= 200 && status <= 299 && request->unknownLength
        && request->contentLength == 0) {
        m_length = end;
        m_lengthIsPlaceholder = false;
        if (useDisk && m_cachingToDisk) {
            m_disk.setTotalSize(end);
            m_disk.writeMetadata();
        }
        Logger::output(LogLevel::Debug, "",
            "Cache: End of file on a resource of unknown length, treated it as complete with %d bytes. "
            "Awesome!",
            int64_t(end));
        std::lock_guard<std::mutex> guard(m_mutex);
        handleBufferingOffset(0, true);
        return false;
    }
    const uint64_t length = realLength();
    if (end == length && length > 0 && status <= 300 && status > 0) {
        uint64_t buffered = request->buffer->dataSize();
        if (!useDisk || !m_cachingToDisk || m_disk.size() + buffered != m_disk.totalSize()) {
            std::lock_guard<std::mutex> guard(m_mutex);
            handleBufferingOffset(0, true);
            return false;
        }
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            handleBufferingOffset(0, true);
        }
        Logger::output(LogLevel::Info, "", "Cache: Network completed caching (%zu KB/sec), awesome!",
            size_t(request->transferSpeed() / 1024));
        return false;
    }

    if (status >= 0 && status <= 399) {
        if (m_networkUpgraded)
            Logger::output(
                LogLevel::Info, "", "Cache: Running connect test, as network connection was upgraded.");
        else
            Logger::output(LogLevel::Info, "", "Cache: Something strange happened, we'll try to resume.");
    } else {
        Logger::output(LogLevel::Info, "",
            "Cache: Network error (%d) occurred (retry: %d), we might want to kick off recovery (still %zu "
            "bytes in network buffer).",
            status, m_retries.load(), size_t(request->buffer->dataSize()));
    }

    // Only attempts in a row that delivered nothing count: a connection that
    // keeps dropping while it makes progress is resumed for as long as it does.
    if (end > request->rangeStart)
        m_retries = 0;
    if (IsFinalNetworkError(status, end, isTranscoding(), m_networkUpgraded, m_retries)) {
        Logger::output(
            LogLevel::Error, "", "Cache: Network error is considered fatal (retry: %d).", m_retries.load());
        reportFinalError();
        return false;
    }
    Timings timings = CurrentTimings();
    sleepUnlessStopped(status == 400 ? timings.retryDelayAfterBadRequestMs : timings.retryDelayMs);
    ++m_retries;
    tester = std::make_shared<ConnectionTester>(m_connections, m_part ? m_part->endpoint : std::string());
    tester->run();
    return false;
}

void CachingFileReader::startEntryOver(uint64_t newTotal)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_disk.reset();
    m_disk.setTotalSize(newTotal);
    if (m_cachingToDisk) {
        // The window may hold bytes the entry gave it: they go, the read
        // position stays, and the entry refills the window as it grows again.
        // (A run that streams past the entry fills the window from the
        // network only, and goes on as it is.)
        m_ring.clear(m_ring.offset());
        m_startOver = true;
    }
}

void CachingFileReader::reportFinalError()
{
    std::shared_ptr<CachingFileReaderStream> stream;
    std::shared_ptr<CachingFileReaderObserver> current;
    std::string key;
    {
        std::lock_guard<std::mutex> guard(m_observerMutex);
        stream = m_cachingStream.lock();
        current = m_observer;
        key = m_observerKey;
    }
    callObserverKeepingAlive([&] {
        if (stream)
            stream->setErrored();
        if (current)
            current->onCachingErrored(key);
    });
}

void CachingFileReader::restoreNetworkConnection(std::shared_ptr<NetworkRequest>& request,
    std::shared_ptr<ConnectionTester>& tester, uint64_t& offset, bool& networkActive, bool networkAhead)
{
    auto winner = tester->result();
    tester.reset();
    {
        std::lock_guard<std::mutex> guard(m_urlMutex);
        m_connection = winner;
    }
    if (!winner) {
        Logger::output(LogLevel::Error, "",
            "Cache: The connection test failed, so we're marking the stream as errored.");
        // The observer hears of it too: a pre-cache that can no longer reach
        // the server has ended, and the queue must go on.
        reportFinalError();
        return;
    }
    offset = m_cachingToDisk ? m_disk.size() : m_ring.endOffset();
    Logger::output(LogLevel::Info, "",
        "Cache: Kicking off recovered network session (%s) at offset %zu (network ahead: %d).", winner->uri,
        size_t(offset), int(networkAhead));
    request = makeRequest(offset);
    networkActive = true;
    m_networkUpgraded = false;
}

void CachingFileReader::processNetworkData(
    std::shared_ptr<NetworkRequest>& request, bool& networkActive, bool& networkAhead, uint64_t& offset)
{
    RingBuffer& incoming = *request->buffer;
    const size_t n = incoming.dataSize();
    const uint64_t chunkOffset = incoming.offset();
    if (chunkOffset == 0 && request->contentLength > kFirstChunk && n < kFirstChunk
        && request->httpCode < 300)
        return;

    const bool fits = m_ring.freeSize() >= n;
    if (request->redirected() || n == 0 || (!fits && !m_cachingToDisk)) {
        if (!fits && !m_cachingToDisk)
            sleepUnlessStopped(CurrentTimings().idleSleepMs);
        return;
    }

    std::vector<char> chunk(n);
    incoming.read(chunk.data(), n);

    uint64_t bonus = 0;
    bool diskFailed = false;
    if (m_cachingToDisk) {
        // The entry is a prefix of the part: bytes that do not continue it
        // exactly (an answer that covers something else) never go in.
        if (chunkOffset != m_disk.size()) {
            Logger::output(LogLevel::Error, "",
                "Cache: Network data at offset %zu doesn't continue the disk cache at %zu.",
                size_t(chunkOffset), size_t(m_disk.size()));
            diskFailed = true;
        } else {
            if (chunkOffset == 0)
                bonus = computeBonusBytes(chunk.data(), n);
            if (!m_disk.write(chunk.data(), n)) {
                Logger::output(LogLevel::Error, "", "Cache: Error writing to cache.");
                diskFailed = true;
                bonus = 0;
            }
        }
    }

    {
        std::lock_guard<std::mutex> guard(m_mutex);
        size_t freeSpace = m_ring.freeSize();
        if (m_ring.endOffset() == chunkOffset && freeSpace > 0) {
            m_ring.write(chunk.data(), std::min(freeSpace, n));
        } else if (!networkAhead) {
            networkAhead = true;
            Logger::output(LogLevel::Info, "",
                "Cache: Network buffer is now ahead of read buffer, which has %zu bytes. Godspeed.",
                size_t(m_ring.dataSize()));
        }
    }

    if (diskFailed) {
        // Stream on from where the window ends, without the disk.
        m_cachingToDisk = false;
        std::lock_guard<std::mutex> guard(m_mutex);
        offset = m_ring.endOffset();
        request = makeRequest(offset);
        networkActive = true;
        networkAhead = false;
        return;
    }
    if (bonus != 0)
        processBonusBytes(request, bonus, offset, networkActive, networkAhead);

    std::lock_guard<std::mutex> guard(m_mutex);
    handleBufferingOffset(std::max(m_ring.endOffset(), diskUsable() ? m_disk.size() : 0), false);
}

uint64_t CachingFileReader::computeBonusBytes(char* chunk, size_t size)
{
    Mp4AtomParser parser(chunk, size);
    return parser.changeUserDataToFreeSpace(realLength());
}

void CachingFileReader::processBonusBytes(std::shared_ptr<NetworkRequest>& request, uint64_t bonus,
    uint64_t& offset, bool& networkActive, bool& networkAhead)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    std::fill(m_block.begin(), m_block.end(), 0);
    uint64_t left = bonus;
    while (left > 0) {
        size_t piece = size_t(std::min<uint64_t>(left, kZeroBlock));
        if (!m_disk.write(m_block.data(), piece))
            break;
        left -= piece;
    }
    offset = m_disk.size();
    Logger::output(LogLevel::Info, "",
        "Cache: We got %zu bytes for free, kicking off network session at offset %zu.", size_t(bonus),
        size_t(offset));
    request = makeRequest(offset);
    networkActive = true;
    networkAhead = true;
}

void CachingFileReader::readFromDiskCache()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    uint64_t end = m_ring.endOffset();
    if (!m_disk.seek(end))
        return;
    size_t want = std::min(kRefillBlock, m_ring.freeSize());
    if (want == 0)
        return;
    ssize_t got = m_disk.read(m_block.data(), want);
    if (got <= 0)
        return;
    m_ring.write(m_block.data(), size_t(got));
    handleBufferingOffset(m_ring.endOffset(), false);
}
