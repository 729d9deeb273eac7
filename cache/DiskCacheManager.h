#pragma once

#include "core/Mutex.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

class Settings;

// The process-wide owner of the playback disk cache: its folder, the in-use
// count of every key with an entry object open, the size limit and the cleanup
// of least recently used entries, the adoption of the host's offline copies
// and the promotion of complete entries into the host's offline storage.
class DiskCacheManager {
public:
    // Results of promoteCachedMediaFile.
    enum PromoteResult : int {
        PromoteMissing = 0,
        PromoteDone = 1,
        PromotePartial = 2,
        PromoteFailed = 3,
    };

    // The singleton, made on first use and never destroyed.
    static DiskCacheManager& Get();

    void setSettings(const std::shared_ptr<Settings>& settings);
    // Replaces the offline storage folders and forgets the hard-link verdict.
    void setOfflinePaths(const std::vector<std::string>& paths);
    std::vector<std::string> getOfflinePaths();

    // In-use counting of cache keys (any thread).
    void lock(const std::string& key);
    void unlock(const std::string& key);
    bool isLocked(const std::string& key);
    // The one writer of each key: true when the caller is now the key's
    // writer, false while another entry object writes it. Each true is
    // matched by releaseWriter.
    bool claimWriter(const std::string& key);
    void releaseWriter(const std::string& key);
    // Keys whose last lock a running cleanup may still have to know of.
    size_t trackedLockGenerations();

    // A key names a file inside the cache folder: a plain file name, and not a
    // hidden one (those are the cache's temporary copies).
    static bool IsValidKey(const std::string& key);

    // The cache folder, created level by level when missing.
    std::string getCachePath();

    // The size limit in MB; every call but the first starts a cleanup.
    void setCacheMaxSize(uint64_t mb);
    uint64_t getCacheMaxSize() const { return m_maxSizeMB.load(); }

    // Decides on the calling thread whether to clean up, then deletes on a
    // detached thread of its own.
    void asyncCleanup(bool force, uint64_t neededMB);
    // Deletes the oldest entries not in use beyond maxMB (when deleteFiles) and
    // returns the size kept, in KiB.
    uint64_t cleanup(uint64_t maxMB, bool deleteFiles);
    uint64_t getCacheSize(); // KiB
    uint64_t resetCache(); // deletes every entry not in use; KiB kept
    uint64_t getCacheFreeSize(); // MB, 200 MB kept in reserve
    int getCleanups() const { return m_cleanups.load(); }

    // Adoption of the host's offline copy of an item into the cache path.
    bool assimilateOfflineMediaFile(const std::string& key, const std::string& cachePath, uint64_t& bitrate);
    bool adoptOfflineMediaFile(const std::string& source, const std::string& mediaJson,
        const std::string& cachePath, uint64_t& bitrate);
    bool loadMediaInfo(const std::string& mediaJson, uint64_t& bitrate);

    int promoteCachedMediaFile(const std::string& key, const std::string& destination);

    // A hard link where the file system allows, else a copy under a temporary
    // name renamed into place. Never replaces an existing file.
    bool copyFile(const std::string& from, const std::string& to);
    bool tryHardLink(const std::string& from, const std::string& to);
    bool offlineFilesystemSupportsHardLinks();

    // The cleanup decision: whether a request cleans now, and down to what size (MB).
    static bool ShouldCleanUp(bool force, int64_t secondsSinceLastCleanup, int64_t spareMB);
    static int64_t CleanupTarget(uint64_t maxMB, int64_t cacheMB, int64_t spareMB);
    // Free MB after the 200 MB reserve.
    static uint64_t UsableFreeSpace(uint64_t freeMB);

    // Test seams: the clock of the cleanup decision, and the time of the last cleanup.
    void setLastCleanupForTesting(int64_t seconds) { m_lastCleanup = seconds; }
    static void SetClockForTesting(int64_t (*clock)());
    // Runs between a cleanup's listing of the folder and its deletions.
    static void SetAfterListingHookForTesting(void (*hook)());

private:
    DiskCacheManager();
    static DiskCacheManager* GetSingleton();
    static void CreateSingletonStatic();
    bool isLockedLocked(const std::string& key) const REQUIRES(m_mutex);
    std::shared_ptr<Settings> settings();

    Mutex m_mutex;
    std::shared_ptr<Settings> m_settings GUARDED_BY(m_mutex);
    std::map<std::string, int> m_lockCounts GUARDED_BY(m_mutex);
    // Lock generation of each key's last lock: an entry opened since a
    // cleanup listed the folder is kept by that cleanup. Only kept while a
    // cleanup runs.
    std::map<std::string, uint64_t> m_lastLockGeneration GUARDED_BY(m_mutex);
    uint64_t m_lockGeneration GUARDED_BY(m_mutex) = 0;
    int m_runningCleanups GUARDED_BY(m_mutex) = 0;
    std::set<std::string> m_writers GUARDED_BY(m_mutex);
    std::atomic<uint64_t> m_maxSizeMB {512};
    std::atomic<int64_t> m_lastCleanup;
    std::vector<std::string> m_offlinePaths GUARDED_BY(m_mutex);
    std::atomic<int> m_cleanups {0};
    std::atomic<int> m_hardLinkSupport {-1};
    std::atomic<bool> m_firstMaxSize {true};
};
