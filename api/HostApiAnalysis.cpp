/*
 * Connects the host's analysis and cache-completion callbacks and its track sets to the
 * AudioPlayer singleton. A setter stores the host's function and user data in a global slot, then
 * gives the player an internal function that loads this slot for each result, so a replaced host
 * callback takes effect at the next one.
 */
#include "api/HostApiGuard.h"
#include "api/HostApiJson.h"
#include "api/HostCallbacks.h"
#include "api/tavrin.h"
#include "player/AudioPlayer.h"

#include <string>
#include <vector>

namespace {

// On "tavrin-analyzer".
void internal_analysis_complete_callback(void*, const std::string& json)
{
    // The local copy keeps the null test and the call on the same function, even if the host
    // registers another one in between.
    const auto callback = g_analysis_callback.load();
    if (callback.function != nullptr) {
        callback.function(json.c_str(), callback.userData);
    }
}

// On a worker-pool thread.
void internal_cache_complete_callback(void*, const std::string& uuid)
{
    const auto callback = g_cache_complete_callback.load();
    if (callback.function == nullptr) {
        return;
    }
    // Cleaning edits in place, so it needs a copy. The pointer handed to the host is valid only
    // during the call.
    std::string text = uuid;
    CleanHostText(text);
    callback.function(text.c_str(), callback.userData);
}

} // namespace

extern "C" TAVRIN_EXPORT void tavrin_set_analysis_callback(tavrin_analysis_cb callback, void* userData)
{
    GuardedExport("tavrin_set_analysis_callback", [&] {
        g_analysis_callback.store({callback, userData});
        // Registered even without a host callback: results then are dropped.
        AudioPlayer::Get().setAnalysisCompleteCallback(internal_analysis_complete_callback, nullptr);
    });
}

extern "C" TAVRIN_EXPORT void tavrin_set_analysis_set(const char* uuidsJson)
{
    GuardedExport("tavrin_set_analysis_set", [&] {
        std::vector<std::string> uuids;
        // A text that is not a JSON array leaves the player's set as it was, while [] passes on an
        // empty one.
        if (uuidsJson != nullptr && ReadTextArray(uuidsJson, uuids)) {
            AudioPlayer::Get().setAnalysisSet(uuids);
        }
    });
}

extern "C" TAVRIN_EXPORT void tavrin_inject_track_analysis(const char* uuid, const char* rampsJson)
{
    GuardedExport("tavrin_inject_track_analysis", [&] {
        // Tested before the strings are built, since constructing std::string from a null pointer
        // is undefined.
        if (uuid != nullptr && rampsJson != nullptr) {
            AudioPlayer::Get().injectTrackAnalysis(std::string(uuid), std::string(rampsJson));
        }
    });
}

extern "C" TAVRIN_EXPORT void tavrin_set_cache_complete_callback(
    tavrin_cache_complete_cb callback, void* userData)
{
    GuardedExport("tavrin_set_cache_complete_callback", [&] {
        // Stored first: completions the player has kept may be reported on registration, and the
        // internal function drops them while the slot is empty.
        g_cache_complete_callback.store({callback, userData});
        // Without a host callback the player gets none either, so that it
        // keeps completions unreported and reports them once one is set.
        AudioPlayer::Get().setCacheCompleteCallback(
            callback != nullptr ? internal_cache_complete_callback : nullptr, nullptr);
    });
}

extern "C" TAVRIN_EXPORT void tavrin_set_cache_completion_set(const char* uuidsJson)
{
    GuardedExport("tavrin_set_cache_completion_set", [&] {
        std::vector<std::string> uuids;
        if (uuidsJson != nullptr && ReadTextArray(uuidsJson, uuids)) {
            AudioPlayer::Get().setCacheCompletionSet(uuids);
        }
    });
}
