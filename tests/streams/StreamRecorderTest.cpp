#include "streams/StreamRecorder.h"
#include "streams/OpusStreamPlugin.h"
#include "tests/streams/StreamsTestSupport.h"

#include <sys/stat.h>

#include <algorithm>
#include <regex>

// Recordings are numbered across the whole process, so a case finds its own
// by name in its fresh cache folder rather than by number.
class StreamRecorderTest : public StreamsTest {
protected:
    void TearDown() override
    {
        StreamRecorder::SetEnabled(false);
        StreamsTest::TearDown();
    }
    // The recordings of `name` in the cache folder, lowest number first.
    std::vector<std::string> recordings(const std::string& name)
    {
        const std::regex pattern("Zembrid" + name + "StreamRecording-[0-9]{8}\\.raw");
        std::vector<std::string> found;
        for (const auto& entry : std::filesystem::directory_iterator(cacheFolder()))
            if (std::regex_match(entry.path().filename().string(), pattern))
                found.push_back(entry.path().string());
        std::sort(found.begin(), found.end());
        return found;
    }
    // The file the recording after `path` would take.
    static std::string following(const std::string& path)
    {
        const size_t digits = path.size() - std::string(".raw").size() - 8;
        char number[16];
        std::snprintf(number, sizeof(number), "%08d", std::stoi(path.substr(digits, 8)) + 1);
        return path.substr(0, digits) + number + ".raw";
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
    const std::vector<std::string> made = recordings("Gapless");
    ASSERT_EQ(made.size(), 1u);
    const std::string path = made[0];
    EXPECT_EQ(ReadWholeFile(path), "raw bytes");
    struct stat info { };
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_TRUE(LogCapture::Contains("Opus: Recording stream to " + path));

    StreamRecorder::SetEnabled(false);
    StreamRecorder after("Opus");
    EXPECT_FALSE(after.recording());
    EXPECT_TRUE(recordings("Opus").empty());
}

TEST_F(StreamRecorderTest, AFailedFileLeavesPlaybackAlone)
{
    StreamRecorder::SetEnabled(true);
    const StreamRecorder probe("Opus");
    ASSERT_EQ(recordings("Opus").size(), 1u);
    // A folder where the next file should go: even root cannot open it for writing.
    ASSERT_TRUE(std::filesystem::create_directory(following(recordings("Opus")[0])));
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
    const std::vector<std::string> made = recordings("Opus");
    ASSERT_EQ(made.size(), 1u);
    EXPECT_TRUE(ReadWholeFile(made[0]) == decoded);
}
