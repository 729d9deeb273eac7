// Seeks through the player to times in milliseconds, on an item streamed from
// the loopback server while it downloads, as the host asks for them: the
// output of device 0 goes on from the target's frame exactly.
//
// The player is a process-wide singleton that is never destroyed: each case
// runs in a process of its own (as CTest runs them); the binary run whole
// does not pass.

#include "core/FileUtils.h"
#include "tests/player/PlaybackTestSupport.h"
#include "tests/support/ChannelPull.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace {

constexpr int kRate = 44100;
constexpr int kChans = 2;
constexpr int kSeconds = 10;

bool SameFrames(
    const std::vector<float>& decode, size_t from, const std::vector<float>& out, size_t at, size_t count)
{
    if ((from + count) * kChans > decode.size() || (at + count) * kChans > out.size())
        return false;
    return std::equal(out.begin() + long(at * kChans), out.begin() + long((at + count) * kChans),
        decode.begin() + long(from * kChans));
}

} // namespace

class PlayerSeek : public PlaybackTest { };

TEST_F(PlayerSeek, MillisecondTargetsOfADownloadingItemAreHeardFromTheirFrame)
{
    const std::string path
        = AudioFixtures::Make(AudioFixtures::Format::Vorbis, kRate, kChans, kRate * kSeconds);
    ASSERT_FALSE(path.empty()) << "could not make the file";
    const std::vector<float> decode = DecodeWholeFile(path);
    ASSERT_GE(decode.size(), size_t(kRate) * kSeconds * kChans);
    LoopbackHttpServer::Response response;
    ASSERT_TRUE(FileUtils::ReadWholeFile(path, response.body));
    // About two seconds to download: the first seeks wait for their bytes.
    response.throttleBytesPerSecond = std::max<uint64_t>(response.body.size() / 2, 16384);
    response.chunkSize = 4096;
    m_server.serve("/a.ogg", response);
    player().enqueue(serverItem("a", "/a.ogg", "ogg", "vorbis", kRate, kChans, kSeconds * 1000), false);
    ASSERT_TRUE(
        WaitUntil([&] { return player().currentStream() && player().currentStream()->position() > 0.2; }));
    EXPECT_FALSE(LogCapture::Contains("just reading from disk")) << "the file was whole before the open";

    const size_t heard = size_t(kRate) * 3 / 10;
    for (int ms : {2500, 2082, 7777, 4321, 9001, 333}) {
        SCOPED_TRACE(ms);
        const size_t target = size_t(int64_t(ms) * kRate / 1000);
        m_capture.clear();
        LogCapture::Clear();
        player().seekTime(ms);
        ASSERT_TRUE(LogCapture::WaitFor("BASS: Asking to seek stream a to"));
        // The target's first frames come out, followed by the rest unbroken;
        // what came out just before them is not the decode's frame before
        // the target (the seek did not land early).
        long at = -1;
        ASSERT_TRUE(WaitUntil([&] {
            const std::vector<float> out = m_capture.waitFor(0);
            for (size_t f = 0; at < 0 && f + 64 <= out.size() / kChans; ++f)
                if (SameFrames(decode, target, out, f, 64))
                    at = long(f);
            return at >= 0 && out.size() / kChans >= size_t(at) + heard;
        })) << "the target's audio never came out (the seek landed elsewhere, or its start was lost)";
        const std::vector<float> out = m_capture.waitFor(0);
        EXPECT_TRUE(SameFrames(decode, target, out, size_t(at), heard)) << "broken off after the target";
        EXPECT_FALSE(at > 0 && SameFrames(decode, target - 1, out, size_t(at) - 1, 1)) << "landed early";
    }
}

// A seek whose bytes have not come yet waits for them while the output plays
// out what it holds; once they come, the audio goes on from the target's frame
// with none of its start lost to the flush of the old audio.
TEST_F(PlayerSeek, ASeekThatWaitsForItsBytesIsHeardFromItsFrame)
{
    const std::string path
        = AudioFixtures::Make(AudioFixtures::Format::Wav16, kRate, kChans, kRate * kSeconds);
    ASSERT_FALSE(path.empty()) << "could not make the file";
    const std::vector<float> decode = DecodeWholeFile(path);
    ASSERT_GE(decode.size(), size_t(kRate) * kSeconds * kChans);
    std::string body;
    ASSERT_TRUE(FileUtils::ReadWholeFile(path, body));
    // Three quarters come at once (more than the reader buffers before it
    // plays), the rest (and any later range of it) only when the test lets it.
    const uint64_t held = body.size() / 4 * 3;
    m_server.handle("/a.wav", [body, held](const LoopbackHttpServer::Request& request) {
        LoopbackHttpServer::Response response;
        response.body = body;
        const bool ranged = request.hasHeader("Range") && request.header("Range") != "bytes=0-";
        response.stallAfter = ranged ? 0 : held;
        return response;
    });
    player().enqueue(serverItem("a", "/a.wav", "wav", "pcm", kRate, kChans, kSeconds * 1000, 1411), false);
    ASSERT_TRUE(
        WaitUntil([&] { return player().currentStream() && player().currentStream()->position() > 0.2; }));

    const int ms = 8765;
    const size_t target = size_t(int64_t(ms) * kRate / 1000);
    m_capture.clear();
    LogCapture::Clear();
    player().seekTime(ms);
    ASSERT_TRUE(LogCapture::WaitFor("BASS: Asking to seek stream a to"));
    // The seek waits for the bytes until the output has played out what it
    // held and gone quiet.
    const std::vector<float> quiet = m_capture.waitForSilence(size_t(kRate) / 10);
    ASSERT_TRUE(quiet.size() >= size_t(kRate) / 10 * kChans
        && std::all_of(quiet.end() - kRate / 10 * kChans, quiet.end(), [](float v) { return v == 0.0f; }))
        << "the output did not go quiet while the seek waited";
    m_server.openGate();

    const size_t heard = size_t(kRate) * 3 / 10;
    long at = -1;
    ASSERT_TRUE(WaitUntil([&] {
        const std::vector<float> out = m_capture.waitFor(0);
        for (size_t f = 0; at < 0 && f + 64 <= out.size() / kChans; ++f)
            if (SameFrames(decode, target, out, f, 64))
                at = long(f);
        return at >= 0 && out.size() / kChans >= size_t(at) + heard;
    })) << "the target's audio never came out (its start was lost, or the seek landed elsewhere)";
    const std::vector<float> out = m_capture.waitFor(0);
    EXPECT_TRUE(SameFrames(decode, target, out, size_t(at), heard)) << "broken off after the target";
}
