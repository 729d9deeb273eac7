/*
 * Runs the playback cache folder: it counts the users of each key, evicts entries by access time,
 * and brings media files in from offline storage or out to it. The lock counts and the cleanup's
 * deletions share m_mutex, so a key cannot become locked between the check and the removal of its
 * file. A cleanup request first measures the folder with a pass that deletes nothing, derives a
 * target size from it, and leaves the deleting pass to a detached thread. Adoption and promotion
 * both end in copyFile, which tries a hard link before it copies.
 */
#include "cache/DiskCacheManager.h"

#include "cache/DiskCacheFile.h"
#include "core/FileUtils.h"
#include "core/JsonDocument.h"
#include "core/Logger.h"
#include "core/Settings.h"
#include "core/ThreadUtils.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr uint64_t kMiB = 1048576;
constexpr int64_t kCleanupQuietSeconds = 3600;
constexpr int64_t kSpareWantedMB = 1024;
constexpr uint64_t kReservedMB = 200;

int64_t SystemClock()
{
    return int64_t(::time(nullptr));
}

std::atomic<int64_t (*)()> g_clock {&SystemClock};
// Atomic because a detached cleanup thread may load the hook while another thread replaces it.
std::atomic<void (*)()> g_afterListing {nullptr};

struct DiskCacheEntry {
    std::string name;
    std::string path;
    int64_t size = 0;
    int64_t accessTime = 0;
};

// Whether a link failure means the file system cannot link here, so that a
// copy is the right fallback (any other failure is a real error).
bool LinkUnsupported(int error)
{
    // EMLINK concerns the link count of this one file rather than the file system, but a copy gets
    // around it just the same.
    return error == EXDEV || error == EPERM || error == EOPNOTSUPP || error == EMLINK;
}

// Moves a finished temporary file to its name, never over an existing file.
bool MoveIntoPlace(const std::string& from, const std::string& to)
{
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    // EINVAL is the answer of a file system without RENAME_NOREPLACE, so only then is the plain
    // move used. An existing target fails with EEXIST and ends in false.
    if (errno == EINVAL && !FileUtils::Exists(to))
        return FileUtils::Move(from, to);
    return false;
}

// The temporary file sits in the target's own folder, so the final rename stays within one
// directory. For "/c/ab" in process 12 the name is "/c/.ab.tmp-12-" plus the thread's hash.
// Process and thread keep parallel copies apart, while one thread gets the same name again for the
// same target.
std::string TemporaryNameFor(const std::string& to)
{
    auto slash = to.find_last_of('/');
    std::string folder = slash == std::string::npos ? std::string(".") : to.substr(0, slash);
    std::string name = slash == std::string::npos ? to : to.substr(slash + 1);
    // A leading dot keeps the cache cleanup away from half-copied files.
    return folder + "/." + name + ".tmp-" + std::to_string(::getpid()) + "-"
        + std::to_string(std::hash<std::thread::id>()(std::this_thread::get_id()));
}

} // namespace

void DiskCacheManager::SetClockForTesting(int64_t (*clock)())
{
    g_clock = clock ? clock : &SystemClock;
}

void DiskCacheManager::SetAfterListingHookForTesting(void (*hook)())
{
    g_afterListing = hook;
}

// Starting 3000 seconds in the past shortens the first quiet period: the 3601 seconds
// ShouldCleanUp waits for are reached 601 seconds after construction.
DiskCacheManager::DiskCacheManager()
    : m_lastCleanup(g_clock.load()() - 3000)
{
}

DiskCacheManager* DiskCacheManager::GetSingleton()
{
    // As the object is never freed, detached cleanup threads can keep using their pointer to it.
    static std::once_flag once;
    static DiskCacheManager* instance = nullptr;
    std::call_once(once, [] { instance = new DiskCacheManager(); });
    return instance;
}

void DiskCacheManager::CreateSingletonStatic()
{
    GetSingleton();
}

DiskCacheManager& DiskCacheManager::Get()
{
    return *GetSingleton();
}

void DiskCacheManager::setSettings(const std::shared_ptr<Settings>& settings)
{
    LockGuard<Mutex> guard(m_mutex);
    m_settings = settings;
}

std::shared_ptr<Settings> DiskCacheManager::settings()
{
    LockGuard<Mutex> guard(m_mutex);
    return m_settings;
}

void DiskCacheManager::setOfflinePaths(const std::vector<std::string>& paths)
{
    LockGuard<Mutex> guard(m_mutex);
    m_offlinePaths = paths;
    // The new folders may lie on another file system, so -1 makes the next query probe again.
    m_hardLinkSupport = -1;
}

std::vector<std::string> DiskCacheManager::getOfflinePaths()
{
    LockGuard<Mutex> guard(m_mutex);
    return m_offlinePaths;
}

void DiskCacheManager::lock(const std::string& key)
{
    LockGuard<Mutex> guard(m_mutex);
    int count = ++m_lockCounts[key];
    ++m_lockGeneration;
    // Generations are compared only by a running cleanup. Recording them at other times would let
    // the map grow with each new key.
    if (m_runningCleanups > 0)
        m_lastLockGeneration[key] = m_lockGeneration;
    Logger::output(LogLevel::Debug, "", "Cache: Locking %s (count=%d), now in use %d.", key, count,
        int(m_lockCounts.size()));
}

void DiskCacheManager::unlock(const std::string& key)
{
    LockGuard<Mutex> guard(m_mutex);
    auto it = m_lockCounts.find(key);
    int count = it == m_lockCounts.end() ? 0 : it->second;
    Logger::output(LogLevel::Debug, "", "Cache: Unlocking %s (count=%d), now in use %d.", key, count,
        int(m_lockCounts.size()));
    // The key is erased at zero because isLockedLocked tests for presence, not for the count. Two
    // locks need two unlocks: 2 becomes 1 and stays, 1 becomes 0 and goes. Unlocking an unknown
    // key changes nothing.
    if (it != m_lockCounts.end() && --it->second <= 0)
        m_lockCounts.erase(it);
}

bool DiskCacheManager::isLocked(const std::string& key)
{
    LockGuard<Mutex> guard(m_mutex);
    return isLockedLocked(key);
}

// Needs m_mutex held by the caller, so that cleanup can test a key and remove its file within one
// locked section.
bool DiskCacheManager::isLockedLocked(const std::string& key) const
{
    m_mutex.assertHeld();
    return m_lockCounts.count(key) != 0;
}

bool DiskCacheManager::claimWriter(const std::string& key)
{
    LockGuard<Mutex> guard(m_mutex);
    // The insert is test and claim in one step: it reports true only if the key was not there yet.
    return m_writers.insert(key).second;
}

void DiskCacheManager::releaseWriter(const std::string& key)
{
    LockGuard<Mutex> guard(m_mutex);
    m_writers.erase(key);
}

size_t DiskCacheManager::trackedLockGenerations()
{
    LockGuard<Mutex> guard(m_mutex);
    return m_lastLockGeneration.size();
}

bool DiskCacheManager::IsValidKey(const std::string& key)
{
    // Keys are appended to folder paths. A slash would lead to another folder, the leading dot
    // test also covers "." and "..", and an embedded null would end the path early in C calls.
    return !key.empty() && key[0] != '.' && key.find('/') == std::string::npos
        && key.find('\0') == std::string::npos;
}

std::string DiskCacheManager::getCachePath()
{
    std::string base = FileUtils::GetEnvironment("XDG_CACHE_HOME");
    // A relative value would tie the folder to the working directory, so it is treated like an
    // unset one.
    if (base.empty() || base[0] != '/') {
        base = FileUtils::GetEnvironment("HOME") + "/.cache";
    }
    FileUtils::MakeDirectory(base);
    std::string path = base + "/Zembrid";
    FileUtils::MakeDirectory(path);
    path += "/Media";
    if (!FileUtils::MakeDirectory(path))
        Logger::output(LogLevel::Error, "", "Cache: Error creating directory %s.", path);
    return path;
}

void DiskCacheManager::setCacheMaxSize(uint64_t mb)
{
    m_maxSizeMB = mb;
    // The exchange hands true to exactly one call, even when several threads set the size at once.
    if (m_firstMaxSize.exchange(false))
        return;
    asyncCleanup(true, 0);
}

uint64_t DiskCacheManager::UsableFreeSpace(uint64_t freeMB)
{
    // The comparison keeps the unsigned subtraction from wrapping: 150 MB free gives 0, 1000 MB
    // gives 800.
    return freeMB <= kReservedMB ? 0 : freeMB - kReservedMB;
}

uint64_t DiskCacheManager::getCacheFreeSize()
{
    return UsableFreeSpace(FileUtils::FreeSpaceInMB(getCachePath()));
}

// With 2000 MB to spare, 3600 seconds since the last cleanup is still too early and 3601 is
// enough. With 1000 MB to spare the answer is yes at any time.
bool DiskCacheManager::ShouldCleanUp(bool force, int64_t secondsSinceLastCleanup, int64_t spareMB)
{
    // Inside the hour after a cleanup only a shortage of spare space cleans.
    return force || secondsSinceLastCleanup >= kCleanupQuietSeconds + 1 || spareMB < kSpareWantedMB;
}

// The cache may keep its present size plus the spare room, up to the limit. With a limit of 512
// and a cache of 400, a spare of -100 gives 300 and a spare of 2000 gives 512. A cache of 50 with
// a spare of -100 gives 0.
int64_t DiskCacheManager::CleanupTarget(uint64_t maxMB, int64_t cacheMB, int64_t spareMB)
{
    // When even an empty cache cannot make the room asked for, the target
    // bottoms out at 0: everything not in use goes.
    return std::max<int64_t>(0, std::min<int64_t>(int64_t(maxMB), cacheMB + spareMB));
}

// Runs on the calling thread (a Buffering Thread, the thread that drops an
// entry, a host thread) up to the start of the Cache Cleanup thread.
void DiskCacheManager::asyncCleanup(bool force, uint64_t neededMB)
{
    // Signed, because the request may exceed the free space: 300 MB usable less 500 needed is
    // -200, which CleanupTarget takes off the cache size.
    int64_t spare = int64_t(getCacheFreeSize()) - int64_t(neededMB);
    int64_t now = g_clock.load()();
    if (!ShouldCleanUp(force, now - m_lastCleanup.load(), spare))
        return;
    // This lists the whole folder on the calling thread; the division turns KiB into MB.
    int64_t cacheMB = int64_t(getCacheSize() / 1024);
    int64_t target = CleanupTarget(m_maxSizeMB.load(), cacheMB, spare);
    Logger::output(LogLevel::Debug, "",
        "Cache: Cleaning up, free disk space (%d MB), cache size (%d MB), max cache size (%d MB).",
        int(spare), int(cacheMB), int(target));
    // Set before the thread starts, so that unforced requests arriving during the cleanup already
    // fall into the quiet period unless space is short.
    m_lastCleanup = now;
    std::thread([this, target] {
        ThreadUtils::SetCurrentThreadName("Cache Cleanup");
        cleanup(uint64_t(target), true);
    }).detach();
}

// Runs on a Cache Cleanup thread, and on the caller's for a listing
// (getCacheSize) or a reset of the whole cache (a host thread).
uint64_t DiskCacheManager::cleanup(uint64_t maxMB, bool deleteFiles)
{
    const uint64_t limit = maxMB * kMiB;
    uint64_t kept = 0;
    size_t deleted = 0;
    std::string folder = getCachePath();

    uint64_t listedAt;
    {
        // From here on each lock is remembered, so that an entry opened after
        // the listing is kept; once no cleanup runs the record is dropped.
        LockGuard<Mutex> guard(m_mutex);
        // Must be taken before the folder is listed: a lock made during or after the listing then
        // has a higher generation than listedAt.
        listedAt = m_lockGeneration;
        ++m_runningCleanups;
    }

    std::vector<DiskCacheEntry> entries;
    for (const auto& item : FileUtils::ListDirectory(folder)) {
        // Only entry files count: no folders, no temporary copies.
        if (item.isDirectory || item.name.empty() || item.name[0] == '.')
            continue;
        DiskCacheEntry entry;
        entry.name = item.name;
        entry.path = folder + "/" + item.name;
        FileUtils::Info info = FileUtils::GetInfo(entry.path);
        if (!info.exists || info.isDirectory)
            continue;
        entry.size = info.size;
        entry.accessTime = info.accessTime;
        entries.push_back(std::move(entry));
    }
    if (auto hook = g_afterListing.load())
        hook();
    // Most recently used first, so the limit is filled with recent entries and the older ones fall
    // beyond it.
    std::stable_sort(entries.begin(), entries.end(),
        [](const DiskCacheEntry& a, const DiskCacheEntry& b) { return a.accessTime > b.accessTime; });

    for (const auto& entry : entries) {
        // Companion files; the folder around them may have any name.
        if (entry.name.find(".dat") != std::string::npos)
            continue;
        // Reaching the limit exactly is already too much, so a limit of 0 selects every entry.
        // With a limit of 512 MB and entries of 200, 200, 200 and 50 MB, the first two make 400,
        // the third would make 600 and is deleted, and the fourth still fits at 450.
        if (deleteFiles && kept + uint64_t(entry.size) >= limit) {
            // Checked and removed under the lock, so an entry opened meanwhile
            // (or opened and closed again since the listing) is never deleted.
            LockGuard<Mutex> guard(m_mutex);
            auto last = m_lastLockGeneration.find(entry.name);
            bool reopened = last != m_lastLockGeneration.end() && last->second > listedAt;
            if (!isLockedLocked(entry.name) && !reopened) {
                Logger::output(LogLevel::Debug, "", "Cache: Deleting %s", entry.path);
                FileUtils::Remove(entry.path);
                // The companion goes with its entry, since the loop passes over companions and
                // leaves them out of the size.
                FileUtils::Remove(entry.path + ".dat");
                ++deleted;
                continue;
            }
        }
        // Entries in use count even beyond the limit, so the size returned can exceed maxMB.
        kept += uint64_t(entry.size);
    }

    {
        LockGuard<Mutex> guard(m_mutex);
        // Cleanups can overlap, and only the last one to finish may drop the record the others
        // still compare against.
        if (--m_runningCleanups == 0)
            m_lastLockGeneration.clear();
    }

    if (deleteFiles)
        Logger::output(LogLevel::Info, "",
            "Cache: Max size was %zu MB, deleted %zu files in cache, %.1f MB remain (real cleanup #%d).",
            size_t(maxMB), deleted, double(kept) / 1048576.0, m_cleanups.load());
    // Only passes that deleted something are counted, so the log line above shows the number of
    // earlier ones.
    if (deleted > 0)
        ++m_cleanups;
    return kept / 1024;
}

uint64_t DiskCacheManager::getCacheSize()
{
    return cleanup(m_maxSizeMB.load(), false);
}

uint64_t DiskCacheManager::resetCache()
{
    return cleanup(0, true);
}

bool DiskCacheManager::assimilateOfflineMediaFile(
    const std::string& key, const std::string& cachePath, uint64_t& bitrate)
{
    auto s = settings();
    if (!s)
        return false;
    PreferDownloadedMedia prefer = s->preferDownloadedMedia.load();
    if (prefer == PreferDownloadedMedia::Never
        || (prefer == PreferDownloadedMedia::OnCellular && s->networkType.load() != NetworkType::Cellular))
        return false;
    if (!IsValidKey(key)) {
        Logger::output(
            LogLevel::Error, "", "Cache: Refusing to adopt an offline file for the key '%s'.", key);
        return false;
    }
    // An entry already in the cache wins over the offline copy.
    if (FileUtils::Exists(cachePath))
        return false;

    for (const auto& base : getOfflinePaths()) {
        // Two layouts are tried for each base. The key "abcdef" is looked up as media/ab/abcdef
        // first, then directly inside each other subfolder. A key of one character has no prefix
        // folder and skips the first layout.
        if (key.size() >= 2) {
            std::string folder = base + "/media/" + key.substr(0, 2) + "/";
            if (adoptOfflineMediaFile(folder + key, folder + key + "-media.json", cachePath, bitrate))
                return true;
        }
        for (const auto& item : FileUtils::ListDirectory(base)) {
            if (!item.isDirectory || item.name == "media")
                continue;
            std::string folder = base + "/" + item.name + "/";
            if (adoptOfflineMediaFile(folder + key, folder + key + "-media.json", cachePath, bitrate))
                return true;
        }
    }
    return false;
}

bool DiskCacheManager::adoptOfflineMediaFile(
    const std::string& source, const std::string& mediaJson, const std::string& cachePath, uint64_t& bitrate)
{
    FileUtils::Info info = FileUtils::GetInfo(source);
    if (!info.exists || info.isDirectory)
        return false;
    // The JSON is optional: if it is missing or cannot be parsed, the adoption goes on and bitrate
    // keeps the caller's value.
    if (FileUtils::Exists(mediaJson))
        loadMediaInfo(mediaJson, bitrate);
    if (!copyFile(source, cachePath))
        return false;
    Logger::output(LogLevel::Info, "", "Cache: Adopted offline media file '%s' with bitrate %zu kbps.",
        source, size_t(bitrate));
    return true;
}

bool DiskCacheManager::loadMediaInfo(const std::string& mediaJson, uint64_t& bitrate)
{
    std::string text;
    if (!FileUtils::ReadWholeFile(mediaJson, text))
        return false;
    auto doc = JsonDocument::Parse(text);
    if (!doc)
        return false;
    int value = GetVal<int>(doc->document(), "bitrate", 0);
    // A negative number would turn into a huge unsigned one, so it becomes 0, like a missing
    // bitrate.
    bitrate = value > 0 ? uint64_t(value) : 0;
    return true;
}

int DiskCacheManager::promoteCachedMediaFile(const std::string& key, const std::string& destination)
{
    if (!IsValidKey(key)) {
        Logger::output(LogLevel::Error, "", "Cache: Refusing to promote the key '%s'.", key);
        return PromoteFailed;
    }
    std::string entryPath = getCachePath() + "/" + key;
    if (!FileUtils::Exists(entryPath)) {
        Logger::output(LogLevel::Info, "", "Cache: Cannot promote %s; playback cache entry is missing.", key);
        return PromoteMissing;
    }
    // Read-only: a reader may be writing this entry right now.
    DiskCacheFile entry(key, nullptr, 0, DiskCacheFile::Access::ReadOnly);
    if (entry.totalSize() == 0) {
        Logger::output(
            LogLevel::Info, "", "Cache: Cannot promote %s; playback cache metadata is missing.", key);
        return PromoteMissing;
    }
    if (!entry.isFullyCached()) {
        Logger::output(LogLevel::Info, "",
            "Cache: Cannot promote %s yet; playback cache is partial (%zu/%zu bytes).", key,
            size_t(entry.size()), size_t(entry.totalSize()));
        return PromotePartial;
    }
    FileUtils::Info existing = FileUtils::GetInfo(destination);
    if (existing.exists) {
        // A file of the right size counts as promoted, which lets the call be repeated. The
        // contents are not compared.
        if (!existing.isDirectory && uint64_t(existing.size) == entry.totalSize())
            return PromoteDone;
        Logger::output(LogLevel::Error, "", "Cache: Refusing to promote %s over mismatched destination '%s'.",
            key, destination);
        return PromoteFailed;
    }
    // Where a hard link succeeds, both names share one file, and a later cleanup removes only the
    // cache's name.
    if (!copyFile(entry.path(), destination)) {
        Logger::output(LogLevel::Error, "", "Cache: Failed to promote playback cache entry %s to '%s'.", key,
            destination);
        return PromoteFailed;
    }
    Logger::output(LogLevel::Info, "",
        "Cache: Promoted playback cache entry %s to offline storage (%zu bytes).", key,
        size_t(entry.totalSize()));
    return PromoteDone;
}

bool DiskCacheManager::tryHardLink(const std::string& from, const std::string& to)
{
    return FileUtils::HardLink(from, to);
}

bool DiskCacheManager::copyFile(const std::string& from, const std::string& to)
{
    // Cleared so that a value left from an earlier call cannot pass for a reason to copy.
    errno = 0;
    if (tryHardLink(from, to))
        return true;
    int error = errno;
    // An existing target ends here too, as EEXIST is not among the fallback errors.
    if (!LinkUnsupported(error)) {
        Logger::output(LogLevel::Error, "", "Cache: Couldn't link '%s' to '%s': %d", from, to, error);
        return false;
    }
    // The copy grows under the temporary name, so a partial file never appears under the final
    // one.
    std::string temporary = TemporaryNameFor(to);
    FileUtils::Remove(temporary);
    if (!FileUtils::Copy(from, temporary)) {
        FileUtils::Remove(temporary);
        return false;
    }
    if (!MoveIntoPlace(temporary, to)) {
        Logger::output(
            LogLevel::Error, "", "Cache: Couldn't move the copy of '%s' to '%s': %d", from, to, errno);
        FileUtils::Remove(temporary);
        return false;
    }
    return true;
}

bool DiskCacheManager::offlineFilesystemSupportsHardLinks()
{
    int verdict = m_hardLinkSupport.load();
    // Any value other than 0 or 1 means undecided.
    if (verdict == 0 || verdict == 1)
        return verdict == 1;
    bool supported = true;
    int probed = 0;
    for (const auto& base : getOfflinePaths()) {
        FileUtils::Info info = FileUtils::GetInfo(base);
        if (!info.exists || !info.isDirectory)
            continue;
        std::string probe = base + "/.tavrin-link-probe";
        std::string link = probe + "-link";
        // A link left from an interrupted probe would make the new link fail and look like missing
        // support.
        FileUtils::Remove(probe);
        FileUtils::Remove(link);
        // A folder that cannot be written says nothing about links and is passed over.
        if (!FileUtils::WriteWholeFile(probe, "probe"))
            continue;
        ++probed;
        bool linked = tryHardLink(probe, link);
        FileUtils::Remove(link);
        FileUtils::Remove(probe);
        // One folder without links decides for all of them.
        if (!linked) {
            Logger::output(LogLevel::Debug, "", "Cache: Offline path %s does not support hard links.", base);
            supported = false;
            break;
        }
    }
    // With nothing probed the answer is an assumption, so it is not stored and the next call
    // probes again.
    if (probed == 0 && supported)
        return true;
    m_hardLinkSupport = supported ? 1 : 0;
    return supported;
}
