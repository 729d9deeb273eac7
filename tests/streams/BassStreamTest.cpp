/*
 * Runs BassStream and its file procedures on generated audio and a loopback HTTP server, comparing
 * decoded samples byte for byte with a plain decode of the same file. A fully cached or local item
 * is opened as a file, without a BassFileContext; one still to be downloaded goes through a
 * context whose procedures read from the CachingFileReader. The tests tell the two routes apart by
 * the live context count and by log text, so a context left over from one test would upset the
 * next. BassStream::close() leaves the BASS channel alive, so the tests keep the handle from
 * open() and free it themselves.
 */
#include "streams/BassStream.h"
#include "streams/BassFileContext.h"
#include "tests/streams/StreamsTestSupport.h"

namespace {

using Format = AudioFixtures::Format;

constexpr int kRate = 44100;
// Two seconds at kRate, which matches the 2.0 passed to the BassStream constructors.
constexpr int kFrames = 44100 * 2;

} // namespace

TEST(FourCC2Str, LowestByteFirst)
{
    // The lowest byte 0x61 gives the first character 'a', then 0x6C 'l', 0x61 'a' and 0x63 'c'.
    EXPECT_EQ(FourCC2Str(0x63616C61), "alac");
    EXPECT_EQ(FourCC2Str(0x20636161), "aac ");
    EXPECT_EQ(FourCC2Str(0x6D346166), "fa4m");
    // The value is negative as an int, and its top byte must still come out as plain 0xFF. The
    // explicit length 4 keeps the two zero bytes, where a bare literal would end after the A.
    EXPECT_EQ(FourCC2Str(int(0xFF000041)), std::string("A\0\0\xFF", 4));
}

class BassStreamTest : public StreamsTest { };

// Each format from a complete cache entry: read straight from disk (no file
// context), named as the engine names it, and decoded exactly as the file.
TEST_F(BassStreamTest, CachedFilesAreReadFromDiskWithTheirNames)
{
    struct Case {
        Format format;
        const char* container;
        const char* codec;
    };
    const Case cases[] = {
        {Format::Mp3, "mp3", "mp3"},
        {Format::Flac, "flac", "flac"},
        {Format::AacM4a, "mp4", "aac"},
        {Format::AlacM4a, "mp4", "alac"},
        // An operating-system codec record whose file type is no MP4 code.
        {Format::AacAdts, "", "aac"},
        {Format::Wav16, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(AudioFixtures::Name(c.format));
        const std::string file = AudioFixtures::Make(c.format, kRate, 2, kFrames);
        ASSERT_FALSE(file.empty());
        const std::string uuid = std::string("u-") + AudioFixtures::Name(c.format);
        // The entry has to be in place before the reader is made, because the next check expects
        // the reader to be complete from the start.
        prefill(uuid, ReadWholeFile(file));
        auto reader = makeReader(uuid, ServerPart("/never"));
        ASSERT_TRUE(reader->isFullyCached());
        // Drops the messages of the previous format, so the log check below can only match this
        // round's open.
        LogCapture::Clear();
        BassStream stream(reader, 2.0);
        const uint32_t handle = stream.open(0, 0);
        ASSERT_NE(handle, 0u);
        EXPECT_EQ(BassFileContext::NumberLive(), 0u);
        EXPECT_TRUE(LogCapture::Contains("Cache: Media was fully cached, just reading from disk."));
        EXPECT_EQ(stream.container(), c.container);
        EXPECT_EQ(stream.codec(), c.codec);
        EXPECT_FALSE(stream.transcoding());
        EXPECT_DOUBLE_EQ(stream.buffered(), 100.0);
        EXPECT_TRUE(DecodeAll(handle) == DecodeFile(file));
        stream.close();
        // After close() the stream has forgotten its handle and names, but the channel itself
        // still exists and is freed through the local copy of the handle.
        EXPECT_EQ(stream.getStream(), 0u);
        EXPECT_EQ(stream.container(), "");
        BASS_StreamFree(handle);
    }
    // Nothing was fetched for any of the formats, so the "/never" path really went unused.
    EXPECT_EQ(m_server.requestCount(), 0u);
}

TEST_F(BassStreamTest, LocalPartIsReadDirectly)
{
    const std::string file = AudioFixtures::Make(Format::Flac, kRate, 2, kFrames);
    ASSERT_FALSE(file.empty());
    auto reader = std::make_shared<CachingFileReader>(
        nullptr, "u-local", ServerPart("file://" + file, 900, "flac"), Connections(m_server), 0);
    BassStream stream(reader, 2.0);
    const uint32_t handle = stream.open(0, 0);
    ASSERT_NE(handle, 0u);
    EXPECT_EQ(BassFileContext::NumberLive(), 0u);
    EXPECT_EQ(stream.codec(), "flac");
    EXPECT_TRUE(DecodeAll(handle) == DecodeFile(file));
    BASS_StreamFree(handle);
}

// A slow download is decoded through the file procedures while it arrives,
// with the same samples as the finished file.
TEST_F(BassStreamTest, DecodesThroughTheReaderWhileDownloading)
{
    for (Format format : {Format::Flac, Format::Mp3}) {
        SCOPED_TRACE(AudioFixtures::Name(format));
        const std::string file = AudioFixtures::Make(format, kRate, 2, kFrames);
        ASSERT_FALSE(file.empty());
        const std::string data = ReadWholeFile(file);
        const std::string path = std::string("/slow.") + AudioFixtures::Name(format);
        m_server.serve(path, FileResponse(data, data.size()));
        auto reader = makeReader(std::string("u-slow-") + AudioFixtures::Name(format), ServerPart(path));
        // Without this the open could take the disk route and the test would pass without using
        // the file procedures.
        ASSERT_FALSE(reader->isFullyCached());
        {
            // The inner scope destroys the stream before the reader is checked, while the test
            // still holds its own reference to that reader.
            BassStream stream(reader, 2.0);
            const uint32_t handle = stream.open(0, 0);
            ASSERT_NE(handle, 0u);
            EXPECT_EQ(BassFileContext::NumberLive(), 1u);
            EXPECT_FALSE(LogCapture::Contains("Cache: Media was fully cached"));
            EXPECT_EQ(stream.codec(), format == Format::Flac ? "flac" : "mp3");
            EXPECT_TRUE(DecodeAll(handle) == DecodeFile(file));
            EXPECT_GT(stream.bitrate(), 0);
            stream.close();
            // The close procedure runs when the channel goes; the context is gone by then at the latest.
            BASS_StreamFree(handle);
            EXPECT_EQ(BassFileContext::NumberLive(), 0u);
        }
        // The reader is aborted although this test still owns it, so it was closed explicitly and
        // not merely by its last owner letting go.
        EXPECT_TRUE(reader->isAborted());
    }
}

TEST_F(BassStreamTest, DurationSeekAndOffsets)
{
    const std::string file = AudioFixtures::Make(Format::Flac, kRate, 2, kFrames);
    ASSERT_FALSE(file.empty());
    prefill("u-seek", ReadWholeFile(file));
    const std::string whole = DecodeFile(file);
    // One stereo float frame is 8 bytes, so the two seconds are 88200 * 8 = 705600 bytes.
    const size_t frameBytes = 2 * sizeof(float);
    ASSERT_EQ(whole.size(), size_t(kFrames) * frameBytes);

    auto reader = makeReader("u-seek", ServerPart("/never"));
    BassStream stream(reader, 2.0);
    const uint32_t handle = stream.open(0, 0);
    ASSERT_NE(handle, 0u);
    EXPECT_NEAR(stream.duration(), 2.0, 1e-9);
    EXPECT_TRUE(stream.seek(1.0));
    EXPECT_NEAR(stream.position(), 1.0, 1e-3);
    // At or past the end the seek lands on the channel's last frame.
    const QWORD length = BASS_ChannelGetLength(handle, BASS_POS_BYTE);
    for (double beyond : {2.0, 50.0}) {
        EXPECT_TRUE(stream.seek(beyond));
        const QWORD at = BASS_ChannelGetPosition(handle, BASS_POS_BYTE);
        // Together the two checks pin the position to the final 8 bytes: not yet at the length,
        // but less than one more frame away from it.
        EXPECT_GE(at + frameBytes, length);
        EXPECT_LT(at, length);
    }
    // A negative target is clamped to the start and still counts as a successful seek.
    EXPECT_TRUE(stream.seek(-3.0));
    EXPECT_NEAR(stream.position(), 0.0, 1e-9);
    BASS_StreamFree(handle);

    // A start and an end offset cut the file's own time.
    auto cut = makeReader("u-seek", ServerPart("/never"));
    BassStream part(cut, 2.0);
    // The offsets are milliseconds, and the end is measured from the start of the file, not from
    // the start offset: 500 to 1500 leaves one second.
    const uint32_t cutHandle = part.open(500, 1500);
    ASSERT_NE(cutHandle, 0u);
    const std::string middle = DecodeAll(cutHandle);
    // The cut begins at frame 22050, byte 176400, and runs for 44100 frames or 352800 bytes.
    // Comparing the bytes shows that both ends are exact to the frame.
    EXPECT_TRUE(middle == whole.substr(size_t(kRate / 2) * frameBytes, size_t(kRate) * frameBytes));
    BASS_StreamFree(cutHandle);
}

TEST_F(BassStreamTest, AStreamWithoutAChannelFailsSafely)
{
    // The junk is a complete cache entry, so the failure comes from the plain file route, as the
    // function name in the log message confirms.
    prefill("u-junk", std::string(50000, 'x'));
    auto reader = makeReader("u-junk", ServerPart("/never"));
    BassStream stream(reader, 2.0);
    EXPECT_EQ(stream.open(0, 0), 0u);
    EXPECT_TRUE(LogCapture::Contains("BASS: Error [ret = BASS_StreamCreateFile("));
    // Seeking without a channel reports success, while the getters below fall back to zero or
    // empty values.
    EXPECT_TRUE(stream.seek(1.0));
    EXPECT_EQ(stream.position(), 0.0);
    EXPECT_EQ(stream.bitrate(), 0);
    EXPECT_EQ(stream.codec(), "");

    // Through the procedures: the failed creation leaves no live context.
    m_server.serve("/junk", FileResponse(std::string(50000, 'x')));
    auto remote = makeReader("u-junk-remote", ServerPart("/junk"));
    BassStream failed(remote, 2.0);
    EXPECT_EQ(failed.open(0, 0), 0u);
    EXPECT_TRUE(LogCapture::Contains("BASS: Error [ret = BASS_StreamCreateFileUser("));
    EXPECT_EQ(BassFileContext::NumberLive(), 0u);
}

// Procedures called after their context went answer with failure values and
// touch nothing; unregistering twice logs once.
TEST_F(BassStreamTest, FileProceduresAfterTheContextIsGone)
{
    m_server.serve("/file", FileResponse(LoopbackHttpServer::Pattern(0, 100000)));
    auto reader = makeReader("u-procs", ServerPart("/file"));
    // No BassStream is involved here, so the test has to open the reader itself before the
    // procedures can read from it.
    reader->open(0);
    auto context = BassFileContext::Create(reader);
    // The procedures receive the context only as this raw pointer, the way BASS passes user data
    // back to them.
    void* user = context.get();
    char buffer[64];
    EXPECT_EQ(BassCachingNetworkLen(user), 100000u);
    EXPECT_EQ(BassCachingNetworkRead(buffer, sizeof(buffer), user), sizeof(buffer));
    EXPECT_TRUE(std::string(buffer, sizeof(buffer)) == LoopbackHttpServer::Pattern(0, sizeof(buffer)));
    EXPECT_TRUE(BassCachingNetworkSeek(90000, user));
    EXPECT_EQ(BassCachingNetworkRead(buffer, sizeof(buffer), user), sizeof(buffer));
    EXPECT_TRUE(std::string(buffer, sizeof(buffer)) == LoopbackHttpServer::Pattern(90000, sizeof(buffer)));
    // Seeking to exactly the length is accepted, but a read from there returns 0xFFFFFFFF, not a
    // count of zero.
    EXPECT_TRUE(BassCachingNetworkSeek(100000, user));
    EXPECT_EQ(BassCachingNetworkRead(buffer, sizeof(buffer), user), 0xFFFFFFFFu);

    // This unregisters the context while the local shared pointer still keeps the object in
    // memory. The refusals that follow therefore depend on the registration, not on whether the
    // object still exists.
    BassCachingNetworkFileClose(user);
    EXPECT_EQ(BassCachingNetworkRead(buffer, sizeof(buffer), user), 0xFFFFFFFFu);
    EXPECT_EQ(BassCachingNetworkLen(user), 0u);
    EXPECT_FALSE(BassCachingNetworkSeek(0, user));
    BassFileContext::Destroy(context.get());
    BassFileContext::Destroy(nullptr);
    EXPECT_EQ(LogCapture::Count("BASS: Destroyed file context (0 live)."), 1u);
    // Unregistering alone does not close the context; that waits until the last reference is
    // dropped.
    EXPECT_FALSE(context->closed());
    // The last reference closes the reader.
    context.reset();
    EXPECT_TRUE(reader->isAborted());
    EXPECT_EQ(BassCachingNetworkRead(buffer, sizeof(buffer), nullptr), 0xFFFFFFFFu);
}

// A read blocked on a stalled download is woken when the reader is closed,
// and the channel can then be freed.
TEST_F(BassStreamTest, ClosingTheReaderWakesABlockedDecode)
{
    // Eight seconds of audio, so that plenty of the file remains beyond the point where the
    // response stalls.
    const std::string file = AudioFixtures::Make(Format::Flac, kRate, 2, kFrames * 4);
    ASSERT_FALSE(file.empty());
    auto response = FileResponse(ReadWholeFile(file));
    // Far enough in for the decoder to open, long before the end.
    response.stallAfter = 200000;
    m_server.serve("/stall", response);
    auto reader = makeReader("u-stall", ServerPart("/stall"));
    BassStream stream(reader, 2.0);
    const uint32_t handle = stream.open(0, 0);
    ASSERT_NE(handle, 0u);
    // The decode has to run on its own thread, because it blocks once it has used up the data sent
    // before the stall.
    std::thread pulling([&] { DecodeAll(handle); });
    ASSERT_TRUE(m_server.waitForStall());
    reader->close();
    // This join would hang if closing the reader failed to wake the blocked read.
    pulling.join();
    stream.close();
    EXPECT_TRUE(BASS_StreamFree(handle));
    // The response is held back until here, so the decode thread cannot have been released by more
    // data arriving.
    m_server.openGate();
}
