// The player's bridge between fully cached files, the loudness analyzer and
// the host: the analysis set, the cache-completion set and their reports, the
// analysis result JSON, and ramps the host injects into playing items.

#include "analysis/AnalysisResult.h"
#include "analysis/TrackAnalyzer.h"
#include "core/Logger.h"
#include "core/ThreadPool.h"
#include "media/MediaItem.h"
#include "media/PlayQueue.h"
#include "player/AudioPlayer.h"
#include "streams/CachingAudioStream.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cmath>
#include <cstdio>

namespace {

// A ramp of the injected JSON: elements that are not objects with numeric
// "t" and "db" are skipped, and so are points that cannot be a ramp point
// (a time or loudness that is not finite, a time before 0).
bool ParseRampJson(const rapidjson::Value& value, std::vector<RampPoint>& points)
{
    // On anything but an array the output is left as it was. The callers ignore the result and
    // pass in empty vectors, so a wrong type ends up as an empty ramp.
    if (!value.IsArray())
        return false;
    points.clear();
    points.reserve(value.Size());
    for (const rapidjson::Value& element : value.GetArray()) {
        if (!element.IsObject())
            continue;
        const auto t = element.FindMember("t");
        const auto db = element.FindMember("db");
        if (t == element.MemberEnd() || db == element.MemberEnd() || !t->value.IsNumber()
            || !db->value.IsNumber())
            continue;
        const double time = t->value.GetDouble();
        const double loudness = db->value.GetDouble();
        // The limit sits just below the largest float, so the narrowing casts below stay in range:
        // a time of 1e39 is finite as a double but would not fit.
        if (!std::isfinite(time) || !std::isfinite(loudness) || time < 0.0 || std::fabs(time) > 3.4e38
            || std::fabs(loudness) > 3.4e38)
            continue;
        points.push_back(RampPoint {float(time), float(loudness)});
    }
    return true;
}

// Loudness comes before time here, the reverse of the JSON's usual reading order. Points (t 1.5,
// db -3) and (t 2, db 0) give "-3.0000 1.5000;0.0000 2.0000", and no points give an empty string.
std::string SerializeRampForMediaItem(const std::vector<RampPoint>& points)
{
    std::string text;
    for (const RampPoint& point : points) {
        char buffer[64];
        std::snprintf(buffer, sizeof(buffer), "%.4f %.4f", double(point.db), double(point.t));
        if (!text.empty())
            text += ";";
        text += buffer;
    }
    return text;
}

// Writes the same "t" and "db" shape that ParseRampJson reads, so the ramps of a reported result
// can be handed back through injectTrackAnalysis.
void WriteRampJson(rapidjson::Writer<rapidjson::StringBuffer>& writer, const std::vector<RampPoint>& points)
{
    writer.StartArray();
    for (const RampPoint& point : points) {
        writer.StartObject();
        writer.Key("t");
        writer.Double(double(point.t));
        writer.Key("db");
        writer.Double(double(point.db));
        writer.EndObject();
    }
    writer.EndArray();
}

} // namespace

// Replaces the whole set and acts only on the difference. Going from {A, B} to [B, C, C] cancels
// A, leaves B alone and submits C once, if it is cached. A track not cached yet is submitted later
// by onTrackCachedForAnalysis.
void AudioPlayer::setAnalysisSet(const std::vector<std::string>& uuids)
{
    std::unordered_set<std::string> wanted(uuids.begin(), uuids.end());
    std::vector<std::string> removed;
    std::vector<std::string> added;
    {
        LockGuard<RecursiveMutex> guard(streamsMutex);
        for (const std::string& uuid : analysisSet)
            if (wanted.count(uuid) == 0)
                removed.push_back(uuid);
        std::unordered_set<std::string> seen;
        for (const std::string& uuid : uuids)
            if (analysisSet.count(uuid) == 0 && seen.insert(uuid).second)
                added.push_back(uuid);
        // The new set is in place before the cached files are looked up. A track that completes in
        // between then passes the membership check in onTrackCachedForAnalysis; stored later, the
        // set could miss it on both paths.
        analysisSet = std::move(wanted);
    }
    for (const std::string& uuid : removed)
        trackAnalyzer->cancel(uuid);
    for (const std::string& uuid : added) {
        std::string path;
        if (resolveCachedPath(uuid, path) && !path.empty())
            trackAnalyzer->submit(uuid, path);
    }
}

void AudioPlayer::setAnalysisCompleteCallback(AnalysisCompleteCallback callback, void* context)
{
    // Callback and context change under one lock, so a report cannot pair a new callback with an
    // old context. A report that has already copied the old pair may still call it after this
    // returns.
    LockGuard<Mutex> guard(analysisCallbackMutex);
    analysisCompleteCallback = callback;
    analysisCallbackContext = context;
}

// A stream in the list decides the answer: while it is still caching, the result is false and the
// play queue is not asked. The queue is consulted only when no listed stream has the uuid, and
// then with streamsMutex released.
bool AudioPlayer::resolveCachedPath(const std::string& uuid, std::string& path)
{
    {
        LockGuard<RecursiveMutex> guard(streamsMutex);
        for (const auto& stream : streams) {
            const std::shared_ptr<MediaItem>& item = stream->mediaItem();
            if (!item || item->uuid != uuid)
                continue;
            if (!stream->isCachingCompleted())
                return false;
            path = stream->cachedPath();
            return !path.empty();
        }
    }
    return playQueue->resolveCachedItemPath(uuid, path);
}

// A reader's "Buffering Thread" (or the thread that attached a stream to a
// complete reader): only logs, updates the play queue and posts the rest.
void AudioPlayer::onStreamCompletedCaching(const std::shared_ptr<CachingAudioStream>& stream)
{
    Logger::output(LogLevel::Info, "", "BASS: Stream %s completed caching.", stream->identifier());
    playQueue->setItemActive(stream->identifier(), false);
    const std::shared_ptr<MediaItem>& item = stream->mediaItem();
    if (!item)
        return;
    const std::string uuid = item->uuid;
    const std::string path = stream->cachedPath();
    // The job owns copies of the two strings, so it neither keeps the stream alive nor reads it
    // after it may have been closed.
    ThreadPool::Get().pool().push_task([this, uuid, path] {
        onTrackCachedForAnalysis(uuid, path);
        onTrackCachedForApp(uuid);
    });
}

// A worker-pool job, or the play queue's pre-cache completion thread.
void AudioPlayer::onTrackCachedForAnalysis(const std::string& uuid, const std::string& path)
{
    if (path.empty())
        return;
    {
        // Membership is tested when the job runs, not when it was posted, so a track that
        // setAnalysisSet dropped in the meantime is not submitted.
        LockGuard<RecursiveMutex> guard(streamsMutex);
        if (analysisSet.count(uuid) == 0)
            return;
        // The long-form flag is read from the listed streams, so this filter applies only to items
        // that have a stream in the queue at this moment.
        for (const auto& stream : streams) {
            const std::shared_ptr<MediaItem>& item = stream->mediaItem();
            if (item && item->uuid == uuid && item->longFormAudio) {
                Logger::output(LogLevel::Info, "", "Analyzer: Skipping long-form item %s.", uuid);
                return;
            }
        }
    }
    trackAnalyzer->submit(uuid, path);
}

// A worker-pool job.
void AudioPlayer::onTrackCachedForApp(const std::string& uuid)
{
    PlayerCacheCompleteCallback callback;
    void* context;
    {
        // The pair is copied and the lock released before the call, so the host may set the
        // callback again from inside it.
        LockGuard<Mutex> guard(cacheCallbackMutex);
        callback = cacheCompleteCallback;
        context = cacheCallbackContext;
    }
    // Not recorded as reported without a callback: it is reported later.
    if (!callback)
        return;
    {
        LockGuard<RecursiveMutex> guard(streamsMutex);
        // Test and insert share one lock, so two jobs for the same track, one from the end of
        // caching and one from setCacheCompletionSet, make a single report. The membership test
        // runs first, which keeps tracks outside the set from being recorded as reported.
        if (cacheCompletionSet.count(uuid) == 0 || !reportedCacheCompletions.insert(uuid).second)
            return;
    }
    callback(context, uuid);
}

// "tavrin-analyzer".
void AudioPlayer::onAnalysisComplete(const std::string& uuid, const AnalysisResult& result)
{
    // An invalid result is dropped without a report, so the host cannot count on one answer per
    // submitted track.
    if (!result.valid)
        return;
    // The 256 bytes and 32 levels are starting capacities that grow on demand, not limits on the
    // result.
    rapidjson::StringBuffer buffer(nullptr, 256);
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer, nullptr, 32);
    writer.StartObject();
    writer.Key("uuid");
    writer.String(uuid.c_str(), rapidjson::SizeType(uuid.size()));
    writer.Key("startRamp");
    WriteRampJson(writer, result.startRamp);
    writer.Key("endRamp");
    WriteRampJson(writer, result.endRamp);
    writer.Key("seekprint");
    writer.StartArray();
    for (const float value : result.seekprint)
        writer.Double(double(value));
    writer.EndArray();
    writer.Key("analysisVersion");
    writer.Uint(result.analysisVersion);
    writer.EndObject();

    AnalysisCompleteCallback callback;
    void* context;
    {
        LockGuard<Mutex> guard(analysisCallbackMutex);
        callback = analysisCompleteCallback;
        context = analysisCallbackContext;
    }
    if (!callback)
        return;
    callback(context, std::string(buffer.GetString(), buffer.GetSize()));
}

// Replaces both ramps of the current item and of the open item after it, where the uuid matches;
// items further back are not touched. Malformed JSON changes nothing, but a valid object without
// "startRamp" or "endRamp" clears that ramp, since its text is then empty.
void AudioPlayer::injectTrackAnalysis(const std::string& uuid, const std::string& json)
{
    rapidjson::Document document;
    // The iterative parser does not recurse, so deeply nested input does not use up the call
    // stack.
    document.Parse<rapidjson::kParseIterativeFlag>(json.c_str(), json.size());
    if (document.HasParseError() || !document.IsObject()) {
        Logger::output(
            LogLevel::Warning, "", "Analyzer: injectTrackAnalysis got malformed JSON for %s.", uuid);
        return;
    }
    std::vector<RampPoint> startRamp;
    std::vector<RampPoint> endRamp;
    const auto start = document.FindMember("startRamp");
    if (start != document.MemberEnd())
        ParseRampJson(start->value, startRamp);
    const auto end = document.FindMember("endRamp");
    if (end != document.MemberEnd())
        ParseRampJson(end->value, endRamp);
    const std::string startText = SerializeRampForMediaItem(startRamp);
    const std::string endText = SerializeRampForMediaItem(endRamp);

    std::shared_ptr<CachingAudioStream> current;
    std::shared_ptr<CachingAudioStream> next;
    bool applied = false;
    {
        // Held from the lookup to the overlap, so the pair cannot change halfway. currentStream
        // and streamAfter take the same mutex again, which works because it is recursive.
        LockGuard<RecursiveMutex> guard(streamsMutex);
        current = currentStream();
        if (current)
            next = streamAfter(current);
        // There is no early exit: an item queued twice in a row gets the ramps in both entries.
        // While the current stream has no channel, streamAfter finds nothing and only the current
        // one can match.
        for (const auto& stream : {current, next}) {
            if (!stream)
                continue;
            const std::shared_ptr<MediaItem>& item = stream->mediaItem();
            if (!item || item->uuid != uuid)
                continue;
            Logger::output(LogLevel::Info, "", "Analyzer: Injecting ramps into in-flight item %s.", uuid);
            item->startRamp = startText;
            item->endRamp = endText;
            applied = true;
        }
        // Overlap and ramp-in are stored in the incoming item but computed from both, so they are
        // renewed whichever side received the ramps.
        if (applied && current && next)
            MediaItem::ComputeOverlap(current->mediaItem(), next->mediaItem(),
                next->mediaItem()->overlapDuration, next->mediaItem()->rampInDuration);
    }
    // A pending crossfade is timed with the new overlap.
    if (applied && current && next)
        scheduleNextStream(current);
}

void AudioPlayer::setCacheCompletionSet(const std::vector<std::string>& uuids)
{
    std::vector<std::string> unreported;
    {
        LockGuard<RecursiveMutex> guard(streamsMutex);
        cacheCompletionSet = std::unordered_set<std::string>(uuids.begin(), uuids.end());
        // A track that leaves the set is forgotten as reported, so adding it again later reports
        // it again. With A and B reported and a new set [B, C], A is forgotten and only C is
        // looked up.
        for (auto it = reportedCacheCompletions.begin(); it != reportedCacheCompletions.end();) {
            if (cacheCompletionSet.count(*it) == 0)
                it = reportedCacheCompletions.erase(it);
            else
                ++it;
        }
        std::unordered_set<std::string> seen;
        for (const std::string& uuid : uuids)
            if (reportedCacheCompletions.count(uuid) == 0 && seen.insert(uuid).second)
                unreported.push_back(uuid);
    }
    for (const std::string& uuid : unreported) {
        std::string path;
        // Posted rather than called, so the host's callback does not run inside the host's own
        // call. The job checks the set and the earlier reports again.
        if (resolveCachedPath(uuid, path) && !path.empty())
            ThreadPool::Get().pool().push_task([this, uuid] { onTrackCachedForApp(uuid); });
    }
}

// Setting a callback reports nothing by itself. Tracks that completed without one are still
// unreported, and the next setCacheCompletionSet call that includes them posts their jobs.
void AudioPlayer::setCacheCompleteCallback(PlayerCacheCompleteCallback callback, void* context)
{
    LockGuard<Mutex> guard(cacheCallbackMutex);
    cacheCompleteCallback = callback;
    cacheCallbackContext = context;
}
