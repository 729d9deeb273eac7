/*
 * Downloads upcoming queue items into the disk cache while nothing is playing or loading. A change
 * of the current item starts a delayed refresh(), which fetches a window of the queue and replaces
 * the item list; lookForWork() then starts one reader, and its completion report leads to the next
 * search. Work happens on short detached threads, so the shared state is guarded by one mutex,
 * which must be recursive because locked methods call each other. Sources have to be made known
 * through setCurrentItem() before items from them can be cached. The object must be owned by a
 * shared pointer.
 */
#include "media/PlayQueue.h"

#include "cache/CachingFileReader.h"
#include "cache/DiskCacheFile.h"
#include "cache/DiskCacheManager.h"
#include "core/JsonDocument.h"
#include "core/Logger.h"
#include "core/Settings.h"
#include "core/ThreadUtils.h"
#include "core/Utils.h"
#include "media/MediaItem.h"
#include "media/MediaPart.h"
#include "media/MediaSource.h"
#include "network/NetworkRequest.h"

#include <chrono>
#include <thread>

namespace {

// Read by each refresh thread when its sleep begins, so a new value doesn't shorten a sleep
// already under way. Atomic because those threads read it without the mutex.
std::atomic<int> g_refreshDelayMs {1000};

// Turns the id into text whether the server sends it as a string or a number, so that it can be
// compared with the host's string id: 17 and "17" both give "17". Anything else gives an empty
// string.
std::string IdentifierOf(const rapidjson::Value& entry)
{
    if (!entry.IsObject())
        return "";
    auto member = entry.FindMember("playQueueItemID");
    if (member == entry.MemberEnd())
        return "";
    const auto& value = member->value;
    if (value.IsString())
        return std::string(value.GetString(), value.GetStringLength());
    if (value.IsInt64())
        return std::to_string(value.GetInt64());
    // Reached only by numbers above the signed 64-bit range.
    if (value.IsUint64())
        return std::to_string(value.GetUint64());
    return "";
}

// Accepts the integer 1 as well as true. The value must be an object, since FindMember() requires
// one; ParsePart() checks that first.
bool IsSelected(const rapidjson::Value& stream)
{
    auto member = stream.FindMember("selected");
    if (member == stream.MemberEnd())
        return false;
    return (member->value.IsInt() && member->value.GetInt() == 1)
        || (member->value.IsBool() && member->value.GetBool());
}

// One element of "Media" as a part, or null when its endpoint is refused.
std::shared_ptr<MediaPart> ParsePart(const rapidjson::Value& media, const std::string& identifier)
{
    std::string container = GetVal<std::string>(media, "container", "");
    std::string codec = GetVal<std::string>(media, "audioCodec", "");
    int bitrate = GetVal<int>(media, "bitrate", 0);
    std::string endpoint;
    const rapidjson::Value* firstPart = nullptr;
    if (media.IsObject()) {
        auto parts = media.FindMember("Part");
        if (parts != media.MemberEnd() && parts->value.IsArray() && !parts->value.Empty()) {
            firstPart = &parts->value[0];
            endpoint = GetVal<std::string>(*firstPart, "key", "");
        }
    }
    // The selected stream is consulted only when the media element itself lacks a bitrate or a
    // codec.
    if ((bitrate == 0 || codec.empty()) && firstPart && firstPart->IsObject()) {
        auto streams = firstPart->FindMember("Stream");
        if (streams != firstPart->MemberEnd() && streams->value.IsArray()) {
            for (const auto& stream : streams->value.GetArray()) {
                if (!stream.IsObject() || !IsSelected(stream) || GetVal<int>(stream, "streamType", -1) != 2)
                    continue;
                // The stream's bitrate replaces the one read above, even a known one when only the
                // codec was missing. The codec is filled in only while it is empty.
                if (stream.HasMember("bitrate"))
                    bitrate = GetVal<int>(stream, "bitrate", -1);
                if (codec.empty() && stream.HasMember("codec"))
                    codec = GetVal<std::string>(stream, "codec", "");
            }
        }
    }
    // Server data names paths on the server, never local files or other hosts.
    if (!endpoint.empty() && endpoint[0] != '/') {
        Logger::output(LogLevel::Warning, "",
            "PQCache: Refusing the endpoint '%s' of item %s, it is no server path.", endpoint, identifier);
        return nullptr;
    }
    // Sample rate and channels stay 0, meaning unknown, so a transcode of such an item asks for
    // two channels. An empty endpoint also gets this far, since only a non-empty one is checked
    // above.
    return std::make_shared<MediaPart>(endpoint, bitrate, container, codec, 0, 0, false);
}

} // namespace

void PlayQueue::SetTimings(const Timings& timings)
{
    g_refreshDelayMs = timings.refreshDelayMs;
}

PlayQueue::PlayQueue(const std::shared_ptr<Settings>& settings)
    : m_settings(settings)
{
}

PlayQueue::~PlayQueue()
{
    if (m_precacheReader)
        m_precacheReader->close();
}

// Reduces an identifier to what follows its last slash: "a/b/c" becomes "c". Text without a slash
// is its own key, and a trailing slash gives an empty one.
std::string PlayQueue::NormalizeIdentifier(const std::string& identifier)
{
    auto slash = identifier.find_last_of('/');
    return slash == std::string::npos ? identifier : identifier.substr(slash + 1);
}

// Any break in the expected structure gives an empty list instead of an error. Entries without a
// "Media" array are dropped, but one whose endpoints are all refused stays as an item without
// parts, so it keeps its place in the order that lookForWork() counts.
std::vector<std::shared_ptr<MediaItem>> PlayQueue::ParseWindow(
    const std::string& json, const std::string& queueSourceIdentifier)
{
    std::vector<std::shared_ptr<MediaItem>> items;
    auto doc = JsonDocument::Parse(json);
    if (!doc)
        return items;
    const auto& root = doc->document();
    if (!root.IsObject())
        return items;
    auto container = root.FindMember("MediaContainer");
    if (container == root.MemberEnd() || !container->value.IsObject())
        return items;
    auto metadata = container->value.FindMember("Metadata");
    if (metadata == container->value.MemberEnd() || !metadata->value.IsArray())
        return items;

    for (const auto& entry : metadata->value.GetArray()) {
        if (!entry.IsObject())
            continue;
        auto media = entry.FindMember("Media");
        if (media == entry.MemberEnd() || !media->value.IsArray())
            continue;
        std::string identifier = IdentifierOf(entry);
        std::vector<std::shared_ptr<MediaPart>> parts;
        for (const auto& element : media->value.GetArray()) {
            if (auto part = ParsePart(element, identifier))
                parts.push_back(part);
        }
        // A placeholder with no token and no connections. It can't be used for requests until
        // lookForWork() or resolveCachedItemPath() swaps in the known source of the same name.
        auto source
            = std::make_shared<MediaSource>(GetVal<std::string>(entry, "source", queueSourceIdentifier), "",
                "", std::vector<std::shared_ptr<NetworkConnection>> {});
        items.push_back(std::make_shared<MediaItem>(source, parts, identifier,
            GetVal<std::string>(entry, "key", ""), GetVal<std::string>(entry, "ratingKey", ""), 0, -1, 0));
    }
    return items;
}

void PlayQueue::set(const std::shared_ptr<MediaSource>& source, const std::string& path)
{
    LockGuard<RecursiveMutex> guard(m_mutex);
    // Sources are compared by pointer, so a new object with the same contents counts as a change
    // and empties the completed set.
    if (source == m_source && path == m_path)
        return;
    Logger::output(
        LogLevel::Info, "", "PQCache: Setting play queue to %s%s", source ? source->source : "", path);
    m_source = source;
    m_path = path;
    // The old items stay listed until a refresh brings the new window; no refresh is started here.
    m_completedItems.clear();
}

void PlayQueue::clear()
{
    LockGuard<RecursiveMutex> guard(m_mutex);
    Logger::output(LogLevel::Info, "", "PQCache: Clearing.");
    m_completedItems.clear();
    m_items.clear();
    m_path.clear();
    m_source.reset();
    // Locks the mutex a second time on this thread, which the recursive mutex allows.
    stopWorking();
}

void PlayQueue::stopWorking()
{
    LockGuard<RecursiveMutex> guard(m_mutex);
    if (!m_precacheReader)
        return;
    Logger::output(LogLevel::Info, "", "PQCache: Stopping a caching operation.");
    m_precacheReader->close();
    m_precacheReader.reset();
}

void PlayQueue::setCurrentItem(const std::string& identifier, const std::shared_ptr<MediaSource>& source)
{
    LockGuard<RecursiveMutex> guard(m_mutex);
    // The first item ever set is no change, so it starts no refresh.
    bool changed = !m_currentItemId.empty() && m_currentItemId != identifier;
    m_currentItemId = identifier;
    // Stored before the refresh starts, so the search that follows it can find this source.
    if (source)
        m_knownSources[NormalizeIdentifier(source->source)] = source;
    if (changed) {
        Logger::output(LogLevel::Info, "", "PQCache: Setting current item to %s.", identifier);
        asyncRefresh();
    }
}

// Collapses quick changes into one request: each call takes a new generation number, and after the
// delay only the thread holding the latest one goes on. Three skips within the delay start three
// threads, but the first two return without fetching.
void PlayQueue::asyncRefresh()
{
    int generation = ++m_refreshGeneration;
    // A weak pointer lets the queue be destroyed while the thread sleeps; the thread then simply
    // ends.
    std::weak_ptr<PlayQueue> weak = weak_from_this();
    std::thread([weak, generation] {
        ThreadUtils::SetCurrentThreadName("PQ Refresh");
        std::this_thread::sleep_for(std::chrono::milliseconds(g_refreshDelayMs.load()));
        if (auto queue = weak.lock())
            queue->refresh(generation);
    }).detach();
}

void PlayQueue::refresh(int generation)
{
    if (m_refreshGeneration.load() != generation) {
        Logger::output(LogLevel::Debug, "", "PQCache: Ignoring refresh as a newer one came in.");
        return;
    }
    std::shared_ptr<MediaSource> source;
    std::string path;
    std::string current;
    {
        // Copies are taken so that the network request below runs without the lock and doesn't
        // block the player's calls.
        LockGuard<RecursiveMutex> guard(m_mutex);
        if (!m_source)
            return;
        source = m_source;
        path = m_path;
        current = m_currentItemId;
    }
    // The host sets the limits, so any int can arrive here; the window is one more than that.
    int64_t ahead = std::max(0, m_settings->getCacheAheadCount());
    Logger::output(LogLevel::Info, "",
        "PQCache: Requesting play queue with %lld items ahead (%d connections).",
        static_cast<long long>(ahead), int(source->connections.size()));
    // With 3 items ahead the window is 4. The id is escaped because it becomes part of the query.
    std::string request
        = path + "?window=" + std::to_string(ahead + 1) + "&center=" + Utils::UrlEncode(current);
    std::string body = NetworkRequest::Fetch(m_settings->playerInfo, source, request, true);

    std::vector<std::shared_ptr<MediaItem>> items;
    if (body.empty()) {
        Logger::output(LogLevel::Warning, "", "PQCache: Received no data.");
    } else if (!JsonDocument::Parse(body)) {
        Logger::output(
            LogLevel::Error, "", "PQCache: Unable to parse play queue (%d bytes).", int(body.size()));
    } else {
        Logger::output(LogLevel::Info, "", "PQCache: Parsed play queue from JSON (%zu bytes).", body.size());
        items = ParseWindow(body, source->source);
    }

    LockGuard<RecursiveMutex> guard(m_mutex);
    // set() or clear() may have run during the request, and then the answer belongs to another
    // queue. The source is compared by its text here, so a new object for the same source doesn't
    // discard the answer.
    if (!m_source || m_source->source != source->source || m_path != path)
        return;
    Logger::output(LogLevel::Info, "", "PQCache: Parsed %zu items (%zu currently active).", items.size(),
        m_activeItems.size());
    // An empty or unreadable answer arrives here as an empty list and also replaces the old items,
    // which leaves lookForWork() nothing to do.
    m_items = items;
    if (m_activeItems.empty())
        lookForWork();
}

// Playback comes first: while at least one item is active, pre-caching is stopped, and it resumes
// when the last one is released. Marking an item inactive once is enough, even if it was marked
// active twice.
void PlayQueue::setItemActive(const std::string& identifier, bool active)
{
    LockGuard<RecursiveMutex> guard(m_mutex);
    if (active)
        m_activeItems.insert(identifier);
    else
        m_activeItems.erase(identifier);
    Logger::output(LogLevel::Info, "", "PQCache: Set item %s active to %d, %zu active remaining.", identifier,
        int(active), m_activeItems.size());
    if (m_activeItems.empty())
        lookForWork();
    else
        stopWorking();
}

std::shared_ptr<MediaPart> PlayQueue::selectPart(
    const std::shared_ptr<MediaSource>& source, const std::shared_ptr<MediaItem>& item)
{
    // Cellular never counts as local, even when the source's first connection does, so the bitrate
    // limit for remote playback applies.
    bool local = m_settings->networkType.load() != NetworkType::Cellular && source->local();
    bool transcoded = false;
    return item->selectPart(m_settings, m_settings->getTranscodeBitrateThreshold(local), false, transcoded);
}

// Starts at most one download per call, for the first item in range that isn't cached yet. It does
// nothing while a reader exists or an item is active, so it may be called after any change of
// state.
void PlayQueue::lookForWork()
{
    LockGuard<RecursiveMutex> guard(m_mutex);
    if (m_precacheReader || !m_activeItems.empty() || m_items.empty())
        return;
    // After a cache cleanup a remembered completion may no longer hold, so the set is emptied and
    // the items are looked up on disk again.
    int cleanups = DiskCacheManager::Get().getCleanups();
    if (cleanups != m_lastCleanupCount) {
        Logger::output(LogLevel::Info, "", "PQCache: Clearing completed set.");
        m_lastCleanupCount = cleanups;
        m_completedItems.clear();
    }
    size_t ahead = size_t(std::max(0, m_settings->getCacheAheadCount()));
    Logger::output(LogLevel::Info, "",
        "PQCache: Looking for %zu items ahead (total of %d) to pre-cache with network type of %d", ahead,
        int(m_items.size()), int(m_settings->networkType.load()));

    bool foundCurrent = false;
    bool skippedNext = false;
    size_t position = 0;
    int done = 0;
    for (const auto& item : m_items) {
        // Items up to and including the current one are passed over. If the current item isn't in
        // the list, nothing is cached.
        if (!foundCurrent) {
            if (item->identifier == m_currentItemId) {
                Logger::output(LogLevel::Info, "", "PQCache: Found current item.");
                foundCurrent = true;
            }
            continue;
        }
        if (!skippedNext) {
            // The player opens the next item itself.
            skippedNext = true;
            continue;
        }
        // Counting starts after the skipped next item. For A B C D E with B current and 1 ahead, C
        // is left to the player, D has position 1 and is handled, and E has position 2 and is out
        // of range.
        if (++position > ahead)
            continue;
        std::string key = NormalizeIdentifier(item->source ? item->source->source : "");
        auto known = m_knownSources.find(key);
        bool completed = m_completedItems.count(item->uuid) != 0;
        // An item that can't or needn't be fetched is stepped over, and the search goes on with
        // the one behind it.
        if (known == m_knownSources.end() || completed) {
            if (known == m_knownSources.end())
                Logger::output(
                    LogLevel::Warning, "", "PQCache: Couldn't find source %s, or already completed.", key);
            if (completed)
                ++done;
            continue;
        }
        // Must come before selectPart(), which takes the token and connections from the item's
        // source. The uuid doesn't change with it.
        item->source = known->second;
        auto part = selectPart(known->second, item);
        // Only a look: the entry may be in the middle of being written by a reader.
        DiskCacheFile entry(item->uuid, part, 0, DiskCacheFile::Access::ReadOnly);
        if (entry.isFullyCached()) {
            m_completedItems.insert(item->uuid);
            ++done;
            continue;
        }
        Logger::output(
            LogLevel::Info, "", "PQCache: Pre-caching %s (%zu after next).", item->identifier, position);
        precache(known->second, item, part);
        // The rest waits: onPrecacheCompleted() calls this method again once the reader has
        // reported.
        return;
    }
    Logger::output(
        LogLevel::Info, "", "PQCache: We have %d items successfully precached after current.", done);
}

void PlayQueue::precache(const std::shared_ptr<MediaSource>& source, const std::shared_ptr<MediaItem>& item,
    const std::shared_ptr<MediaPart>& part)
{
    int flags = source->isPodcastProvider() ? int(DiskCacheFile::kFlagPicky) : 0;
    m_precacheReader
        = std::make_shared<CachingFileReader>(nullptr, item->uuid, part, source->connections, flags);
    // The observer is set before open(), so a report can't come before there is someone to receive
    // it. The uuid passed here comes back as the key of the report.
    m_precacheReader->setObserver(shared_from_this(), item->uuid);
    m_precacheReader->setSpeedLimit(m_settings->precacheNetworkSpeed.load(), true);
    m_precacheReader->open(0);
}

void PlayQueue::onCachingComplete(const std::string& key)
{
    // On the reader's own thread, which must not close it: hand over.
    std::shared_ptr<PlayQueue> self = shared_from_this();
    // The shared pointer keeps the queue alive until the report has been handled.
    std::thread([self, key] {
        ThreadUtils::SetCurrentThreadName("PQ Precached");
        self->onPrecacheCompleted(key);
    }).detach();
}

// A failure takes the same path as a success. The uuid enters the completed set, so the search
// moves on to the next item and doesn't retry this one at once; a file that isn't complete is not
// given to the callback.
void PlayQueue::onCachingErrored(const std::string& key)
{
    onCachingComplete(key);
}

void PlayQueue::onPrecacheCompleted(const std::string& uuid)
{
    std::string path;
    CacheCompleteCallback callback;
    {
        LockGuard<RecursiveMutex> guard(m_mutex);
        m_completedItems.insert(uuid);
        // A late report (of a reader stopped or handed over meanwhile) must not
        // close whatever runs now.
        if (m_precacheReader && m_precacheReader->uuid() == uuid) {
            // Only a complete file is worth analysing.
            if (m_precacheReader->isFullyCached())
                path = m_precacheReader->path();
            // The path has been read by now, since the reader is given up here. The member must be
            // empty before lookForWork(), which returns at once while a reader is set.
            m_precacheReader->close();
            m_precacheReader.reset();
            lookForWork();
        } else {
            Logger::output(LogLevel::Debug, "", "PQCache: %s is no longer being pre-cached.", uuid);
        }
        callback = m_cacheCompleteCallback;
    }
    // Called after the lock is released, on a copy taken under it, so a slow callback doesn't hold
    // up other users of the queue.
    if (callback && !path.empty())
        callback(uuid, path);
}

void PlayQueue::onNetworkSwitch()
{
    LockGuard<RecursiveMutex> guard(m_mutex);
    // Stops even when work resumes right after, because the choice of part depends on the network
    // type and has to be made again.
    stopWorking();
    if (int(m_settings->networkType.load()) > 1)
        lookForWork();
}

void PlayQueue::setCacheCompleteCallback(const CacheCompleteCallback& callback)
{
    LockGuard<RecursiveMutex> guard(m_mutex);
    m_cacheCompleteCallback = callback;
}

// Hands the running download over to playback, so the player needn't start the same item afresh.
// Returns null when this uuid isn't the one being pre-cached.
std::shared_ptr<CachingFileReader> PlayQueue::attachToStream(
    const std::shared_ptr<CachingFileReaderStream>& stream, const std::string& uuid)
{
    LockGuard<RecursiveMutex> guard(m_mutex);
    if (!m_precacheReader || m_precacheReader->uuid() != uuid)
        return nullptr;
    Logger::output(
        LogLevel::Info, "", "PQCache: Well hey, the in-progress pre-cache was called up for service.");
    auto reader = m_precacheReader;
    reader->setStream(stream);
    // From here on the reader no longer reports to the queue. A report already on its way finds no
    // matching reader in onPrecacheCompleted() and closes nothing.
    reader->setObserver(nullptr, "");
    reader->setSpeedLimit(m_settings->precacheNetworkSpeed.load(), false);
    // Released without close(), so the caller's copy goes on downloading.
    m_precacheReader.reset();
    return reader;
}

// Answers only for items of the current window whose source is known; path is written only when
// the result is true.
bool PlayQueue::resolveCachedItemPath(const std::string& uuid, std::string& path)
{
    LockGuard<RecursiveMutex> guard(m_mutex);
    for (const auto& item : m_items) {
        if (item->uuid != uuid)
            continue;
        auto known = m_knownSources.find(NormalizeIdentifier(item->source ? item->source->source : ""));
        if (known == m_knownSources.end())
            return false;
        item->source = known->second;
        // The part is chosen as lookForWork() chooses it, under the settings and network type of
        // this moment.
        auto part = selectPart(known->second, item);
        DiskCacheFile entry(uuid, part, 0, DiskCacheFile::Access::ReadOnly);
        if (!entry.isFullyCached())
            return false;
        path = entry.path();
        return true;
    }
    return false;
}

std::string PlayQueue::precachingUuid()
{
    LockGuard<RecursiveMutex> guard(m_mutex);
    // Empty when no pre-caching is running.
    return m_precacheReader ? m_precacheReader->uuid() : "";
}

size_t PlayQueue::itemCount()
{
    LockGuard<RecursiveMutex> guard(m_mutex);
    return m_items.size();
}
