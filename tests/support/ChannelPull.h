#pragma once

#include "platform/audio/bass.h"

#include <chrono>
#include <cstddef>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

// How a test pulls a decode channel.
struct PullOptions {
    // Largest request to the channel, in bytes.
    DWORD chunkBytes = 16384;
    // Ask for exactly what is still wanted near the limit, so the channel is
    // not read past it; otherwise whole chunks are read and the surplus is
    // dropped (or kept, with keepSurplus).
    bool exactLast = false;
    bool keepSurplus = false;
    // Flags added to every request (BASS_DATA_FLOAT for float samples).
    DWORD flags = 0;
    // A channel that gives nothing for now (a stream waiting for data) is
    // asked again for this long in all before the pull ends; zero ends it at
    // once.
    std::chrono::milliseconds waitForData {0};
};

// Pulls a decode channel until it ends, stops giving or `maxBytes` are in:
// the bytes exactly as delivered.
inline std::string PullBytes(DWORD handle, size_t maxBytes, const PullOptions& options = {})
{
    std::string out;
    std::vector<char> buffer(options.chunkBytes);
    auto idleSince = std::chrono::steady_clock::time_point();
    while (out.size() < maxBytes) {
        DWORD want = options.chunkBytes;
        if (options.exactLast && maxBytes - out.size() < want)
            want = DWORD(maxBytes - out.size());
        const DWORD got = BASS_ChannelGetData(handle, buffer.data(), want | options.flags);
        if (got == 0xFFFFFFFF)
            break;
        if (got == 0) {
            if (options.waitForData.count() == 0)
                break;
            const auto now = std::chrono::steady_clock::now();
            if (idleSince == std::chrono::steady_clock::time_point())
                idleSince = now;
            else if (now - idleSince > options.waitForData)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        idleSince = std::chrono::steady_clock::time_point();
        out.append(buffer.data(), got);
    }
    if (!options.keepSurplus && out.size() > maxBytes)
        out.resize(maxBytes);
    return out;
}

// The same as float samples (whole samples only).
inline std::vector<float> PullFloats(DWORD handle, size_t maxFloats, PullOptions options = {})
{
    options.flags |= BASS_DATA_FLOAT;
    const std::string bytes = PullBytes(handle, maxFloats * sizeof(float), options);
    std::vector<float> out(bytes.size() / sizeof(float));
    std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
    return out;
}

// The audio layer's own decode of a whole file, as interleaved floats (empty
// when it cannot be opened).
inline std::vector<float> DecodeWholeFile(const std::string& path)
{
    const HSTREAM stream
        = BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT);
    if (stream == 0)
        return {};
    std::vector<float> out = PullFloats(stream, size_t(-1) / sizeof(float));
    BASS_StreamFree(stream);
    return out;
}
