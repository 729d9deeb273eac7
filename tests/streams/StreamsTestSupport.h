#pragma once

#include "platform/audio/bass.h"
#include "tests/cache/ReaderTestSupport.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/ChannelPull.h"

#include <opus/opusfile.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/xattr.h>
#include <thread>
#include <vector>

inline std::string ReadWholeFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Pulls a decode channel to its end; the bytes exactly as delivered. A
// stream waiting for data gives nothing for a moment: a bounded wait.
inline std::string DecodeAll(DWORD handle, size_t limit = 64u << 20)
{
    PullOptions options;
    options.chunkBytes = 32768;
    options.keepSurplus = true;
    options.waitForData = std::chrono::seconds(10);
    return PullBytes(handle, limit, options);
}

// The bytes the audio layer decodes straight from the file.
inline std::string DecodeFile(const std::string& path)
{
    const HSTREAM handle
        = BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT);
    if (handle == 0)
        return "";
    std::string out = DecodeAll(handle);
    BASS_StreamFree(handle);
    return out;
}

// libopusfile's own decode of a whole file from its start, as interleaved
// float bytes (stereo and mono need no channel reordering), from `fromSample`
// on: what an exact seek there must give.
inline std::string OpusReference(const std::string& path, int64_t fromSample = 0)
{
    int error = 0;
    OggOpusFile* file = op_open_file(path.c_str(), &error);
    if (!file)
        return "";
    const int channels = op_channel_count(file, -1);
    std::vector<float> pcm(size_t(channels) * 5760);
    std::string out;
    for (;;) {
        const int n = op_read_float(file, pcm.data(), int(pcm.size()), nullptr);
        if (n == OP_HOLE)
            continue;
        if (n <= 0)
            break;
        out.append(reinterpret_cast<const char*>(pcm.data()), size_t(n) * size_t(channels) * sizeof(float));
    }
    op_free(file);
    const size_t skip = size_t(std::max<int64_t>(fromSample, 0)) * size_t(channels) * sizeof(float);
    return skip < out.size() ? out.substr(skip) : std::string();
}

// A cache folder of its own, a log capture, short reader waits and a server.
class StreamsTest : public CacheFolderTest {
protected:
    void SetUp() override
    {
        CacheFolderTest::SetUp();
        LogCapture::Install();
        LogCapture::Clear();
        UseShortTimings();
    }

    std::shared_ptr<CachingFileReader> makeReader(
        const std::string& uuid, const std::shared_ptr<MediaPart>& part)
    {
        return std::make_shared<CachingFileReader>(nullptr, uuid, part, Connections(m_server), 0);
    }

    // Writes a complete disk cache entry holding `data`.
    void prefill(const std::string& uuid, const std::string& data, uint64_t bitrate = 320)
    {
        const std::string path = entryPath(uuid);
        {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out.write(data.data(), std::streamsize(data.size()));
        }
        const uint64_t size = data.size();
        const std::pair<const char*, uint64_t> values[] = {{"user.size", size}, {"user.totalSize", size},
            {"user.flags", 0}, {"user.bitrate", bitrate}, {"user.version", 2}};
        for (const auto& [name, value] : values)
            ASSERT_EQ(setxattr(path.c_str(), name, &value, sizeof(value), 0), 0);
    }

    static LoopbackHttpServer::Response FileResponse(const std::string& data, uint64_t bytesPerSecond = 0)
    {
        LoopbackHttpServer::Response response;
        response.body = data;
        response.throttleBytesPerSecond = bytesPerSecond;
        response.chunkSize = 4096;
        return response;
    }

    LoopbackHttpServer m_server;
};
