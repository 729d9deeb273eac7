#pragma once

#include "platform/audio/bass.h"

// The layer's configuration values (BASS_SetConfig / BASS_GetConfig), also
// read by the layer's own components.
class AudioConfig {
public:
    // False for an option the layer does not know (or a read-only one).
    static bool set(DWORD option, DWORD value);
    // False for an unknown option.
    static bool get(DWORD option, DWORD& value);
    // The value or `fallback` (for internal readers).
    static DWORD value(DWORD option, DWORD fallback);
};
