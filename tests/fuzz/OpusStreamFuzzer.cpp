// Arbitrary bytes decoded by the engine's Opus transcode decoder over a
// caching reader that holds them as a complete disk cache entry: first as a
// stream without seeking, as while the transcode downloads, then through the
// seekable decoder that a seek switches to, with seeks to any time.
#include "cache/CachingFileReader.h"
#include "cache/DiskCacheFile.h"
#include "cache/DiskCacheManager.h"
#include "core/Settings.h"
#include "media/MediaPart.h"
#include "platform/audio/bass.h"
#include "streams/OpusStream.h"
#include "tests/fuzz/FuzzSupport.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

const char* const kUuid = "fuzz-opus-entry";

std::shared_ptr<MediaPart> TranscodePart()
{
    return std::make_shared<MediaPart>(
        "/audio/:/transcode/universal/start?path=%2Fitem", 128, "ogg", "opus", 48000, 2, false);
}

void Decode(HSTREAM handle, size_t budget)
{
    std::vector<char> buffer(16384);
    while (budget > 0) {
        const DWORD got = BASS_ChannelGetData(handle, buffer.data(), DWORD(std::min(budget, buffer.size())));
        if (got == 0xFFFFFFFF || got == 0)
            break;
        budget -= std::min<size_t>(budget, got);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    static char folder[] = "/tmp/tavrin-fuzz-opus-XXXXXX";
    FUZZ_CHECK(mkdtemp(folder) != nullptr);
    setenv("XDG_CACHE_HOME", folder, 1);
    DiskCacheManager::Get().setSettings(std::make_shared<Settings>());
    // A read past the entry's end made before the buffering thread's first
    // round waits for that round; a short idle round keeps the runs quick.
    CachingFileReader::SetTimings({20, 5, 10});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The last six bytes steer the decoder; the rest is the file (an empty
    // entry is never complete).
    if (size <= 6)
        return 0;
    FuzzedDataProvider control(data + size - 6, 6);
    const size_t fileSize = size - 6;
    const auto part = TranscodePart();
    {
        DiskCacheFile entry(kUuid, part, 0);
        entry.reset();
        FUZZ_CHECK(entry.write(reinterpret_cast<const char*>(data), fileSize));
        entry.setTotalSize(fileSize);
        FUZZ_CHECK(entry.writeMetadata());
    }
    const int endMs = control.ConsumeBool() ? control.ConsumeIntegralInRange<int>(1, 3000) : 0;
    const double durationSeconds = control.ConsumeIntegralInRange<int>(0, 20);
    const int seekA = control.ConsumeIntegral<int8_t>();
    const int seekB = control.ConsumeIntegral<int8_t>();

    auto reader = std::make_shared<CachingFileReader>(
        nullptr, kUuid, part, std::vector<std::shared_ptr<NetworkConnection>> {}, 0);
    FUZZ_CHECK(reader->isFullyCached());
    auto stream = std::make_shared<OpusStream>(reader, durationSeconds, 128);
    const HSTREAM handle = stream->open(0, endMs);
    if (handle != 0) {
        Decode(handle, 262144);
        (void)stream->position();
        FUZZ_CHECK(stream->buffered() <= 100.0);
        // Seeks to a tenth of a second, negative ones and past the end among them.
        for (int seek : {seekA, seekB}) {
            FUZZ_CHECK(stream->seek(seek / 10.0));
            (void)stream->position();
            Decode(handle, 65536);
        }
        (void)stream->bitrate();
    }
    stream->close();
    if (handle != 0)
        BASS_StreamFree(handle);
    stream.reset();
    reader->close();
    return 0;
}
