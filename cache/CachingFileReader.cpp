#include "cache/CachingFileReader.h"

#include "cache/ScopeUnlock.h"
#include "core/Logger.h"
#include "core/ThreadUtils.h"
#include "media/MediaPart.h"
#include "network/NetworkConnection.h"
#include "network/NetworkRequest.h"

#include <algorithm>
#include <exception>

std::atomic<int> CachingFileReader::g_numberLive {0};

namespace {

constexpr size_t kMinWindow = 2097152;
constexpr size_t kMaxWindow = 16777216;
constexpr uint64_t kSnapToStart = 262144;
constexpr uint64_t kWaitAtEdge = 262144;

std::atomic<int> g_idleSleepMs {100};

} // namespace

void CachingFileReader::SetTimings(const Timings& timings)
{
    PartFetcher::SetTimings({timings.retryDelayMs, timings.retryDelayAfterBadRequestMs});
    g_idleSleepMs = timings.idleSleepMs;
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

CachingFileReader::CachingFileReader(const std::shared_ptr<CachingFileReaderStream>& stream,
    const std::string& uuid, const std::shared_ptr<MediaPart>& part,
    const std::vector<std::shared_ptr<NetworkConnection>>& connections, int flags)
    : m_reports(stream)
    , m_disk(uuid, part, uint64_t(flags))
    , m_connections(connections)
    , m_part(part)
    , m_uuid(uuid)
    , m_bitrate(part ? part->bitrate : 0)
    , m_ring(ComputeSizeOfBuffer(part), kBackBufferSize)
    , m_fetcher(part, connections, m_running)
    , m_writeBack(m_disk)
{
    // Requests past the start ask for the version the entry holds.
    if (diskUsable() && m_disk.size() != 0)
        m_fetcher.setValidator(m_disk.validator());
    BufferingNotificationQueue::Get().start();
    // No observer yet, so this neither asks nor reports anything.
    setBuffering(true);
    ++g_numberLive;
}

// Runs on whichever thread drops the last reference, not on the reader's own
// Buffering Thread (the reporter hands that thread's references to the pool).
CachingFileReader::~CachingFileReader()
{
    int live = --g_numberLive;
    Logger::output(
        LogLevel::Info, "", "Cache: Deleting file reader %p (%d live)", static_cast<void*>(this), live);
    close();
    joinBufferingThread();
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

void CachingFileReader::clearWindow(uint64_t offset)
{
    m_mutex.assertHeld();
    m_ring.clear(offset);
    ++m_viewGeneration;
}

void CachingFileReader::open(uint64_t offset)
{
    Logger::output(LogLevel::Info, "", "Cache: Opened file at offset %d: %s", int64_t(offset), url());
    {
        LockGuard<Mutex> guard(m_mutex);
        clearWindow(offset);
        if (isSecondReadHead())
            setBuffering(true);
    }
    startBufferingThreadAtOffset(offset);
}

// Runs inside the audio layer's file callbacks: on the thread that creates the
// stream, then on the one that pulls it.
int64_t CachingFileReader::read(size_t n, char* buffer)
{
    UniqueLock<Mutex> lock(m_mutex);
    for (;;) {
        if (m_aborted) {
            Logger::output(LogLevel::Info, "", "Cache: READ returning EOF.");
            return -1;
        }
        if (m_versionLost) {
            Logger::output(LogLevel::Error, "",
                "Cache: READ fails, the bytes read so far belong to a version the server no longer has.");
            return -1;
        }
        if (n == 0)
            return 0;
        // Taken before looking, so that a round that ends after the look is seen.
        const uint64_t seen = m_dataGeneration.load();
        const RingBuffer::State window = m_ring.state();
        const size_t avail = window.dataSize;
        const uint64_t position = window.offset;
        const uint64_t length = realLength();
        const uint64_t diskSize = diskUsable() ? m_disk.size() : 0;

        // Nothing more will arrive when the network gave up and the entry
        // holds nothing past the window.
        const bool starved = m_networkGaveUp && diskSize <= position + avail;

        // The window first; what it holds short of a request is served as it
        // is when the entry goes on where the window ends.
        bool serve = avail >= n || (length != 0 && position + avail >= length)
            || (avail > 32768 && n > window.maxDataSize - 131072) || window.endOffset() < diskSize || starved;
        if (serve && avail > 0) {
            size_t k = std::min(avail, n);
            m_ring.read(buffer, k);
            m_handedOut = true;
            auto head = takeSecondReadHead();
            const bool roomMade = m_ring.freeSize() > 65536;
            lock.unlock();
            if (roomMade)
                m_running.wake();
            CloseReadHead(head);
            return int64_t(k);
        }

        // What the entry holds is read from its file, with no lock held.
        if (avail == 0 && position < diskSize) {
            const size_t want = size_t(std::min<uint64_t>(n, diskSize - position));
            const uint64_t generation = m_viewGeneration;
            auto head = takeSecondReadHead();
            lock.unlock();
            CloseReadHead(head);
            const ssize_t got = m_disk.readAt(position, buffer, want);
            const int error = errno;
            lock.lock();
            if (got > 0 && generation == m_viewGeneration && !m_aborted) {
                clearWindow(position + uint64_t(got));
                m_handedOut = true;
                return got;
            }
            if (got < 0) {
                // Tried again after the next round, never in a busy loop.
                Logger::output(LogLevel::Error, "", "Cache: Couldn't read the disk cache at %zu: %d",
                    size_t(position), error);
                waitForData(seen);
            }
            // The view moved meanwhile (a seek, a restart, an entry started
            // over) or the entry shrank: decide again.
            continue;
        }

        if (m_secondReadHead && m_secondReadHead->m_ring.offset() == position) {
            size_t headAvail = m_secondReadHead->m_ring.dataSize();
            if (headAvail > 0) {
                size_t k = std::min(headAvail, n);
                m_secondReadHead->m_ring.read(buffer, k);
                clearWindow(position + k);
                m_handedOut = true;
                return int64_t(k);
            }
        }

        if (length != 0 && position >= length) {
            Logger::output(LogLevel::Info, "", "Cache: READ is complete after %zu bytes, returning EOF.",
                size_t(length));
            return -1;
        }
        if (starved) {
            Logger::output(LogLevel::Warning, "",
                "Cache: READ at %zu bytes fails, the network gave up and no more data will arrive.",
                size_t(position));
            return -1;
        }

        if (!m_policy.buffering()) {
            Logger::output(LogLevel::Warning, "",
                "Cache: READ underflowed at %zu bytes (%d bytes in buffer), will go into buffering state.",
                size_t(position), int(avail));
            setBuffering(false);
        }

        waitForData(seen);
    }
}

// Runs on the thread of a blocked read.
void CachingFileReader::waitForData(uint64_t seen)
{
    m_mutex.assertHeld();
    ScopeUnlock<Mutex> unlocked(m_mutex);
    UniqueLock<Mutex> data(m_dataMutex);
    ++m_waitingReads;
    // Looked at under m_dataMutex, so a close or a round that came before the
    // wait is seen.
    while (!m_aborted.load() && m_dataGeneration.load() == seen)
        m_dataCond.wait(data);
    --m_waitingReads;
}

std::shared_ptr<CachingFileReader> CachingFileReader::takeSecondReadHead()
{
    m_mutex.assertHeld();
    if (m_secondReadHead)
        Logger::output(LogLevel::Debug, "", "Cache: Closing second read head.");
    return std::move(m_secondReadHead);
}

// Runs on the reading side, with no lock held: it joins the head's thread.
void CachingFileReader::CloseReadHead(const std::shared_ptr<CachingFileReader>& head)
{
    if (head)
        head->close();
}

// Runs inside the audio layer's file callbacks: on the thread that creates the
// stream, then on the one that pulls it.
uint64_t CachingFileReader::length()
{
    UniqueLock<Mutex> data(m_dataMutex);
    // 0 (unknown) when the network gave up before the length came.
    while (!m_aborted.load() && m_length.load() == 0 && !m_networkGaveUp.load())
        m_dataCond.wait(data);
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
    m_mutex.assertHeld();
    if (m_policy.buffering())
        setBuffering(m_policy.initial());
}

// Runs inside the audio layer's file callbacks: on the thread that creates the
// stream, then on the one that pulls it.
bool CachingFileReader::seek(uint64_t target)
{
    UniqueLock<Mutex> lock(m_mutex);
    Logger::output(LogLevel::Info, "",
        "Cache: Asked to seek to offset %zu/%zu with read buffer offset at %zu.", size_t(target),
        size_t(m_disk.totalSize()), size_t(m_ring.offset()));
    if (m_aborted || m_versionLost)
        return false;
    const uint64_t length = realLength();
    const bool useDisk = diskUsable();
    const uint64_t diskSize = useDisk ? m_disk.size() : 0;

    if (m_ring.seek(target)) {
        Logger::output(LogLevel::Info, "", "Cache: Yay, seek was inside read buffer.");
        ++m_viewGeneration;
        reevaluateBuffering();
        return true;
    }
    if (length != 0 && target > length) {
        Logger::output(LogLevel::Info, "", "Cache: Failing a seek off the end.");
        return false;
    }
    if (length != 0 && target == length) {
        Logger::output(LogLevel::Info, "", "Cache: Seeking to the very end.");
        clearWindow(target);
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
        clearWindow(target);
        restartBufferingThreadIfNeeded(diskSize);
        reevaluateBuffering();
        return true;
    }
    if (target < kSnapToStart) {
        if (target != 0)
            Logger::output(
                LogLevel::Info, "", "Cache: Asked to seek near the start, snapping to actual start.");
        clearWindow(target);
        restartBufferingThreadIfNeeded(0);
        reevaluateBuffering();
        return true;
    }
    if (m_cachingToDisk && target - diskSize < kWaitAtEdge) {
        Logger::output(LogLevel::Info, "",
            "Cache: Asked to seek just outside the region which is caching, we'll do nothing and wait for "
            "it.");
        clearWindow(target);
        reevaluateBuffering();
        return true;
    }

    Logger::output(LogLevel::Info, "",
        "Cache: Seek outside region, starting up second read head at offset %d.", int64_t(target));
    const std::shared_ptr<CachingFileReaderStream> stream = m_reports.stream();
    auto earlier = takeSecondReadHead();
    auto head = std::make_shared<CachingFileReader>(stream, "", m_part, m_connections, int(m_disk.flags()));
    head->setParentReader(this);
    head->setBitrate(m_bitrate);
    // The head asks for the version this reader has handed out.
    head->m_fetcher.setValidator(m_fetcher.validator());
    m_secondReadHead = head;
    head->open(target);
    clearWindow(target);
    reevaluateBuffering();
    lock.unlock();
    CloseReadHead(earlier);
    return true;
}

void CachingFileReader::restartBufferingThreadIfNeeded(uint64_t offset)
{
    m_mutex.assertHeld();
    if (transcodingAtOffset() || m_cachingToDisk)
        return;
    if (m_disk.isPicky() && offset != 0)
        return;
    if (m_disk.isFullyCached())
        return;
    {
        ScopeUnlock<Mutex> unlocked(m_mutex);
        stopBufferingThread();
    }
    auto head = takeSecondReadHead();
    if (head) {
        ScopeUnlock<Mutex> unlocked(m_mutex);
        CloseReadHead(head);
    }
    // A picky entry is never continued from the middle.
    if (m_disk.isPicky())
        m_disk.reset();
    // Without a disk entry of its own the reader streams from where it reads.
    startBufferingThreadAtOffset(diskUsable() ? m_disk.size() : m_ring.offset());
}

void CachingFileReader::setObserver(
    const std::shared_ptr<CachingFileReaderObserver>& newObserver, const std::string& key)
{
    m_reports.setObserver(newObserver, key);
    if (isFullyCached())
        notifyCachingComplete();
}

void CachingFileReader::setStream(const std::shared_ptr<CachingFileReaderStream>& stream)
{
    m_reports.setStream(stream);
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
        stopBufferingThread();
        std::shared_ptr<CachingFileReader> head;
        {
            LockGuard<Mutex> guard(m_mutex);
            head = takeSecondReadHead();
        }
        CloseReadHead(head);
        signalData();
    }
    m_reports.clearObserver();
    return true;
}

void CachingFileReader::restart()
{
    stopBufferingThread();
    {
        LockGuard<Mutex> guard(m_mutex);
        clearWindow(0);
        // The new answer tells its own length (or takes the placeholder),
        // and its version is the one read from here on.
        m_length = 0;
        m_lengthIsPlaceholder = false;
        m_handedOut = false;
        m_versionLost = false;
    }
    open(0);
}

// ---- Thread control

void CachingFileReader::startBufferingThreadAtOffset(uint64_t offset)
{
    LockGuard<Mutex> guard(m_threadMutex);
    if (m_thread.joinable() || m_aborted)
        return;
    m_networkGaveUp = false;
    m_running.start();
    m_thread = std::thread(&CachingFileReader::runBufferingThread, this, offset);
}

// Runs on the owner's threads (close, restart) and on a decoder's reading
// thread (a seek that restarts the download).
void CachingFileReader::stopBufferingThread()
{
    LockGuard<Mutex> guard(m_threadMutex);
    if (!m_thread.joinable())
        return;
    m_cachingToDisk = false;
    m_running.stop();
    // The thread itself (an observer closing the reader from a call on it)
    // only ends after this round; whoever drops the reader joins it.
    if (m_thread.get_id() == std::this_thread::get_id())
        return;
    try {
        m_thread.join();
    } catch (const std::exception& e) {
        Logger::output(LogLevel::Error, "", "Cache: Exception stopping thread: %s", e.what());
    }
}

void CachingFileReader::joinBufferingThread()
{
    LockGuard<Mutex> guard(m_threadMutex);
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

// Runs on the Buffering Thread (its own or a second read head's), and on the
// thread that closes the reader.
void CachingFileReader::signalData()
{
    {
        LockGuard<Mutex> guard(m_dataMutex);
        ++m_dataGeneration;
    }
    m_dataCond.notify_all();
}

// ---- Buffering state

uint64_t CachingFileReader::bufferingSize()
{
    return bufferingSizeFor(m_policy.initial());
}

uint64_t CachingFileReader::bufferingSizeFor(bool initial)
{
    return BufferingPolicy::ComputeBufferingSize(m_part ? m_part->bitrate : 0, m_bitrate, initial,
        m_ring.maxDataSize(), isTranscoding(), realLength(), m_ring.endOffset());
}

// Runs on the thread that changes the state: a decoder's reading thread on an
// underflow or a seek, the owner's thread in open, the constructor's.
void CachingFileReader::setBuffering(bool initial)
{
    if (isFullyCached()) {
        Logger::output(LogLevel::Debug, "", "Cache: Fully cached, not going into buffering state.");
        return;
    }
    auto current = m_reports.observer();
    if (current && !current->onBufferingEnabled()) {
        Logger::output(LogLevel::Debug, "", "Cache: No buffering callback, won't go into buffering state.");
        return;
    }
    const uint64_t position = m_ring.offset();
    const uint64_t size = bufferingSizeFor(initial);
    // What is already there, in the window and, from where the window ends, on disk.
    const uint64_t ready = std::max(m_ring.endOffset(), diskUsable() ? m_disk.size() : 0);
    if (m_policy.enter(initial, position, size, ready)) {
        Logger::output(LogLevel::Info, "",
            "Cache: Buffering until offset reaches %zu (read buffer offset: %zu, size: %zu).",
            size_t(m_policy.target()), size_t(position), size_t(size));
    } else {
        Logger::output(LogLevel::Info, "",
            "Cache: Buffering isn't required after all (read buffer offset: %zu, size: %zu).",
            size_t(position), size_t(size));
    }
    asyncNotifyBuffering(m_policy.buffering());
}

// Runs on the Buffering Thread, with m_mutex held; a second read head's
// thread calls its parent's without the parent's m_mutex.
void CachingFileReader::handleBufferingOffset(uint64_t offset, bool readCompleted)
{
    if (isSecondReadHead() && m_parent) {
        m_parent->handleBufferingOffset(offset, readCompleted);
        return;
    }
    const uint64_t target = m_policy.target();
    if (!m_policy.reach(offset, readCompleted))
        return;
    Logger::output(LogLevel::Info, "",
        "Cache: Buffering complete as offset is now greater than %zu (%zu) and read completed: %d.",
        size_t(target), size_t(offset), int(readCompleted));
    auto current = m_reports.observer();
    if (current && current->onBufferingEnabled())
        asyncNotifyBuffering(false);
    if (m_streamingOnly && offset > 0 && !m_reports.completeNotified()) {
        Logger::output(LogLevel::Debug, "",
            "Cache: We're never going to complete caching, but we completed buffering, so let's notify.");
        notifyCachingComplete();
    }
}

// Runs on the Buffering Thread, or on the thread calling setObserver when
// the entry is already complete.
void CachingFileReader::notifyCachingComplete()
{
    m_reports.cachingComplete(weak_from_this());
}

void CachingFileReader::asyncNotifyBuffering(bool buffering)
{
    m_reports.buffering(buffering);
}

// Runs on the Buffering Thread.
void CachingFileReader::reportFinalError()
{
    m_finalErrorReported = true;
    m_reports.finalError(weak_from_this());
}

// ---- Buffering thread

// Runs on the Buffering Thread.
bool CachingFileReader::chooseMode(uint64_t& offset)
{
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
    if (transcodingAtOffset()) {
        Logger::output(LogLevel::Info, "",
            "Cache: We're not going to write to disk here, because the source stream is transcoded at an "
            "offset of %d ms.",
            m_fetcher.transcodeOffset());
    } else if (!useDisk) {
        // A second read head only streams, and so does a reader of an entry
        // that another reader writes.
    } else if (total != 0 && diskSize >= total) {
        Logger::output(
            LogLevel::Info, "", "Cache: We have the complete file on disk, we'll just read from there.");
        return false;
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
    return true;
}

void CachingFileReader::runBufferingThread(uint64_t offset)
{
    ThreadUtils::SetCurrentThreadName("Buffering Thread");
    ReaderReporter::MarkBufferingThread();
    m_networkAhead = false;
    m_startOver = false;
    m_finalErrorReported = false;
    const bool needNetwork = chooseMode(offset);
    const bool useDisk = diskUsable();
    // A continued entry asks for the rest of the version it holds.
    if (useDisk && m_disk.size() != 0 && !m_disk.validator().empty())
        m_fetcher.setValidator(m_disk.validator());
    if (needNetwork)
        m_fetcher.begin(offset);
    const bool noConnection = !m_fetcher.connection();

    while (m_running) {
        if (m_fetcher.active())
            stepNetwork();
        if (m_startOver) {
            // The entry was emptied: download the part again from its start.
            m_startOver = false;
            m_cachingToDisk = true;
            m_networkAhead = false;
            m_fetcher.restartAt(0);
        }
        switch (
            m_fetcher.takeProbeResult(m_cachingToDisk ? m_disk.size() : m_ring.endOffset(), m_networkAhead)) {
        case PartFetcher::Probe::Restored:
            m_networkUpgraded = false;
            break;
        case PartFetcher::Probe::Lost: {
            // The observer hears of it too: a pre-cache that can no longer
            // reach the server has ended, and the queue must go on.
            reportFinalError();
            break;
        }
        case PartFetcher::Probe::Pending:
            break;
        }
        if (m_fetcher.request())
            takeNetworkData();

        const bool networkActive = m_fetcher.active();
        if (!networkActive) {
            m_running.sleepFor(g_idleSleepMs.load(), true);
            if (useDisk && m_disk.isFullyCached())
                notifyCachingComplete();
        }
        m_streamingOnly = networkActive && !m_cachingToDisk;
        const auto& request = m_fetcher.request();
        if (request)
            m_networkEnd = request->buffer->endOffset();
        // What the last transfer left is still taken, except a first chunk
        // that never grew to its full size: nothing will complete it now.
        m_networkGaveUp = (noConnection || m_finalErrorReported) && !networkActive
            && (!request || request->buffer->dataSize() == 0 || PartFetcher::HoldsFirstChunk(*request));
        signalData();
        if (m_parent)
            m_parent->signalData();
    }

    m_fetcher.end();
    m_cachingToDisk = false;
    // A clean stop keeps every byte this run appended.
    if (useDisk)
        m_disk.recordSize();
    Logger::output(LogLevel::Info, "", "Cache: Ending network read thread.");
}

// Runs on the Buffering Thread.
bool CachingFileReader::learnLength(const NetworkRequest& request)
{
    const bool useDisk = diskUsable();
    if (request.contentLength > 0) {
        const uint64_t length = request.contentLength + request.rangeStart;
        m_length = length;
        m_lengthIsPlaceholder = false;
        const uint64_t recorded = useDisk ? m_disk.totalSize() : 0;
        if (useDisk && recorded != 0 && recorded != length && m_disk.size() != 0) {
            // The server has another version of the part now: what the entry
            // holds is a prefix of the old one and is neither served nor
            // continued any more.
            Logger::output(LogLevel::Error, "",
                "Cache: The part is now %zu bytes long instead of %zu, starting its cache entry over.",
                size_t(length), size_t(recorded));
            anotherVersion(length);
            return !m_startOver;
        }
        // Only the entry's writer records its total: a request that streams
        // past the entry must not make another version look like this one.
        if (useDisk && m_cachingToDisk)
            m_disk.setTotalSize(length);
    } else if (request.unknownLength && (m_length == 0 || m_lengthIsPlaceholder)) {
        m_length = kPlaceholderLength;
        m_lengthIsPlaceholder = true;
    }
    return true;
}

// Runs on the Buffering Thread.
void CachingFileReader::stepNetwork()
{
    int cap = m_speedLimit.load();
    if (cap <= 0 || (!m_limitInitialBuffering && m_policy.initial()))
        cap = 0;
    const bool more = m_fetcher.step(cap, m_networkUpgraded);
    // An entry started over is downloaded anew, whatever this transfer did.
    const NetworkRequest& request = *m_fetcher.request();
    if (checkVersion(request) && learnLength(request) && !more)
        finishTransfer();
}

// Runs on the Buffering Thread.
void CachingFileReader::finishTransfer()
{
    const NetworkRequest& request = *m_fetcher.request();
    const bool useDisk = diskUsable();
    const int status = request.httpCode;
    const uint64_t end = request.buffer->endOffset();
    if (!m_networkUpgraded && status >= 200 && status <= 299 && request.unknownLength
        && request.contentLength == 0) {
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
        LockGuard<Mutex> guard(m_mutex);
        handleBufferingOffset(0, true);
        return;
    }
    const uint64_t length = realLength();
    if (end == length && length > 0 && status <= 300 && status > 0) {
        const uint64_t buffered = request.buffer->dataSize();
        const bool cachedWhole = useDisk && m_cachingToDisk && m_disk.size() + buffered == m_disk.totalSize();
        {
            LockGuard<Mutex> guard(m_mutex);
            handleBufferingOffset(0, true);
        }
        if (cachedWhole)
            Logger::output(LogLevel::Info, "", "Cache: Network completed caching (%zu KB/sec), awesome!",
                size_t(request.transferSpeed() / 1024));
        return;
    }
    // A first chunk cut short is dropped: the next request starts the part again.
    if (!m_fetcher.retryOrGiveUp(m_networkUpgraded, isTranscoding(), !PartFetcher::HoldsFirstChunk(request)))
        reportFinalError();
}

// Runs on the Buffering Thread.
bool CachingFileReader::checkVersion(const NetworkRequest& request)
{
    switch (m_fetcher.checkVersion()) {
    case PartFetcher::Version::Same:
        return true;
    case PartFetcher::Version::FromStart: {
        // The whole part from its start: its version is the reader's from
        // here on, unless the decoder already has bytes of another one.
        bool lost;
        {
            LockGuard<Mutex> guard(m_mutex);
            lost = loseHandedOutBytes();
        }
        if (lost)
            reportVersionLost();
        return true;
    }
    case PartFetcher::Version::Changed:
        anotherVersion(request.totalLength());
        return !m_startOver;
    }
    return true;
}

bool CachingFileReader::loseHandedOutBytes()
{
    m_mutex.assertHeld();
    if (!m_handedOut || m_versionLost)
        return false;
    m_versionLost = true;
    return true;
}

// Runs on the Buffering Thread.
void CachingFileReader::reportVersionLost()
{
    Logger::output(LogLevel::Error, "",
        "Cache: Bytes already read belong to a version of the part the server no longer has, failing the "
        "stream.");
    m_reports.streamErrored(weak_from_this());
    signalData();
}

// Runs on the Buffering Thread.
void CachingFileReader::anotherVersion(uint64_t newTotal)
{
    bool lost;
    {
        LockGuard<Mutex> guard(m_mutex);
        lost = loseHandedOutBytes();
        if (newTotal != 0) {
            m_length = newTotal;
            m_lengthIsPlaceholder = false;
        }
        if (diskUsable() && m_disk.size() != 0) {
            m_disk.reset();
            m_disk.setTotalSize(newTotal);
            ++m_viewGeneration;
            if (m_cachingToDisk) {
                // The window may hold bytes the entry gave it: they go, the
                // read position stays, and the entry feeds the reads as it
                // grows again. (A run that streams past the entry fills the
                // window from the network only, and goes on as it is.)
                clearWindow(m_ring.offset());
                m_startOver = true;
            }
        }
    }
    if (lost)
        reportVersionLost();
    if (isSecondReadHead() && m_parent)
        m_parent->headMetAnotherVersion();
}

// Runs on the second read head's Buffering Thread, not on this reader's.
void CachingFileReader::headMetAnotherVersion()
{
    bool lost;
    {
        LockGuard<Mutex> guard(m_mutex);
        lost = loseHandedOutBytes();
    }
    if (lost)
        reportVersionLost();
}

// Runs on the Buffering Thread.
void CachingFileReader::takeNetworkData()
{
    NetworkRequest& request = *m_fetcher.request();
    RingBuffer& incoming = *request.buffer;
    const size_t n = incoming.dataSize();
    const uint64_t chunkOffset = incoming.offset();
    if (PartFetcher::HoldsFirstChunk(request))
        return;

    const bool fits = m_ring.freeSize() >= n;
    if (request.redirected() || n == 0 || (!fits && !m_cachingToDisk)) {
        // Nothing is taken; the request pauses once its own buffer is full.
        // The reader's next read that makes room ends this wait.
        if (!fits && !m_cachingToDisk)
            m_running.sleepFor(g_idleSleepMs.load(), true);
        return;
    }

    if (m_chunk.size() < n)
        m_chunk.resize(n);
    incoming.read(m_chunk.data(), n);

    DiskWriteBack::Result written;
    if (m_cachingToDisk)
        written = m_writeBack.append(m_chunk.data(), n, chunkOffset, realLength(), request.validator());

    {
        LockGuard<Mutex> guard(m_mutex);
        size_t freeSpace = m_ring.freeSize();
        if (m_ring.endOffset() == chunkOffset && freeSpace > 0) {
            m_ring.write(m_chunk.data(), std::min(freeSpace, n));
        } else if (!m_networkAhead) {
            m_networkAhead = true;
            Logger::output(LogLevel::Info, "",
                "Cache: Network buffer is now ahead of read buffer, which has %zu bytes. Godspeed.",
                size_t(m_ring.dataSize()));
        }
    }

    if (written.failed) {
        // Stream on from where the window ends, without the disk.
        m_cachingToDisk = false;
        uint64_t offset;
        {
            LockGuard<Mutex> guard(m_mutex);
            offset = m_ring.endOffset();
        }
        m_networkAhead = false;
        m_fetcher.restartAt(offset);
        return;
    }
    if (written.bonus != 0) {
        uint64_t offset;
        {
            LockGuard<Mutex> guard(m_mutex);
            offset = m_writeBack.zeroFill(written.bonus);
        }
        Logger::output(LogLevel::Info, "",
            "Cache: We got %zu bytes for free, kicking off network session at offset %zu.",
            size_t(written.bonus), size_t(offset));
        m_fetcher.restartAt(offset);
        m_networkAhead = true;
    }

    LockGuard<Mutex> guard(m_mutex);
    handleBufferingOffset(std::max(m_ring.endOffset(), diskUsable() ? m_disk.size() : 0), false);
}
