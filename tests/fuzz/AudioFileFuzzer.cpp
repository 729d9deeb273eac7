// Arbitrary bytes decoded by the audio layer through user file procedures,
// as the engine's file streams read a part that is still downloading: every
// built-in demuxer and decoder and the engine's Opus add-on, with the file's
// length known or not, seekable or not, read ahead on the layer's own thread
// or not, and seeks between reads.
#include "platform/audio/bass.h"
#include "streams/OpusStreamPlugin.h"
#include "tests/fuzz/FuzzSupport.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

namespace {

// The bytes of the input as a file behind the four procedures.
struct MemoryFile {
    const uint8_t* data = nullptr;
    size_t size = 0;
    size_t position = 0;
    bool lengthKnown = true;
    bool seekable = true;
    std::atomic<int> closes {0};
};

void FileClose(void* user)
{
    static_cast<MemoryFile*>(user)->closes++;
}

QWORD FileLength(void* user)
{
    const auto* file = static_cast<MemoryFile*>(user);
    return file->lengthKnown ? file->size : 0;
}

DWORD FileRead(void* buffer, DWORD length, void* user)
{
    auto* file = static_cast<MemoryFile*>(user);
    if (file->position >= file->size)
        return 0xFFFFFFFF;
    const size_t n = std::min<size_t>(length, file->size - file->position);
    std::memcpy(buffer, file->data + file->position, n);
    file->position += n;
    return DWORD(n);
}

BOOL FileSeek(QWORD offset, void* user)
{
    auto* file = static_cast<MemoryFile*>(user);
    if (!file->seekable || offset > file->size)
        return FALSE;
    file->position = size_t(offset);
    return TRUE;
}

const BASS_FILEPROCS kProcs = {FileClose, FileLength, FileRead, FileSeek};

// Pulls up to `budget` bytes of samples.
void Decode(HSTREAM stream, size_t budget)
{
    std::vector<char> buffer(16384);
    while (budget > 0) {
        const DWORD want = DWORD(std::min(budget, buffer.size()));
        const DWORD got = BASS_ChannelGetData(stream, buffer.data(), want);
        if (got == 0xFFFFFFFF || got == 0)
            break;
        FUZZ_CHECK(got <= want);
        budget -= got;
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The engine's own Opus add-on, loaded as the player loads it.
    FUZZ_CHECK(BASS_PluginLoad(reinterpret_cast<const char*>(&BASSOpusplugin), BASS_PLUGIN_PROC) != 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4)
        return 0;
    // The last four bytes say how the file is read; the rest is the file.
    FuzzedDataProvider control(data + size - 4, 4);
    MemoryFile file;
    file.data = data;
    file.size = size - 4;
    const uint8_t mode = control.ConsumeIntegral<uint8_t>();
    file.lengthKnown = (mode & 1) == 0;
    file.seekable = (mode & 2) == 0;
    const DWORD flags = BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT | ((mode & 4) ? BASS_ASYNCFILE : 0);
    const uint8_t seekA = control.ConsumeIntegral<uint8_t>();
    const uint8_t seekB = control.ConsumeIntegral<uint8_t>();
    const uint8_t exact = control.ConsumeIntegral<uint8_t>();

    const HSTREAM stream = BASS_StreamCreateFileUser(STREAMFILE_NOBUFFER, flags, &kProcs, &file);
    if (stream == 0) {
        FUZZ_CHECK(file.closes == 1);
        return 0;
    }
    BASS_CHANNELINFO info {};
    FUZZ_CHECK(BASS_ChannelGetInfo(stream, &info));
    FUZZ_CHECK(info.chans > 0 && info.freq > 0);
    float bitrate = 0;
    (void)BASS_ChannelGetAttribute(stream, BASS_ATTRIB_BITRATE, &bitrate);
    (void)BASS_ChannelGetTags(stream, BASS_TAG_CA_CODEC);
    const QWORD length = BASS_ChannelGetLength(stream, BASS_POS_BYTE);
    (void)BASS_ChannelBytes2Seconds(stream, length);

    Decode(stream, 65536);
    // Seeks as the decoders make them: a share of the length (inexact) and
    // byte positions near the start.
    for (uint8_t seek : {seekA, seekB}) {
        QWORD target = seek * 64;
        if (length != QWORD(-1) && length > 0)
            target = QWORD(double(length) * (seek / 255.0));
        const DWORD mode = BASS_POS_BYTE | ((exact & 1) ? 0 : BASS_POS_INEXACT);
        if (BASS_ChannelSetPosition(stream, target, mode))
            (void)BASS_ChannelGetPosition(stream, BASS_POS_BYTE);
        Decode(stream, 32768);
    }
    if (exact & 2) {
        // An end position, as items with an end offset set it.
        (void)BASS_ChannelSetPosition(
            stream, BASS_ChannelSeconds2Bytes(stream, 0.01), BASS_POS_END | BASS_POS_BYTE);
        Decode(stream, 65536);
    }
    FUZZ_CHECK(BASS_StreamFree(stream));
    FUZZ_CHECK(file.closes == 1);
    return 0;
}
