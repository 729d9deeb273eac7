#pragma once

#include "core/Mutex.h"
#include "platform/audio/HandleTable.h"
#include "platform/audio/bass.h"

#include <memory>
#include <vector>

class AudioFile;

// The loaded add-ons (BASS_PluginLoad), in load order, and the function
// table they are given (BASS_GetConfigPtr(BASS_CONFIG_ADDON_FUNCTIONS)).
// Add-on libraries stay loaded for the life of the process: their streams
// may outlive BASS_PluginFree.
class AddonRegistry {
public:
    static AddonRegistry& Get();

    // Sets the error code.
    HPLUGIN load(const char* file, DWORD flags);
    const BASS_PLUGININFO* info(HPLUGIN handle);
    bool unload(HPLUGIN handle);

    // Offers the file (at its start) to each add-on in turn. On success the
    // stream owns the file and its handle is returned; otherwise 0, and
    // `file` is still the caller's.
    HSTREAM createStream(std::unique_ptr<AudioFile>& file, DWORD flags);

    static const ADDON_FUNCTIONS* Functions();

private:
    struct Plugin : public HandleObject {
        Plugin()
            : HandleObject(HandleKind::Plugin)
        {
        }
        BASSPLUGINPROC* entry = nullptr;
        void* library = nullptr;
        const BASS_PLUGININFO* info = nullptr;
        ADDON_STREAMCREATEPROC* create = nullptr;
    };

    AddonRegistry() = default;

    Mutex m_mutex;
    std::vector<std::shared_ptr<Plugin>> m_plugins GUARDED_BY(m_mutex);
};
