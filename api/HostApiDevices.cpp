/*
 * Carries the audio device list, the device choice and change notices between AudioPlayer and the
 * host. The list leaves as a JSON copy that the host owns and gives back through tavrin_free. For
 * notices the host's function sits in a global slot, which the internal function loads each time
 * the player calls it.
 */
#include "api/HostApiArguments.h"
#include "api/HostApiGuard.h"
#include "api/HostApiJson.h"
#include "api/HostCallbacks.h"
#include "api/HostPlayerJson.h"
#include "api/tavrin.h"
#include "player/AudioPlayer.h"

#include <memory>
#include <string>
#include <vector>

namespace {

// On the registering or device-choosing host thread, or on a worker-pool
// thread when the system's default output changes.
void internal_audio_device_changed_callback(void*, const std::string& name, const std::string& detail)
{
    const auto callback = g_device_changed_callback.load();
    if (callback.function == nullptr) {
        return;
    }
    // Device names come from the sound server: the host is promised UTF-8.
    std::string cleanName = name;
    // Both copies end with this function, so the host must copy any text it wants to keep.
    std::string cleanDetail = detail;
    CleanHostText(cleanName);
    CleanHostText(cleanDetail);
    callback.function(cleanName.c_str(), cleanDetail.c_str(), callback.userData);
}

} // namespace

extern "C" TAVRIN_EXPORT char* tavrin_get_audio_devices(void)
{
    return GuardedJsonExport("tavrin_get_audio_devices", "[]",
        [] { return strdup_json(DeviceListJson(AudioPlayer::Get().getAudioDevices())); });
}

extern "C" TAVRIN_EXPORT void tavrin_set_audio_device(const char* uuid)
{
    GuardedExport("tavrin_set_audio_device", [&] {
        if (RequireText("tavrin_set_audio_device", uuid)) {
            AudioPlayer::Get().setAudioDevice(std::string(uuid));
        }
    });
}

extern "C" TAVRIN_EXPORT void tavrin_set_audio_device_change_callback(
    tavrin_device_changed_cb callback, void* userData)
{
    GuardedExport("tavrin_set_audio_device_change_callback", [&] {
        // Stored before the player is told, because registering can already call back on this
        // thread. With a null callback the internal function stays registered and returns early.
        g_device_changed_callback.store({callback, userData});
        AudioPlayer::Get().setAudioDeviceChangeCallback(internal_audio_device_changed_callback, nullptr);
    });
}
