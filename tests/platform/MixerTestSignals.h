#pragma once

#include "platform/audio/bass.h"
#include "tests/support/ChannelPull.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <numbers>
#include <vector>

// Sources for the mixer tests: user streams whose frames follow a rule, so a
// gap, a repeat, a shift or a swapped channel shows in the mixer's output.
struct SignalSource {
    // value(frame, channel) of every frame the stream gives.
    std::function<float(uint64_t frame, unsigned channel)> value;
    unsigned channels = 1;
    uint64_t totalFrames = UINT64_MAX; // ends after this many frames
    std::atomic<uint64_t> next {0}; // the next frame it gives
    std::atomic<bool> starve {false}; // give nothing for now (a stall)
    HSTREAM handle = 0;

    static DWORD Proc(HSTREAM, void* buffer, DWORD length, void* user)
    {
        auto* self = static_cast<SignalSource*>(user);
        if (self->starve.load())
            return 0;
        auto* out = static_cast<float*>(buffer);
        const uint64_t frames = length / (sizeof(float) * self->channels);
        uint64_t n = 0;
        uint64_t frame = self->next.load();
        while (n < frames && frame < self->totalFrames) {
            for (unsigned c = 0; c < self->channels; ++c)
                out[n * self->channels + c] = self->value(frame, c);
            ++n;
            ++frame;
        }
        self->next.store(frame);
        DWORD bytes = DWORD(n * sizeof(float) * self->channels);
        if (frame >= self->totalFrames)
            bytes |= BASS_STREAMPROC_END;
        return bytes;
    }

    HSTREAM create(DWORD freq)
    {
        handle = BASS_StreamCreate(freq, channels, BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE, Proc, this);
        return handle;
    }
};

// A counter that is exact in float: frame f gives (f + 1) / 2^20 on channel
// 0 and its negative on channel 1.
inline float CounterValue(uint64_t frame, unsigned channel)
{
    const float v = float(frame % 1000000 + 1) / float(1 << 20);
    return channel == 0 ? v : -v;
}

inline std::function<float(uint64_t, unsigned)> Sine(double frequency, double rate, float amplitude)
{
    return [=](uint64_t frame, unsigned) {
        return amplitude * float(std::sin(2.0 * std::numbers::pi * frequency * double(frame) / rate));
    };
}

// Pulls `frames` float frames from a decoding channel in pieces of `piece`.
inline std::vector<float> PullFrames(HSTREAM handle, unsigned channels, size_t frames, size_t piece = 1000)
{
    PullOptions options;
    options.chunkBytes = DWORD(piece * channels * sizeof(float));
    options.exactLast = true;
    std::vector<float> out = PullFloats(handle, frames * channels, options);
    out.resize(out.size() / channels * channels);
    return out;
}
