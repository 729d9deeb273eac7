#include "api/HostApiArguments.h"
#include "api/HostApiGuard.h"
#include "api/HostApiJson.h"
#include "api/HostCallbacks.h"
#include "api/HostLogQueue.h"
#include "api/tavrin.h"
#include "core/PlayerInfo.h"
#include "network/NetworkRequest.h"
#include "player/AudioPlayer.h"
#include "streams/StreamRecorder.h"

#include <cstdint>
#include <memory>
#include <string>

namespace {

using PlayerInfoSetter = void (PlayerInfo::*)(const std::string&);

struct PlayerInfoKey {
    const char* key;
    PlayerInfoSetter setter;
};

// In the order the fields are set; "username" is stored but never sent.
const PlayerInfoKey kPlayerInfoKeys[] = {
    {"clientIdentifier", &PlayerInfo::clientIdentifier},
    {"platform", &PlayerInfo::platform},
    {"platformVersion", &PlayerInfo::platformVersion},
    {"product", &PlayerInfo::product},
    {"version", &PlayerInfo::version},
    {"device", &PlayerInfo::device},
    {"deviceName", &PlayerInfo::deviceName},
    {"username", &PlayerInfo::username},
};

} // namespace

extern "C" TAVRIN_EXPORT long long tavrin_init(void)
{
    return GuardedExport("tavrin_init", 0LL,
        [] { return static_cast<long long>(reinterpret_cast<intptr_t>(&AudioPlayer::Get())); });
}

extern "C" TAVRIN_EXPORT void tavrin_destroy(void)
{
    GuardedExport("tavrin_destroy", [] {
        AudioPlayer::Get().stop();
        // Analysis results and cache completions keep reaching the host: it
        // may still be waiting for them while it shuts down its player.
        g_state_callback.store({});
        g_log_callback.store({});
        g_device_changed_callback.store({});
        g_net_callbacks.store({});
        g_net_cost_change_callback.store({});
        g_http_request_callback.store({});
        // What was logged up to here still reaches the host's log callback.
        HostLogQueue::Get().flush();
    });
}

extern "C" TAVRIN_EXPORT void tavrin_set_plugin_path(const char* folder)
{
    GuardedExport("tavrin_set_plugin_path", [&] {
        if (RequireText("tavrin_set_plugin_path", folder)) {
            AudioPlayer::SetPluginPath(std::string(folder));
        }
    });
}

extern "C" TAVRIN_EXPORT void tavrin_set_cert_path(const char* path)
{
    GuardedExport("tavrin_set_cert_path", [&] {
        if (RequireText("tavrin_set_cert_path", path)) {
            NetworkRequest::SetCertPath(std::string(path));
        }
    });
}

extern "C" TAVRIN_EXPORT void tavrin_set_audio_session_id(int sessionId)
{
    GuardedExport("tavrin_set_audio_session_id", [&] { AudioPlayer::SetAudioSessionId(sessionId); });
}

extern "C" TAVRIN_EXPORT void tavrin_set_audio_stream_recording(int enabled)
{
    GuardedExport("tavrin_set_audio_stream_recording", [&] { StreamRecorder::SetEnabled(enabled != 0); });
}

extern "C" TAVRIN_EXPORT void tavrin_set_player_info(const char* playerInfoJson)
{
    GuardedExport("tavrin_set_player_info", [&] {
        if (!RequireText("tavrin_set_player_info", playerInfoJson)) {
            return;
        }
        const auto document = ParseHostJson(playerInfoJson);
        if (!document) {
            return;
        }
        const std::shared_ptr<PlayerInfo> info = AudioPlayer::Get().getPlayerInfo();
        for (const auto& [key, setter] : kPlayerInfoKeys) {
            // A present key of another type clears its field; an absent one keeps it.
            if (HasMember(*document, key)) {
                ((*info).*setter)(get_string(*document, key, ""));
            }
        }
    });
}
