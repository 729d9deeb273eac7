#include "streams/StreamRecorder.h"
#include "core/FileUtils.h"
#include "streams/OpusStreamPlugin.h"
#include "tests/streams/StreamsTestSupport.h"

#include <sys/stat.h>

class StreamRecorderTest : public StreamsTest {
protected:
    void TearDown() override
    {
        StreamRecorder::SetEnabled(false);
        StreamsTest::TearDown();
    }
    std::string recording(const std::string& name, int number)
    {
        char file[64];
        std::snprintf(file, sizeof(file), "Zembrid%sStreamRecording-%08d.raw", name.c_str(), number);
        return cacheFolder() + "/" + file;
    }
};

TEST_F(StreamRecorderTest, WritesOnlyWhileSwitchedOn)
{
    StreamRecorder before("Gapless");
    before.write("abcd", 4);
    EXPECT_FALSE(before.recording());

    StreamRecorder::SetEnabled(true);
    {
        StreamRecorder recorder("Gapless");
        ASSERT_TRUE(recorder.recording());
        recorder.write("raw ", 4);
        recorder.write("bytes", 5);
        // Switching on does not reach recorders that already exist.
        before.write("abcd", 4);
        EXPECT_FALSE(before.recording());
    }
    const std::string path = recording("Gapless", 1);
    EXPECT_EQ(ReadWholeFile(path), "raw bytes");
    struct stat info { };
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_TRUE(LogCapture::Contains("Opus: Recording stream to " + path));

    StreamRecorder::SetEnabled(false);
    StreamRecorder after("Opus");
    EXPECT_FALSE(after.recording());
    EXPECT_FALSE(FileUtils::Exists(recording("Opus", 2)));
}

TEST_F(StreamRecorderTest, AFailedFileLeavesPlaybackAlone)
{
    StreamRecorder::SetEnabled(true);
    // A folder where the file should go: even root cannot open it for writing.
    ASSERT_TRUE(std::filesystem::create_directory(recording("Opus", 1)));
    StreamRecorder recorder("Opus");
    EXPECT_FALSE(recorder.recording());
    recorder.write("x", 1);
    EXPECT_TRUE(LogCapture::Contains("Opus: Failed to create temporary file ("));
}

// The Opus decoder records exactly the samples it delivers.
TEST_F(StreamRecorderTest, TheOpusDecoderRecordsWhatItDelivers)
{
    const std::string file = AudioFixtures::Make(AudioFixtures::Format::Opus, 48000, 2, 48000);
    ASSERT_FALSE(file.empty());
    ASSERT_NE(BASS_PluginLoad(reinterpret_cast<const char*>(&BASSOpusplugin), BASS_PLUGIN_PROC), 0u);
    StreamRecorder::SetEnabled(true);
    const HSTREAM handle
        = BASS_StreamCreateFile(FALSE, file.c_str(), 0, 0, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT);
    ASSERT_NE(handle, 0u);
    const std::string decoded = DecodeAll(handle);
    BASS_StreamFree(handle);
    EXPECT_FALSE(decoded.empty());
    EXPECT_TRUE(ReadWholeFile(recording("Opus", 1)) == decoded);
}
