/*
 * Keeps the configuration values in one fixed table of atomics, which host threads may set while
 * audio threads read them. Relaxed order is enough, as no other data is published through a value.
 */
#include "platform/audio/AudioConfig.h"

#include "platform/audio/HandleTable.h"

#include <array>
#include <atomic>
#include <utility>

namespace {

struct Option {
    DWORD id;
    std::atomic<DWORD> value;
};

// Options and their defaults.
std::array<Option, 12>& Options()
{
    // Built on first use, so it is ready even for callers that run during static initialisation.
    static std::array<Option, 12> options {{
        {BASS_CONFIG_BUFFER, 500},
        {BASS_CONFIG_UPDATEPERIOD, 25},
        {BASS_CONFIG_UPDATETHREADS, 1},
        {BASS_CONFIG_IOS_SESSION, 0},
        {BASS_CONFIG_DEV_DEFAULT, 0},
        {BASS_CONFIG_UNICODE, 1},
        {BASS_CONFIG_SRC, 1},
        {BASS_CONFIG_ASYNCFILE_BUFFER, 65536},
        {BASS_CONFIG_DEV_PERIOD, 10},
        {BASS_CONFIG_MIXER_BUFFER, 2},
        {BASS_CONFIG_DSD_GAIN, 6},
        {BASS_CONFIG_HANDLES, 0},
    }};
    return options;
}

Option* FindOption(DWORD id)
{
    for (auto& option : Options()) {
        if (option.id == id) {
            return &option;
        }
    }
    return nullptr;
}

} // namespace

bool AudioConfig::set(DWORD option, DWORD value)
{
    Option* found = FindOption(option);
    // The handle count is computed, so it cannot be set. Other values are stored as given, with no
    // range check.
    if (!found || option == BASS_CONFIG_HANDLES) {
        return false;
    }
    found->value.store(value, std::memory_order_relaxed);
    return true;
}

bool AudioConfig::get(DWORD option, DWORD& value)
{
    // Answered before the table lookup: the live count comes from HandleTable, not from the row's
    // 0.
    if (option == BASS_CONFIG_HANDLES) {
        value = static_cast<DWORD>(HandleTable::Get().liveCount());
        return true;
    }
    const Option* found = FindOption(option);
    if (!found) {
        return false;
    }
    value = found->value.load(std::memory_order_relaxed);
    return true;
}

DWORD AudioConfig::value(DWORD option, DWORD fallback)
{
    DWORD value;
    // `value` is uninitialised until get succeeds, so it is read only then.
    return get(option, value) ? value : fallback;
}
