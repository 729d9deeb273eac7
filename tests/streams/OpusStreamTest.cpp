#include "streams/OpusStream.h"
#include "tests/streams/StreamsTestSupport.h"

namespace {

const std::string kTranscode = "/audio/:/transcode/universal/start";

std::shared_ptr<MediaPart> TranscodePart()
{
    return ServerPart(kTranscode + "?path=%2Fitem", 128, "ogg");
}

template <typename Predicate> bool WaitUntil(Predicate done, int ms = 20000)
{
    for (int waited = 0; waited < ms && !done(); waited += 5)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return done();
}

} // namespace

TEST(RemapOpusToBassLayout, SixChannelsComeOutInWaveOrder)
{
    // Opus order FL, FC, FR, RL, RR, LFE becomes FL, FR, FC, LFE, RL, RR.
    std::vector<float> frames = {1, 2, 3, 4, 5, 6, 11, 12, 13, 14, 15, 16};
    RemapOpusToBassLayout(frames.data(), 2, 6);
    EXPECT_EQ(frames, (std::vector<float> {1, 3, 2, 6, 4, 5, 11, 13, 12, 16, 14, 15}));

    // Eight channels, and counts without a table, which stay as they are.
    std::vector<float> eight = {0, 1, 2, 3, 4, 5, 6, 7};
    RemapOpusToBassLayout(eight.data(), 1, 8);
    EXPECT_EQ(eight, (std::vector<float> {0, 2, 1, 7, 5, 6, 3, 4}));
    for (int channels : {1, 2, 9}) {
        std::vector<float> same(size_t(channels) * 3);
        for (size_t i = 0; i < same.size(); ++i)
            same[i] = float(i);
        const auto before = same;
        RemapOpusToBassLayout(same.data(), 3, channels);
        EXPECT_EQ(same, before);
    }
}

class OpusStreamTest : public StreamsTest {
protected:
    void SetUp() override
    {
        StreamsTest::SetUp();
        m_file = AudioFixtures::Make(AudioFixtures::Format::Opus, 48000, 2, 48000 * 4);
        ASSERT_FALSE(m_file.empty());
        m_data = ReadWholeFile(m_file);
    }

    std::string m_file;
    std::string m_data;
};

TEST_F(OpusStreamTest, DecodesATranscodeWhileItDownloads)
{
    m_server.serve(kTranscode, FileResponse(m_data, m_data.size()));
    auto reader = makeReader("u-opus", TranscodePart());
    auto stream = std::make_shared<OpusStream>(reader, 4.0, 128);
    const uint32_t handle = stream->open(0, 0);
    ASSERT_NE(handle, 0u);
    EXPECT_TRUE(LogCapture::Contains("Opus: The stream (seekable: 0) has 2 channels."));
    EXPECT_TRUE(stream->transcoding());
    EXPECT_EQ(stream->codec(), "opus");
    EXPECT_EQ(stream->container(), "ogg");
    EXPECT_DOUBLE_EQ(stream->duration(), 4.0);
    EXPECT_LT(stream->buffered(), 100.0);
    const std::string decoded = DecodeAll(handle);
    EXPECT_EQ(decoded.size(), OpusReference(m_file).size());
    EXPECT_TRUE(decoded == OpusReference(m_file));
    EXPECT_NEAR(stream->position(), 4.0, 1e-3);
    EXPECT_TRUE(LogCapture::Contains("Opus: Stream processing has completed"));
    stream->close();
    BASS_StreamFree(handle);
}

// A start offset asks the server for a transcode from there. The end is the
// item's time: the stream ends that long after its start, and a seek brings
// the end nearer.
TEST_F(OpusStreamTest, StartAndEndOffsets)
{
    m_server.serve(kTranscode, FileResponse(m_data));
    auto reader = makeReader("u-opus-offsets", TranscodePart());
    auto stream = std::make_shared<OpusStream>(reader, 4.0, 128);
    const uint32_t handle = stream->open(1000, 3000);
    ASSERT_NE(handle, 0u);
    EXPECT_NE(m_server.requests().back().query.find("offset=1.00"), std::string::npos);
    EXPECT_DOUBLE_EQ(stream->position(), 1.0);
    // This server answers every offset with the whole file.
    const std::string decoded = DecodeAll(handle);
    EXPECT_EQ(decoded.size(), 2u * 48000 * 2 * sizeof(float));
    EXPECT_TRUE(decoded == OpusReference(m_file).substr(0, decoded.size()));
    EXPECT_NEAR(stream->position(), 3.0, 1e-6);
    stream->close();
    BASS_StreamFree(handle);

    auto fromStart = std::make_shared<OpusStream>(makeReader("u-opus-end", TranscodePart()), 4.0, 128);
    const uint32_t second = fromStart->open(0, 2000);
    ASSERT_NE(second, 0u);
    std::vector<char> some(8192);
    EXPECT_EQ(BASS_ChannelGetData(second, some.data(), DWORD(some.size())), some.size());
    EXPECT_TRUE(fromStart->seek(1.0));
    EXPECT_EQ(DecodeAll(second).size(), 48000u * 2 * sizeof(float));
    EXPECT_NEAR(fromStart->position(), 2.0, 1e-6);
    // A seek past the end leaves nothing (but the one frame that ends it).
    EXPECT_TRUE(fromStart->seek(3.0));
    EXPECT_LE(DecodeAll(second).size(), 2 * sizeof(float));
    fromStart->close();
    BASS_StreamFree(second);
}

// Before the file is complete a seek asks the server for a transcode from the
// new time; the stream then starts over at that item time.
TEST_F(OpusStreamTest, SeekBeforeTheFileIsCachedRestartsTheTranscode)
{
    auto response = FileResponse(m_data);
    // Past the headers and the first block the reader hands on, short of the end.
    response.stallAfter = 70000;
    m_server.serve(kTranscode, response);
    auto reader = makeReader("u-opus-restart", TranscodePart());
    auto stream = std::make_shared<OpusStream>(reader, 4.0, 128);
    const uint32_t handle = stream->open(0, 0);
    ASSERT_NE(handle, 0u);
    std::vector<char> some(16384);
    EXPECT_EQ(BASS_ChannelGetData(handle, some.data(), DWORD(some.size())), some.size());
    ASSERT_FALSE(reader->isFullyCached());

    EXPECT_TRUE(stream->seek(2.5));
    EXPECT_TRUE(LogCapture::Contains("Opus: Restarting transcode to seek to 2.50 seconds."));
    EXPECT_DOUBLE_EQ(stream->position(), 2.5);
    EXPECT_NE(m_server.requests().back().query.find("offset=2.50"), std::string::npos);
    m_server.openGate();
    // This server answers every offset with the whole file: the decode starts
    // again from the new transcode's first sample.
    EXPECT_TRUE(DecodeAll(handle) == OpusReference(m_file));
    stream->close();
    BASS_StreamFree(handle);
}

TEST_F(OpusStreamTest, SeekAfterTheFileIsCachedSeeksBySample)
{
    m_server.serve(kTranscode, FileResponse(m_data));
    auto reader = makeReader("u-opus-cached", TranscodePart());
    auto stream = std::make_shared<OpusStream>(reader, 4.0, 128);
    const uint32_t handle = stream->open(0, 0);
    ASSERT_NE(handle, 0u);
    std::vector<char> some(8192);
    EXPECT_EQ(BASS_ChannelGetData(handle, some.data(), DWORD(some.size())), some.size());
    ASSERT_TRUE(WaitUntil([&] { return reader->isFullyCached(); }));

    EXPECT_TRUE(stream->seek(1.0));
    EXPECT_TRUE(LogCapture::Contains("Opus: Switching Opus stream over to being seekable."));
    EXPECT_TRUE(LogCapture::Contains("Opus: Seeking to 48000 samples with success 1"));
    EXPECT_DOUBLE_EQ(stream->position(), 1.0);
    EXPECT_TRUE(DecodeAll(handle) == OpusReference(m_file, 48000));
    const size_t requests = m_server.requestCount();
    EXPECT_TRUE(stream->seek(0.5));
    EXPECT_EQ(m_server.requestCount(), requests);
    EXPECT_TRUE(DecodeAll(handle) == OpusReference(m_file, 24000));
    stream->close();
    BASS_StreamFree(handle);
}

TEST_F(OpusStreamTest, BufferedWithAnUnknownLengthStaysBelowComplete)
{
    auto response = FileResponse(m_data);
    response.sendContentLength = false;
    response.chunked = true;
    response.stallAfter = 45000;
    m_server.serve(kTranscode, response);
    auto reader = makeReader("u-opus-live", TranscodePart());
    // A tiny conversion bitrate: what arrives is far more than expected.
    auto stream = std::make_shared<OpusStream>(reader, 4.0, 1);
    const uint32_t handle = stream->open(0, 0);
    ASSERT_NE(handle, 0u);
    ASSERT_TRUE(WaitUntil([&] { return reader->hasLength(); }));
    ASSERT_EQ(reader->length(), CachingFileReader::kPlaceholderLength);
    EXPECT_DOUBLE_EQ(stream->buffered(), 99.0);
    m_server.openGate();
    EXPECT_TRUE(DecodeAll(handle) == OpusReference(m_file));
    // Once the download ends the real length is known.
    EXPECT_LE(stream->buffered(), 100.0);
    stream->close();
    BASS_StreamFree(handle);
}

TEST_F(OpusStreamTest, AFileThatIsNoOpusFailsToOpen)
{
    m_server.serve(kTranscode, FileResponse(std::string(30000, 'j')));
    auto reader = makeReader("u-opus-junk", TranscodePart());
    auto stream = std::make_shared<OpusStream>(reader, 4.0, 128);
    EXPECT_EQ(stream->open(0, 0), 0u);
    EXPECT_TRUE(LogCapture::Contains("Opus: Failed to open file: "));
    EXPECT_TRUE(LogCapture::Contains("BASS: Error [ret = BASS_StreamCreate((DWORD)48000"));
    // Seeking a stream without a decoder restarts nothing harmful.
    EXPECT_TRUE(stream->seek(1.0));
}

TEST_F(OpusStreamTest, TheSampleProcedureAfterDeletionDoesNothing)
{
    m_server.serve(kTranscode, FileResponse(m_data));
    auto reader = makeReader("u-opus-gone", TranscodePart());
    auto stream = std::make_shared<OpusStream>(reader, 4.0, 128);
    const uint32_t handle = stream->open(0, 0);
    ASSERT_NE(handle, 0u);
    void* user = stream->userPointer();
    std::vector<char> buffer(4096);
    EXPECT_EQ(OpusStream::StreamProc(handle, buffer.data(), DWORD(buffer.size()), user), buffer.size());
    stream->close();
    reader->close();
    stream.reset();
    EXPECT_EQ(OpusStream::StreamProc(handle, buffer.data(), DWORD(buffer.size()), user), BASS_STREAMPROC_END);
    EXPECT_EQ(BASS_ChannelGetData(handle, buffer.data(), DWORD(buffer.size())), 0xFFFFFFFFu);
    EXPECT_EQ(LogCapture::Count("Opus: StreamProc called after stream was deleted."), 2u);
    EXPECT_EQ(
        OpusStream::StreamProc(handle, buffer.data(), DWORD(buffer.size()), nullptr), BASS_STREAMPROC_END);
    BASS_StreamFree(handle);
}

// The mixer thread pulls while another thread seeks and finally destroys the
// decoder: every call either decodes or sees the stream gone.
TEST_F(OpusStreamTest, PullingWhileSeekingAndDestroying)
{
    m_server.serve(kTranscode, FileResponse(m_data));
    auto reader = makeReader("u-opus-race", TranscodePart());
    auto stream = std::make_shared<OpusStream>(reader, 4.0, 128);
    const uint32_t handle = stream->open(0, 0);
    ASSERT_NE(handle, 0u);
    std::atomic<bool> stop {false};
    std::thread mixer([&] {
        std::vector<char> buffer(4096);
        while (!stop) {
            if (BASS_ChannelGetData(handle, buffer.data(), DWORD(buffer.size())) == 0xFFFFFFFF)
                BASS_ChannelSetPosition(handle, 0, BASS_POS_BYTE);
        }
    });
    for (double at : {1.0, 3.0, 0.0, 2.0})
        EXPECT_TRUE(stream->seek(at));
    reader->close();
    stream->close();
    stream.reset();
    stop = true;
    mixer.join();
    BASS_StreamFree(handle);
}
