#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One stream format of an output device.
struct DeviceFormat {
    int sampleRate = 0;
    int bitDepth = 0;
    int channels = 0;
};

// What the device manager knows of an output device beyond the layer's
// device info, from the sound server.
struct DeviceFacts {
    std::string transport; // four characters: "usb ", "blue", "hdmi", "bltn", "virt"
    uint32_t transportCode = 0; // the same as a big-endian four-character code
    std::vector<DeviceFormat> formats; // without repeats, in the server's order
    DeviceFormat activeFormat;
};

// The sound server's view of the output devices, for the engine's device
// manager: devices are named by their uid, the driver text of
// BASS_GetDeviceInfo (the sink name; "default" for device 1, the server's
// default sink whichever it is). All calls may block for a server round trip
// (bounded) and must not be made from the default-output listener's own
// notification (they are not: it only posts a job).
class DeviceProvider {
public:
    // False, with nothing filled, when no present device has that uid.
    static bool Facts(const std::string& uid, DeviceFacts& facts);

    // The uid of the system's default output; empty when there is none.
    static std::string DefaultOutputUid();

    // After each change of the default output, one job on the worker pool
    // calls callback(context); the notification itself does nothing else. A
    // null callback stops the jobs.
    static void SetDefaultOutputListener(void (*callback)(void*), void* context);
};
