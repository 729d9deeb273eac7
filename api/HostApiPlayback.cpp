/*
 * Offers the host the play queue, the transport controls and the player's state. Incoming JSON is
 * turned into media items or sources before the player sees it. State leaves in two ways, on
 * request through tavrin_get_state and unasked through the registered callback, and both use
 * StateJson, so the host can read them with the same code. Flags arrive as int, where any value
 * but 0 means true.
 */
#include "api/HostApiArguments.h"
#include "api/HostApiGuard.h"
#include "api/HostApiJson.h"
#include "api/HostCallbacks.h"
#include "api/HostMediaJson.h"
#include "api/HostPlayerForward.h"
#include "api/HostPlayerJson.h"
#include "api/tavrin.h"
#include "core/Logger.h"
#include "media/MediaItem.h"
#include "media/MediaSource.h"
#include "player/AudioPlayer.h"

#include <climits>
#include <memory>
#include <string>
#include <vector>

namespace {

// On the "Player State Thread", with the player's state-callback lock held.
void internal_state_callback(void*, const std::string& identifier, const std::string& state, double time,
    double duration, double volume, double buffered, double rate, bool dynamicBoost, bool silenceCompression,
    bool transcoding, const std::string& container, const std::string& codec, int bitrate, bool looping)
{
    // Checked before the JSON is built, so a cleared registration costs no formatting although the
    // bridge stays installed in the player.
    const auto callback = g_state_callback.load();
    if (callback.function == nullptr) {
        return;
    }
    // The fields are matched by position with the members of PlayerState. Neighbours often share a
    // type (five doubles, then three bools), so a swapped pair would compile and report wrong
    // values.
    const std::string json = StateJson({identifier, state, time, duration, volume, buffered, rate,
        dynamicBoost, silenceCompression, transcoding, container, codec, bitrate, looping});
    // The text is a local string, so the host must copy what it wants to keep before it returns.
    // The state-callback lock is still held here, so a slow callback holds up whatever waits for
    // that lock.
    callback.function(json.c_str(), callback.userData);
}

} // namespace

extern "C" TAVRIN_EXPORT void tavrin_enqueue(const char* itemJson)
{
    GuardedExport("tavrin_enqueue", [&] {
        if (!RequireText("tavrin_enqueue", itemJson)) {
            return;
        }
        const auto document = ParseHostJson(itemJson);
        if (!document) {
            return;
        }
        // Handed to the reader together with the document, so that the item and its start
        // condition come from the same text; it stays false unless the reader sets it.
        bool paused = false;
        const std::shared_ptr<MediaItem> item = ReadMediaItem(*document, paused);
        AudioPlayer::Get().enqueue(item, paused);
    });
}

extern "C" TAVRIN_EXPORT void tavrin_remove(const char* identifier)
{
    GuardedExport("tavrin_remove", [&] {
        if (RequireText("tavrin_remove", identifier)) {
            AudioPlayer::Get().remove(std::string(identifier), true, true, nullptr);
        }
    });
}

extern "C" TAVRIN_EXPORT void tavrin_set_play_queue(const char* source, const char* sourceVersion,
    const char* playQueuePath, const char* token, const char* connectionsJson)
{
    GuardedExport("tavrin_set_play_queue", [&] {
        const char* name = "tavrin_set_play_queue";
        // The first missing text ends the call before the player is touched. connectionsJson is
        // left out of these checks on purpose of the contract: NULL is allowed there and means no
        // connections.
        if (!RequireText(name, source) || !RequireText(name, sourceVersion)
            || !RequireText(name, playQueuePath) || !RequireText(name, token)) {
            return;
        }
        // Connections that cannot be read leave the source without any; the
        // play queue is set all the same.
        std::vector<std::shared_ptr<NetworkConnection>> connections;
        // ParseHostJson gives null for NULL as well as for malformed text, so both cases skip this
        // block and keep the list empty.
        if (const auto document = ParseHostJson(connectionsJson)) {
            connections = ReadConnections(*document);
        }
        // The order differs from the export's own parameters: here the token comes before the
        // version. Both are texts, so the compiler would not notice a mix-up.
        auto mediaSource = std::make_shared<MediaSource>(source, token, sourceVersion, connections);
        AudioPlayer::Get().setPlayQueue(mediaSource, std::string(playQueuePath));
    });
}

extern "C" TAVRIN_EXPORT void tavrin_seek_time(int positionMs)
{
    ForwardToPlayer("tavrin_seek_time", &AudioPlayer::seekTime, positionMs);
}

extern "C" TAVRIN_EXPORT void tavrin_seek_relative(int distanceMs)
{
    // The sign is not checked here; a negative distance reaches the player as given.
    ForwardToPlayer("tavrin_seek_relative", &AudioPlayer::seekRelative, distanceMs);
}

extern "C" TAVRIN_EXPORT void tavrin_pause(int immediate)
{
    ForwardToPlayer("tavrin_pause", &AudioPlayer::pause, immediate != 0);
}

extern "C" TAVRIN_EXPORT void tavrin_resume(void)
{
    GuardedExport("tavrin_resume", [] { AudioPlayer::Get().play(); });
}

extern "C" TAVRIN_EXPORT void tavrin_play_pause(void)
{
    GuardedExport("tavrin_play_pause", [] { AudioPlayer::Get().playPause(); });
}

extern "C" TAVRIN_EXPORT void tavrin_stop(void)
{
    // Leaves the host's callbacks registered, whereas tavrin_destroy stops the player and then
    // clears several of them.
    GuardedExport("tavrin_stop", [] { AudioPlayer::Get().stop(); });
}

extern "C" TAVRIN_EXPORT void tavrin_on_interruption(int started, int shouldResume, int duckOnly)
{
    GuardedExport("tavrin_on_interruption",
        [&] { AudioPlayer::Get().onInterruption(started != 0, shouldResume != 0, duckOnly != 0); });
}

extern "C" TAVRIN_EXPORT void tavrin_set_volume(float volume)
{
    ForwardFiniteToPlayer("tavrin_set_volume", &AudioPlayer::setVolume, volume);
}

extern "C" TAVRIN_EXPORT void tavrin_set_rate(float rate)
{
    ForwardFiniteToPlayer("tavrin_set_rate", &AudioPlayer::setRate, rate);
}

extern "C" TAVRIN_EXPORT void tavrin_set_looping(int looping)
{
    ForwardToPlayer("tavrin_set_looping", &AudioPlayer::setLooping, looping != 0);
}

extern "C" TAVRIN_EXPORT void tavrin_set_output_is_bluetooth(int bluetooth)
{
    // Set on the class, not through Get(), so this call does not itself ask for the player
    // instance.
    GuardedExport(
        "tavrin_set_output_is_bluetooth", [&] { AudioPlayer::SetOutputIsBluetooth(bluetooth != 0); });
}

extern "C" TAVRIN_EXPORT char* tavrin_get_queue(void)
{
    // The result is a malloc'd copy that passes to the host. The "[]" given to the guard is a
    // valid empty queue, so it parses like a normal answer.
    return GuardedJsonExport(
        "tavrin_get_queue", "[]", [] { return strdup_json(QueueJson(AudioPlayer::Get().queue())); });
}

extern "C" TAVRIN_EXPORT char* tavrin_get_state(void)
{
    return GuardedJsonExport("tavrin_get_state", kStoppedStateJson, [] {
        // The player fills the fields through one long argument list, in the same order in which
        // the state callback receives them. A field added to the state has to be added here, in
        // the bridge and in StateJson.
        PlayerState values;
        AudioPlayer::Get().state(values.identifier, values.state, values.time, values.duration, values.volume,
            values.buffered, values.rate, values.dynamicBoost, values.silenceCompression, values.transcoding,
            values.container, values.codec, values.bitrate, values.looping);
        return strdup_json(StateJson(values));
    });
}

extern "C" TAVRIN_EXPORT void tavrin_set_state_callback(tavrin_state_cb callback, void* userData)
{
    GuardedExport("tavrin_set_state_callback", [&] {
        // Stored before the bridge is installed, so a state change arriving right after
        // installation already finds the new function. A NULL callback is stored too and silences
        // the bridge.
        g_state_callback.store({callback, userData});
        AudioPlayer::Get().setStateChangeCallback(internal_state_callback, nullptr);
    });
}

extern "C" TAVRIN_EXPORT void tavrin_set_state_change_max_interval(int seconds)
{
    GuardedExport("tavrin_set_state_change_max_interval", [&] {
        // The player counts the interval in milliseconds as a 32-bit value.
        if (seconds < 0 || seconds > INT_MAX / 1000) {
            Logger::output(LogLevel::Error, "",
                "tavrin_set_state_change_max_interval: %d seconds is out of range; ignored.", seconds);
            return;
        }
        // Here seconds lies between 0 and 2147483. The upper end gives 2147483000 ms, which still
        // fits; 2147484 would give 2147484000, above INT_MAX (2147483647).
        AudioPlayer::Get().setStateChangeMaxInterval(seconds);
    });
}

extern "C" TAVRIN_EXPORT void tavrin_enable_state_changes(void)
{
    GuardedExport("tavrin_enable_state_changes", [] { AudioPlayer::Get().enableStateChanges(); });
}

extern "C" TAVRIN_EXPORT void tavrin_disable_state_changes(void)
{
    // The registration in g_state_callback is not touched, so enabling the changes again needs no
    // new registration.
    GuardedExport("tavrin_disable_state_changes", [] { AudioPlayer::Get().disableStateChanges(); });
}
