/*
 * Checks the Opus add-on for BASS from its entry function up to decoded samples. Files made by
 * AudioFixtures are opened through plain BASS calls or through a BassStream, drained with
 * DecodeAll and compared byte for byte with OpusReference, which can also start at a given frame.
 * Registration belongs to the process, not to a test case, so an add-on loaded by one case is
 * still there for the next. For that reason cases that need it load it again, and the one that
 * needs it absent unloads it first.
 */
#include "streams/OpusStreamPlugin.h"
#include "streams/BassStream.h"
#include "tests/streams/StreamsTestSupport.h"

namespace {

// With BASS_PLUGIN_PROC the first argument is the address of the entry function instead of a file
// name, hence the cast; no separate library is loaded from disk.
HPLUGIN LoadOpusAddOn()
{
    return BASS_PluginLoad(reinterpret_cast<const char*>(&BASSOpusplugin), BASS_PLUGIN_PROC);
}

// Decoding channels are pulled by the test itself, with no device playing them. Float output makes
// a stereo frame 8 bytes, the factor behind the byte counts below.
constexpr DWORD kFlags = BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT;

} // namespace

TEST(OpusAddOn, EntryFaces)
{
    // Capture has to be in place before the entry function is called with 2, because the last
    // check reads the line which that call logs.
    LogCapture::Install();
    const auto* info = static_cast<const BASS_PLUGININFO*>(BASSOpusplugin(0));
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->version, 0x01000000u);
    ASSERT_EQ(info->formatc, 1u);
    EXPECT_EQ(info->formats[0].ctype, 0x11200u);
    EXPECT_STREQ(info->formats[0].name, "Opus");
    EXPECT_STREQ(info->formats[0].exts, "*.opus");
    EXPECT_EQ(BASSOpusplugin(1), reinterpret_cast<const void*>(&OpusStreamPlugin::StreamCreateProc));
    EXPECT_EQ(BASSOpusplugin(2), nullptr);
    EXPECT_TRUE(LogCapture::Contains("Opus: BASS plugin requested unknown xface 2."));
}

TEST(OpusAddOn, AStreamObjectIsNoTranscode)
{
    auto* plugin = new OpusStreamPlugin(nullptr);
    EXPECT_FALSE(plugin->transcoding());
    EXPECT_EQ(plugin->codec(), "opus");
    EXPECT_EQ(plugin->container(), "ogg");
    // The object made with new is given up through its user pointer, not with delete, so it must
    // not be touched afterwards. A null pointer has to be accepted as well.
    OpusStreamPlugin::Free(plugin->userPointer());
    OpusStreamPlugin::Free(nullptr);
}

class OpusAddOnTest : public StreamsTest {
protected:
    void SetUp() override
    {
        StreamsTest::SetUp();
        // Ten seconds of stereo: 480000 samples per channel.
        m_file = AudioFixtures::Make(AudioFixtures::Format::Opus, 48000, 2, 480000);
        // A fatal failure in SetUp keeps the test body from running, so no case works on a missing
        // file.
        ASSERT_FALSE(m_file.empty());
    }
    std::string m_file;
};

TEST_F(OpusAddOnTest, OpusFilesOpenOnlyOnceTheAddOnIsRegistered)
{
    // Loading again gives the handle of an add-on an earlier case of this
    // process registered: unloaded, the process is back to none.
    ASSERT_TRUE(BASS_PluginFree(LoadOpusAddOn()));
    EXPECT_EQ(BASS_StreamCreateFile(FALSE, m_file.c_str(), 0, 0, kFlags), 0u);
    const HPLUGIN plugin = LoadOpusAddOn();
    ASSERT_NE(plugin, 0u);
    EXPECT_EQ(LoadOpusAddOn(), plugin);
    const HSTREAM handle = BASS_StreamCreateFile(FALSE, m_file.c_str(), 0, 0, kFlags);
    ASSERT_NE(handle, 0u);
    BASS_CHANNELINFO info {};
    ASSERT_TRUE(BASS_ChannelGetInfo(handle, &info));
    EXPECT_EQ(info.ctype, 0x11200u);
    EXPECT_EQ(info.freq, 48000u);
    EXPECT_EQ(info.chans, 2u);
    EXPECT_TRUE(DecodeAll(handle) == OpusReference(m_file));
    BASS_StreamFree(handle);

    // Other files are still refused by the add-on: no crash, a clear code.
    const std::string junk = m_root + "/junk.opus";
    {
        std::ofstream out(junk, std::ios::binary);
        // Bytes that hold no Ogg page at all, so opening must fail in the decoder's own setup.
        out << std::string(20000, 'q');
    }
    EXPECT_EQ(BASS_StreamCreateFile(FALSE, junk.c_str(), 0, 0, kFlags), 0u);
    EXPECT_TRUE(LogCapture::Contains("Opus: Failed to initialize the stream (Opus error"));
    EXPECT_TRUE(LogCapture::Contains("Opus: Destroying stream plugin."));
}

TEST_F(OpusAddOnTest, LengthPositionsAndBitrate)
{
    ASSERT_NE(LoadOpusAddOn(), 0u);
    const HSTREAM handle = BASS_StreamCreateFile(FALSE, m_file.c_str(), 0, 0, kFlags);
    ASSERT_NE(handle, 0u);
    // 480000 frames of 8 bytes are 3840000 bytes. That is also the first position out of range, so
    // the seek to it below must fail.
    EXPECT_EQ(BASS_ChannelGetLength(handle, BASS_POS_BYTE), 3840000u);
    EXPECT_EQ(BASS_ChannelGetLength(handle, BASS_POS_BYTE | BASS_POS_INEXACT), 3840000u);
    EXPECT_EQ(BASS_ChannelGetLength(handle, 1), ~QWORD(0));
    // The error code is read straight after the failing call, since a later BASS call replaces it.
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_NOTAVAIL);
    EXPECT_FALSE(BASS_ChannelSetPosition(handle, 3840000, BASS_POS_BYTE));
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_POSITION);

    // 384000 bytes / 8 = frame 48000, one second in; the reference is then taken from that same
    // frame.
    ASSERT_TRUE(BASS_ChannelSetPosition(handle, 384000, BASS_POS_BYTE));
    EXPECT_TRUE(LogCapture::Contains("Opus: Successfully seeked to 48000 samples."));
    EXPECT_EQ(BASS_ChannelGetPosition(handle, BASS_POS_BYTE), 384000u);
    EXPECT_TRUE(DecodeAll(handle) == OpusReference(m_file, 48000));

    int error = 0;
    OggOpusFile* file = op_open_file(m_file.c_str(), &error);
    ASSERT_NE(file, nullptr);
    // The expected value comes from opusfile directly: -1 asks for the whole file, and bits per
    // second become kilobits. The lower bound checked further down keeps an error result, which is
    // negative, from passing as a match.
    const float expected = float(op_bitrate(file, -1) / 1000.0);
    op_free(file);
    float bitrate = 0;
    ASSERT_TRUE(BASS_ChannelGetAttribute(handle, BASS_ATTRIB_BITRATE, &bitrate));
    EXPECT_FLOAT_EQ(bitrate, expected);
    EXPECT_GT(bitrate, 8.0f);
    BASS_StreamFree(handle);
}

// A fully cached transcode plays through a BassStream and the add-on.
TEST_F(OpusAddOnTest, CachedTranscodeThroughABassStream)
{
    ASSERT_NE(LoadOpusAddOn(), 0u);
    // The cache is filled under the reader's own key before the reader is made, so that it starts
    // out complete.
    prefill("u-cached-opus", ReadWholeFile(m_file), 128);
    auto reader
        = makeReader("u-cached-opus", ServerPart("/audio/:/transcode/universal/start?x=1", 128, "ogg"));
    ASSERT_TRUE(reader->isFullyCached());
    BassStream stream(reader, 10.0);
    const uint32_t handle = stream.open(0, 0);
    ASSERT_NE(handle, 0u);
    EXPECT_EQ(stream.container(), "ogg");
    EXPECT_EQ(stream.codec(), "opus");
    EXPECT_FALSE(stream.transcoding());
    EXPECT_NEAR(stream.duration(), 10.0, 1e-9);
    EXPECT_GT(stream.bitrate(), 0);
    EXPECT_TRUE(stream.seek(5.0));
    EXPECT_NEAR(stream.position(), 5.0, 1e-6);
    // 5 seconds at 48000 Hz is frame 240000.
    EXPECT_TRUE(DecodeAll(handle) == OpusReference(m_file, 240000));
    stream.close();
    BASS_StreamFree(handle);
}

// While downloading, the same file reaches the add-on through the file procedures.
TEST_F(OpusAddOnTest, DownloadingOpusFileThroughTheProcedures)
{
    ASSERT_NE(LoadOpusAddOn(), 0u);
    const std::string data = ReadWholeFile(m_file);
    m_server.serve("/item.opus", FileResponse(data, data.size() * 2));
    auto reader = makeReader("u-opus-procs", ServerPart("/item.opus", 128, "ogg"));
    BassStream stream(reader, 10.0);
    const uint32_t handle = stream.open(0, 0);
    ASSERT_NE(handle, 0u);
    EXPECT_EQ(stream.codec(), "opus");
    EXPECT_TRUE(DecodeAll(handle) == OpusReference(m_file));
    stream.close();
    BASS_StreamFree(handle);
}

// The links of a chained file follow each other; a link with another channel
// count ends the stream where it begins, and the length says so.
TEST_F(OpusAddOnTest, ChainedLinksPlayOnUntilTheLayoutChanges)
{
    ASSERT_NE(LoadOpusAddOn(), 0u);
    const std::string second = AudioFixtures::Make(AudioFixtures::Format::Opus, 48000, 2, 24000);
    const std::string mono = AudioFixtures::Make(AudioFixtures::Format::Opus, 48000, 1, 48000);
    ASSERT_FALSE(second.empty());
    ASSERT_FALSE(mono.empty());
    struct Case {
        std::string next;
        int64_t frames;
    };
    // The stereo pair gives 504000 frames or 4032000 bytes; with the mono link the count stays at
    // 480000 frames or 3840000 bytes.
    for (const Case& c : {Case {second, 480000 + 24000}, Case {mono, 480000}}) {
        SCOPED_TRACE(c.next);
        const std::string chained = m_root + "/chained.opus";
        {
            // Both rounds write to the same path, so the earlier contents have to be cut off.
            std::ofstream out(chained, std::ios::binary | std::ios::trunc);
            out << ReadWholeFile(m_file) << ReadWholeFile(c.next);
        }
        // Drops lines logged earlier, so that the check for the link message speaks for this round
        // alone.
        LogCapture::Clear();
        const HSTREAM handle = BASS_StreamCreateFile(FALSE, chained.c_str(), 0, 0, kFlags);
        ASSERT_NE(handle, 0u);
        EXPECT_EQ(BASS_ChannelGetLength(handle, BASS_POS_BYTE), QWORD(c.frames) * 8);
        const std::string decoded = DecodeAll(handle);
        // When the mono link follows, the output must equal the first file alone. Links count from
        // zero, so the second one is link 1 in the log.
        const std::string expected = c.next == mono ? OpusReference(m_file) : OpusReference(chained);
        EXPECT_EQ(decoded.size(), size_t(c.frames) * 8);
        EXPECT_TRUE(decoded == expected);
        EXPECT_EQ(LogCapture::Contains("Opus: Link 1 has 1 channels where the stream has 2"), c.next == mono);
        BASS_StreamFree(handle);
    }
}

// A last page whose granule claims 2^63 - 1 samples gives a length that does
// not fit a stream: the add-on refuses the file instead of wrapping it.
TEST_F(OpusAddOnTest, ALengthThatDoesNotFitIsRefused)
{
    ASSERT_NE(LoadOpusAddOn(), 0u);
    std::string bytes = ReadWholeFile(m_file);
    // The granule position is the 8 bytes at offset 6 of a page, lowest byte first: seven of 0xFF
    // and then 0x7F make 2^63 - 1. At 8 bytes a frame such a length overflows 64 bits.
    const size_t last = bytes.rfind("OggS");
    ASSERT_NE(last, std::string::npos);
    for (int i = 0; i < 8; ++i)
        bytes[last + 6 + size_t(i)] = char(i == 7 ? 0x7F : 0xFF);
    // Without a new checksum the Ogg layer would discard the altered page, and the huge length
    // would never reach the add-on.
    ASSERT_TRUE(AudioFixtures::FixOggPageChecksum(
        reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), last));
    const std::string crafted = m_root + "/huge-granule.opus";
    // The temporary closes at the end of the statement, so the bytes are written out before BASS
    // opens the file.
    std::ofstream(crafted, std::ios::binary) << bytes;

    EXPECT_EQ(BASS_StreamCreateFile(FALSE, crafted.c_str(), 0, 0, kFlags), 0u);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_FILEFORM);
    EXPECT_TRUE(LogCapture::Contains("Opus: The stream claims 9223372036854775"));
}

// Surround files come out in the library's channel order.
TEST_F(OpusAddOnTest, SixChannelFilesAreReordered)
{
    const std::string file = AudioFixtures::Make(AudioFixtures::Format::Opus, 48000, 6, 48000);
    ASSERT_FALSE(file.empty());
    ASSERT_NE(LoadOpusAddOn(), 0u);
    const HSTREAM handle = BASS_StreamCreateFile(FALSE, file.c_str(), 0, 0, kFlags);
    ASSERT_NE(handle, 0u);
    BASS_CHANNELINFO info {};
    ASSERT_TRUE(BASS_ChannelGetInfo(handle, &info));
    ASSERT_EQ(info.chans, 6u);
    std::string expected = OpusReference(file);
    // An empty reference would equal an empty decode and prove nothing.
    ASSERT_FALSE(expected.empty());
    // Six floats make a 24-byte frame. The reference is reordered in place, for example 1 2 3 4 5
    // 6 to 1 3 2 6 4 5, while the add-on's output is compared as it comes.
    RemapOpusToBassLayout(reinterpret_cast<float*>(expected.data()), uint32_t(expected.size() / 24), 6);
    EXPECT_TRUE(DecodeAll(handle) == expected);
    BASS_StreamFree(handle);
}
