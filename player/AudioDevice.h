#pragma once

#include "player/AudioDeviceFormat.h"

#include <cstdint>
#include <string>
#include <vector>

// One output device as the host's device list shows it.
struct AudioDevice {
    uint32_t id = 0; // the audio library's device number, 1 and up
    std::string uuid; // the stable device id (the library's driver text)
    std::string name;
    bool enabled = false; // enabled, or the system default
    bool defaulted = false; // the system's default output
    uint32_t flags = 0; // the library's device flags as they are
    std::string transport; // four characters, e.g. "bltn", "usb ", "virt"; empty when unknown
    std::vector<AudioDeviceFormat> formats; // without repeats, in the server's order
    AudioDeviceFormat activeFormat; // (0, 0, 0) when unknown
};
