#pragma once

#include <cstdint>

// One stream format of an output device.
struct AudioDeviceFormat {
    AudioDeviceFormat() = default;
    AudioDeviceFormat(int32_t rate, int32_t depth, int32_t channelCount)
        : sampleRate(rate)
        , bitDepth(depth)
        , channels(channelCount)
    {
    }

    int32_t sampleRate = 0; // Hz
    int32_t bitDepth = 0; // bits per channel
    int32_t channels = 0; // channels per frame
};
