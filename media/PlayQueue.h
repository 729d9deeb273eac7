#pragma once

#include "cache/CachingFileReaderObserver.h"
#include "core/Mutex.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

class CachingFileReader;
class CachingFileReaderStream;
class MediaItem;
class MediaPart;
class MediaSource;
class Settings;

// The player's view of the server's play queue. After each change of the
// current item it fetches a window of the queue around it, and while the player
// downloads nothing itself it pre-caches, one at a time, the items after the
// next one into the disk cache. A stream that comes to an item whose pre-cache
// is running takes that reader over (attachToStream, under mutex()).
//
// Lock order: m_mutex before the cache manager's mutex and before a reader's
// locks. The observer slots run on a reader's thread and take no lock.
class PlayQueue : public CachingFileReaderObserver, public std::enable_shared_from_this<PlayQueue> {
public:
    using CacheCompleteCallback = std::function<void(const std::string& uuid, const std::string& path)>;

    // The debounce of refresh requests. The default is the engine's; tests shorten it.
    struct Timings {
        int refreshDelayMs = 1000;
    };
    static void SetTimings(const Timings& timings);

    explicit PlayQueue(const std::shared_ptr<Settings>& settings);
    virtual ~PlayQueue();

    // Buffering changes of the queue's own readers are never reported.
    bool onBufferingEnabled() override { return false; }
    // Both end a pre-cache; they hand the work to a thread of their own.
    void onCachingComplete(const std::string& key) override;
    void onCachingErrored(const std::string& key) override;

    // Player-facing; any thread.
    void set(const std::shared_ptr<MediaSource>& source, const std::string& path);
    void clear();
    void asyncRefresh();
    void setCurrentItem(const std::string& identifier, const std::shared_ptr<MediaSource>& source);
    void setItemActive(const std::string& identifier, bool active);
    void onNetworkSwitch();
    void setCacheCompleteCallback(const CacheCompleteCallback& callback);
    // Held by a caching stream while it makes its reader.
    RecursiveMutex& mutex() RETURN_CAPABILITY(m_mutex) { return m_mutex; }
    // The running pre-cache reader for that uuid, handed over, or null.
    std::shared_ptr<CachingFileReader> attachToStream(
        const std::shared_ptr<CachingFileReaderStream>& stream, const std::string& uuid);
    // Whether the queue item with that uuid is completely cached, and where.
    bool resolveCachedItemPath(const std::string& uuid, std::string& path);

    // The text after the last "/" of a source identifier.
    static std::string NormalizeIdentifier(const std::string& identifier);
    // The items of a window JSON text; parts whose endpoint is not a path on
    // the server are refused.
    static std::vector<std::shared_ptr<MediaItem>> ParseWindow(
        const std::string& json, const std::string& queueSourceIdentifier);

    // What is being pre-cached now ("" when nothing).
    std::string precachingUuid();
    size_t itemCount();

private:
    void refresh(int generation);
    void lookForWork();
    void precache(const std::shared_ptr<MediaSource>& source, const std::shared_ptr<MediaItem>& item,
        const std::shared_ptr<MediaPart>& part) REQUIRES(m_mutex);
    void stopWorking();
    void onPrecacheCompleted(const std::string& uuid);
    std::shared_ptr<MediaPart> selectPart(
        const std::shared_ptr<MediaSource>& source, const std::shared_ptr<MediaItem>& item);

    std::shared_ptr<Settings> m_settings;
    RecursiveMutex m_mutex;
    std::shared_ptr<CachingFileReader> m_precacheReader GUARDED_BY(m_mutex);
    std::string m_currentItemId GUARDED_BY(m_mutex);
    std::set<std::string> m_completedItems GUARDED_BY(m_mutex);
    std::set<std::string> m_activeItems GUARDED_BY(m_mutex);
    std::map<std::string, std::shared_ptr<MediaSource>> m_knownSources GUARDED_BY(m_mutex);
    std::vector<std::shared_ptr<MediaItem>> m_items GUARDED_BY(m_mutex);
    std::shared_ptr<MediaSource> m_source GUARDED_BY(m_mutex);
    std::string m_path GUARDED_BY(m_mutex);
    std::atomic<int> m_refreshGeneration {0};
    int m_lastCleanupCount GUARDED_BY(m_mutex) = 0;
    CacheCompleteCallback m_cacheCompleteCallback GUARDED_BY(m_mutex);
};
