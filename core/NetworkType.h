#pragma once

#include <cstdint>

// The kind of network the host reports. Values compare numerically: a higher
// value than before counts as an upgrade. 2 and 3 are other (non-cellular)
// kinds without names of their own.
enum class NetworkType : int32_t {
    NotReported = -1,
    Cellular = 1,
};

// Whether the output device follows the source's sample rate. Any non-zero
// value matches at initialisation; PerTrack also re-opens the device per track.
enum class DeviceSourceMatching : int32_t {
    Off = 0,
    OnInitialization = 1,
    PerTrack = 2,
};

// Whether the host's downloaded copy of an item is played instead of the
// network. Every value other than 0 and 1 behaves as Always.
enum class PreferDownloadedMedia : int32_t {
    Never = 0,
    OnCellular = 1,
    Always = 2,
};
