/*
 * Keeps one cache entry as a file that grows from offset 0, together with stored figures that say
 * how much of it counts. Opening claims the key, reads those figures, and brings file and figures
 * into agreement before a byte is served. From then on the writer appends at the end and raises
 * the size, while readers on other threads are bounded by that size. The descriptors and the
 * metadata object are replaced together under one mutex, which positioned reads hold shared.
 * Closing stores the last size before the descriptors and the claim on the key are given up.
 */
#include "cache/DiskCacheFile.h"

#include "cache/DiskCacheFileMetadata.h"
#include "cache/DiskCacheManager.h"
#include "core/FileUtils.h"
#include "core/Logger.h"
#include "media/MediaPart.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr uint64_t kMiB = 1048576;

std::atomic<void (*)()> g_afterAppend {nullptr};

// Only printable text ever goes back to a server as an If-Range.
bool IsUsableValidator(const std::string& validator)
{
    // An empty string is unusable too, so a stored "" reads back as no validator at all.
    return !validator.empty()
        && std::all_of(validator.begin(), validator.end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
}

bool IsFileEndpoint(const std::shared_ptr<MediaPart>& part)
{
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // prefix test.
    return part && part->endpoint.rfind("file://", 0) == 0;
}

} // namespace

// The part may be null. After an early return both descriptors stay -1 and the size stays 0, so
// reads deliver nothing and appends are refused.
DiskCacheFile::DiskCacheFile(
    const std::string& key, const std::shared_ptr<MediaPart>& part, uint64_t flags, Access access)
    : m_part(part)
    , m_key(key)
    , m_flags(flags)
    , m_bitrate(part && part->bitrate > 0 ? uint64_t(part->bitrate) : 0)
    , m_access(access)
{
    if (m_key.empty())
        return;

    // Taken before any check can return, because the destructor unlocks every non-empty key,
    // including a refused one.
    DiskCacheManager::Get().lock(m_key);
    if (!isLocalFile() && !DiskCacheManager::IsValidKey(m_key)) {
        // The key names a file in the cache folder and nothing else.
        Logger::output(LogLevel::Error, "", "Cache: Refusing the cache key '%s'.", m_key);
        return;
    }
    std::string filePath = path();

    if (m_access == Access::Write && !isLocalFile()) {
        m_writer = DiskCacheManager::Get().claimWriter(m_key);
        if (!m_writer) {
            // Another reader is writing this entry: cutting or resetting it
            // here would damage what that reader appends.
            Logger::output(
                LogLevel::Info, "", "Cache: %s is being written elsewhere, opening it read-only.", m_key);
            m_access = Access::ReadOnly;
        }
    }

    bool adopted = false;
    if (!isLocalFile()) {
        uint64_t bitrate = m_bitrate;
        adopted = DiskCacheManager::Get().assimilateOfflineMediaFile(m_key, filePath, bitrate);
        if (adopted)
            m_bitrate = bitrate;
    }

    if (m_access == Access::ReadOnly && !FileUtils::Exists(filePath)) {
        // Nothing cached: a question about the entry must not create it.
        return;
    }

    openDescriptors(filePath);
    // A missing write descriptor is a failure only for a cache entry opened for writing; the other
    // kinds have none by design.
    bool writable = m_access == Access::ReadOnly || isLocalFile() || m_writeFd >= 0;
    if (m_readFd < 0 || !writable) {
        Logger::output(LogLevel::Error, "",
            "Cache: Failed to open the file '%s' for reading (%d) and writing (%d): %d", filePath, m_readFd,
            m_writeFd, errno);
        return;
    }

    // Set when readable figures were rejected for this part. The size is then already 0 in memory,
    // so the cut below empties the whole file.
    bool dropped = false;
    if (adopted || isLocalFile())
        assimilateMetadata(m_bitrate, filePath);
    else
        dropped = initializeMetadata(part);
    m_version = kVersion;

    struct stat st { };
    bool haveStat = fstat(m_readFd, &st) == 0;
    if (isLocalFile()) {
        if (haveStat) {
            m_size = uint64_t(st.st_size);
            m_totalSize = uint64_t(st.st_size);
        }
    } else {
        // A failed fstat counts as an empty file, so the entry claims no bytes it could not
        // confirm.
        uint64_t length = haveStat ? uint64_t(st.st_size) : 0;
        // With 5 MiB recorded but 3 MiB in the file, the size becomes 3 MiB. The total is kept, so
        // the entry counts as partial and can be continued from there.
        if (m_size > length)
            m_size = length;
        if (m_access == Access::Write && length > m_size) {
            // Bytes past the recorded size were written after the last metadata
            // write (the process ended in between): they are not trusted.
            detachSharedFile();
            // Reads m_size again on purpose: detaching may have swapped in an empty file and set
            // it to 0. Otherwise, with 3,000,000 bytes recorded and 3,500,000 present, the last
            // 500,000 are cut.
            truncateTo(m_size);
        }
        // The stored figures describe bytes that are gone now.
        if (m_access == Access::Write && dropped) {
            writeMetadata();
            m_metadata->writeValidator("");
        }
    }

    Logger::output(LogLevel::Info, "", "Cache: Opened cache file with %zu bytes (of %zu total) at '%s'.",
        size_t(m_size.load()), size_t(m_totalSize.load()), filePath);

    // Appends go to the descriptor's current position, so it has to stand exactly at the end of
    // the valid bytes before the first one.
    if (m_writeFd >= 0 && lseek(m_writeFd, off_t(m_size.load()), SEEK_SET) < 0)
        Logger::output(
            LogLevel::Error, "", "Cache: Couldn't position write head at %zu", size_t(m_size.load()));
}

// Runs on the thread that drops the entry: the cleanup check lists the cache
// folder there.
DiskCacheFile::~DiskCacheFile()
{
    if (m_key.empty())
        return;
    // Must come before the descriptors close, since the metadata object was created on them.
    if (m_writer)
        recordSize();
    closeDescriptors();
    // The claim is released after closing, so the next writer of this key cannot start while this
    // object still has the file open for writing.
    if (m_writer)
        DiskCacheManager::Get().releaseWriter(m_key);
    DiskCacheManager::Get().unlock(m_key);
    DiskCacheManager::Get().asyncCleanup(false, 0);
}

void DiskCacheFile::openDescriptors(const std::string& filePath)
{
    LockGuard<SharedMutex> guard(m_descriptorMutex);
    // A local file is the user's own: it is read, never created or written.
    if (m_access == Access::Write && !isLocalFile())
        m_writeFd = FileUtils::OpenDescriptor(filePath, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    m_readFd = FileUtils::OpenDescriptor(filePath, O_RDONLY | O_CLOEXEC, 0);
    // Recreated with every opening because it is bound to these descriptors; without a write
    // descriptor it gets the read one for both roles.
    m_metadata = DiskCacheFileMetadata::Create(filePath, m_readFd, m_writeFd >= 0 ? m_writeFd : m_readFd);
}

void DiskCacheFile::closeDescriptors()
{
    LockGuard<SharedMutex> guard(m_descriptorMutex);
    if (m_readFd >= 0)
        ::close(m_readFd);
    if (m_writeFd >= 0)
        ::close(m_writeFd);
    m_readFd = -1;
    m_writeFd = -1;
}

void DiskCacheFile::detachSharedFile()
{
    if (m_writeFd < 0 || isLocalFile())
        return;
    struct stat st { };
    // A link count of 1 means no other name shares the bytes, so the file can be changed in place.
    if (fstat(m_writeFd, &st) != 0 || st.st_nlink <= 1)
        return;
    std::string filePath = path();
    Logger::output(
        LogLevel::Info, "", "Cache: '%s' is linked elsewhere, replacing it before changing it.", filePath);
    closeDescriptors();
    // The name has to go before reopening, or O_CREAT would just open the same shared inode again.
    // The other name keeps its bytes.
    FileUtils::Remove(filePath);
    openDescriptors(filePath);
    // The old bytes are not copied over, so all that described them is forgotten. Callers must
    // read m_size afresh after this call.
    m_size = 0;
    m_totalSize = 0;
    m_lastMetadataMiB = -1;
    m_validator.clear();
}

std::string DiskCacheFile::getCacheFile() const
{
    return DiskCacheManager::Get().getCachePath() + "/" + m_key;
}

bool DiskCacheFile::isLocalFile() const
{
    return IsFileEndpoint(m_part);
}

std::string DiskCacheFile::path() const
{
    if (isLocalFile())
        return m_part->endpoint.substr(7);
    return getCacheFile();
}

bool DiskCacheFile::initializeMetadata(const std::shared_ptr<MediaPart>& part)
{
    if (!readMetadata()) {
        Logger::output(LogLevel::Debug, "", "Cache: There was an issue reading metadata, resetting file.");
        // A read-only entry leaves the file to its writer and only forgets it.
        // Nothing valid is stored, so an empty file needs no figures yet.
        m_size = 0;
        m_totalSize = 0;
        m_lastMetadataMiB = -1;
        m_appendFailed = false;
        m_validator.clear();
        if (m_access == Access::Write && !isLocalFile()) {
            detachSharedFile();
            truncateTo(0);
        }
        return false;
    }
    std::string validator;
    if (m_metadata->readValidator(validator) && IsUsableValidator(validator))
        m_validator = validator;
    else
        m_validator.clear();
    if (!part)
        return false;

    // readMetadata has by now replaced m_flags and m_bitrate with the stored values, so the checks
    // below compare the stored entry with the wanted part.
    bool partial = !isFullyCached();
    int partBitrate = part->bitrate;
    // A partial entry is continued only at exactly the same bitrate, since the rest would
    // otherwise be appended to bytes of a different encoding. A picky one is not continued at all.
    bool disallowedPartial = partial && (isPicky() || uint64_t(int64_t(partBitrate)) != m_bitrate);
    // Applies to complete entries as well. With 320 kbps wanted, a stored 256 gives 25600 / 320 =
    // 80 and is kept, while 192 gives 60 and is dropped. A part that is playing immediately takes
    // what is there.
    bool tooLow = !part->playingImmediately && partBitrate != 0 && uint64_t(int64_t(partBitrate)) > m_bitrate
        && int32_t(m_bitrate * 100 / uint64_t(partBitrate)) < 80;
    Logger::output(LogLevel::Debug, "",
        "Cache: Considering cached file (partial: %d, playing immediately: %d) with bitrate %d kbps, "
        "looking for bitrate %d kbps (too low: %d, disallowed partial: %d).",
        int(partial), int(part->playingImmediately), int(m_bitrate), partBitrate, int(tooLow),
        int(disallowedPartial));
    if (!tooLow && !disallowedPartial)
        return false;
    if (disallowedPartial)
        Logger::output(LogLevel::Info, "",
            "Cache: Sad story, we didn't have all of the file in the cache (%zu / %zu), and we're picky.",
            size_t(m_size.load()), size_t(m_totalSize.load()));
    else
        Logger::output(LogLevel::Info, "",
            "Cache: We had a bitrate of %zu cached and we're grabbing a bitrate of %zu.", size_t(m_bitrate),
            size_t(partBitrate));
    // Changes memory only; the constructor cuts the file and stores the new figures when it sees
    // the true returned here.
    m_size = 0;
    m_totalSize = 0;
    m_bitrate = partBitrate > 0 ? uint64_t(partBitrate) : 0;
    m_validator.clear();
    return true;
}

void DiskCacheFile::truncateTo(uint64_t size)
{
    // ftruncate does not move the descriptor's position, so without the lseek the next append
    // could land past the new end and leave a hole.
    if (m_writeFd >= 0
        && (lseek(m_writeFd, off_t(size), SEEK_SET) < 0 || ftruncate(m_writeFd, off_t(size)) != 0))
        Logger::output(
            LogLevel::Error, "", "Cache: Couldn't cut '%s' to %zu bytes: %d", path(), size_t(size), errno);
}

void DiskCacheFile::SetAfterAppendHookForTesting(void (*hook)())
{
    g_afterAppend = hook;
}

void DiskCacheFile::assimilateMetadata(uint64_t bitrate, const std::string& filePath)
{
    FileUtils::Info info = FileUtils::GetInfo(filePath);
    if (!info.exists)
        return;
    // The file is taken as complete: size and total are equal, so any non-empty one counts as
    // fully cached.
    m_size = uint64_t(info.size);
    m_totalSize = uint64_t(info.size);
    Logger::output(
        LogLevel::Debug, "", "Cache: Assimilating metadata for file with bitrate %d kbps.", int(bitrate));
    // A local file of the user only gets its figures in memory; an adopted
    // copy in the cache folder gets them written for the next opening.
    if (isLocalFile())
        return;
    m_metadata = DiskCacheFileMetadata::Create(filePath, m_readFd, m_writeFd >= 0 ? m_writeFd : m_readFd);
    // The recorded size follows only a successful write, so after a failure recordSize still sees
    // a difference and tries again.
    if (m_metadata->write(m_size, m_totalSize, 0, kVersion, bitrate))
        m_recordedSize = m_size;
}

// Runs on the writer's Buffering Thread.
bool DiskCacheFile::write(const char* bytes, size_t n)
{
    // An entry without a key reports success, so a caller with nothing to cache does not see a
    // disk failure.
    if (m_key.empty())
        return true;
    if (m_writeFd < 0 || m_appendFailed)
        return false;
    size_t done = 0;
    while (done < n) {
        ssize_t w = ::write(m_writeFd, bytes + done, n - done);
        if (w < 0 && errno == EINTR)
            continue;
        // A result of 0 also ends the loop, which would otherwise spin without progress.
        if (w <= 0)
            break;
        done += size_t(w);
    }
    // Raised only after the bytes are in the file, so a concurrent readAt does not go past them.
    // The bytes of a short append count too, as they still extend the prefix.
    m_size += done;
    if (done < n)
        m_appendFailed = true;
    if (auto hook = g_afterAppend.load())
        hook();
    int mib = int(m_size.load() / kMiB);
    // Figures are stored when the size enters another MiB: growing from 1,048,000 to 1,049,000
    // moves mib from 0 to 1. The initial -1 makes the first append store them, and reaching the
    // total stores them at once so that completion is on record.
    if (mib != m_lastMetadataMiB || m_size == m_totalSize) {
        writeMetadata();
        m_lastMetadataMiB = mib;
    }
    return done == n;
}

ssize_t DiskCacheFile::read(char* bytes, size_t n)
{
    if (m_key.empty())
        return 0;
    if (m_readFd < 0) {
        errno = EBADF;
        return -1;
    }
    ssize_t r;
    do {
        r = ::read(m_readFd, bytes, n);
    } while (r < 0 && errno == EINTR);
    return r;
}

// Runs on a decoder's reading thread while the writer appends.
ssize_t DiskCacheFile::readAt(uint64_t offset, char* bytes, size_t n)
{
    // Loaded once, so the bounds check and the subtraction below use the same value while the
    // writer changes it.
    const uint64_t size = m_size.load();
    if (m_key.empty() || offset >= size)
        return 0;
    // With 1000 bytes present, a request for 500 at offset 900 is cut to 100.
    n = size_t(std::min<uint64_t>(n, size - offset));
    // Keeps the descriptor from being closed or replaced during the read.
    SharedLock guard(m_descriptorMutex);
    if (m_readFd < 0) {
        errno = EBADF;
        return -1;
    }
    ssize_t r;
    do {
        // pread leaves the descriptor's position alone, so it does not disturb a seek followed by
        // read.
        r = ::pread(m_readFd, bytes, n, off_t(offset));
    } while (r < 0 && errno == EINTR);
    return r;
}

// Runs under the reader's m_mutex, on the Buffering Thread or a reading thread.
bool DiskCacheFile::seek(uint64_t offset)
{
    if (m_key.empty() || offset >= m_size)
        return false;
    if (m_readFd >= 0 && lseek(m_readFd, off_t(offset), SEEK_SET) >= 0)
        return true;
    Logger::output(LogLevel::Info, "", "Cache: Error seeking in disk buffer to offset %zu: %d.",
        size_t(offset), m_readFd >= 0 ? errno : EBADF);
    return false;
}

void DiskCacheFile::setTotalSize(uint64_t total)
{
    if (total == m_totalSize)
        return;
    // A changed total also asks for a cleanup, passing the new total in whole MiB: 52,428,800
    // bytes become 50.
    m_totalSize = total;
    if (!m_key.empty())
        DiskCacheManager::Get().asyncCleanup(false, total >> 20);
}

bool DiskCacheFile::isFullyCached() const
{
    // A total of 0 means the length is not known yet, so an empty new entry does not pass as
    // complete.
    uint64_t total = m_totalSize;
    return !m_key.empty() && total != 0 && m_size == total;
}

// Runs on the writer's Buffering Thread, or on the reading side under the
// reader's m_mutex while no buffering thread runs.
void DiskCacheFile::reset()
{
    if (m_key.empty() || m_access != Access::Write)
        return;
    if (isLocalFile()) {
        Logger::output(LogLevel::Warning, "", "Cache: Not emptying the local file '%s'.", path());
        return;
    }
    // Comes before the cut, which would otherwise also empty the file under its other name.
    detachSharedFile();
    // Lowered before the file is cut, so a readAt that starts from here on returns 0.
    m_size = 0;
    m_totalSize = 0;
    m_lastMetadataMiB = -1;
    m_appendFailed = false;
    m_validator.clear();
    truncateTo(0);
    writeMetadata();
    if (m_metadata)
        m_metadata->writeValidator("");
}

// Runs on the owner's threads, beside the writer.
void DiskCacheFile::touch()
{
    if (m_key.empty())
        return;
    SharedLock guard(m_descriptorMutex);
    int fd = m_writeFd >= 0 ? m_writeFd : m_readFd;
    if (!FileUtils::TouchDescriptor(fd))
        Logger::output(LogLevel::Debug, "", "Cache: Could not set last access time for %s.", m_key);
    if (m_metadata)
        m_metadata->touch();
}

bool DiskCacheFile::readMetadata()
{
    if (m_key.empty())
        return true;
    if (!m_metadata)
        return false;
    // Read into locals first, so a failure or another version leaves the members untouched.
    uint64_t size = 0, total = 0, flags = 0, version = 0, bitrate = 0;
    if (!m_metadata->read(size, total, flags, version, bitrate) || version != kVersion) {
        Logger::output(
            LogLevel::Warning, "", "Cache: Failed to read metadata from disk or version mismatch.");
        return false;
    }
    m_size = size;
    m_recordedSize = size;
    m_totalSize = total;
    m_flags = flags;
    m_version = version;
    m_bitrate = bitrate;
    return true;
}

bool DiskCacheFile::writeMetadata()
{
    if (m_key.empty())
        return true;
    if (m_access != Access::Write || isLocalFile())
        return false;
    // One copy serves both the stored figure and m_recordedSize, so the two cannot differ.
    const uint64_t size = m_size;
    if (!m_metadata || !m_metadata->write(size, m_totalSize, m_flags, m_version, m_bitrate)) {
        Logger::output(LogLevel::Error, "", "Cache: Failed to write metadata to disk.");
        return false;
    }
    m_recordedSize = size;
    return true;
}

bool DiskCacheFile::recordSize()
{
    // Covers what was appended since the last MiB step: stopping at 5.5 MiB would otherwise leave
    // a smaller size on record, and the next opening would cut the rest. Having nothing to store
    // counts as success.
    if (m_key.empty() || m_access != Access::Write || isLocalFile() || m_size == m_recordedSize)
        return true;
    return writeMetadata();
}

bool DiskCacheFile::setValidator(const std::string& validator)
{
    if (m_key.empty() || m_access != Access::Write || isLocalFile() || !m_metadata)
        return false;
    // An unusable value is stored as "" and still succeeds; the entry then simply names no
    // version.
    const std::string value = IsUsableValidator(validator) ? validator : std::string();
    if (!m_metadata->writeValidator(value)) {
        // An old value must not stay to stand for the new bytes.
        m_metadata->writeValidator("");
        m_validator.clear();
        return false;
    }
    m_validator = value;
    return true;
}
