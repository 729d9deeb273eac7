/*
 * Loads a decoder add-on into the audio layer in two ways, from a shared library and from an entry
 * function inside this process, and decodes a small synthetic file through it. MakeTestFile writes
 * samples that equal their own frame numbers, so a wrong offset shows up as a wrong value.
 * ExpectTestStream runs one sequence of checks on a stream however it was opened, and MemoryFile
 * supplies bytes through user callbacks instead of a path. A plugin has to be loaded before a
 * stream is created and stays in use until the plugin is freed, which the first test shows by
 * failing to open the file afterwards.
 */
#include "platform/audio/bass.h"
#include "tests/platform/AudioTestUtil.h"
#include "tests/support/AudioFixtures.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <unistd.h>

const void* TestAddonEntry(DWORD face);
// The entry-function test reads this as a running count: 0 while its stream lives, 1 once that
// stream is freed.
int TestAddonFrees();

namespace {

constexpr DWORD kDecodeFloat = BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT;
constexpr DWORD kTestType = 0x1F123;
constexpr int kFrames = 5000;

// A "TVRA" file of the test add-on: frame i holds (i, -i).
std::string MakeTestFile()
{
    const std::string path = AudioFixtures::Dir() + "/addon_test.tvra";
    std::vector<unsigned char> bytes = {'T', 'V', 'R', 'A'};
    // Low byte first whatever the host's byte order: 22050 is 0x5622 and becomes 22 56 00 00.
    for (uint32_t word : {22050u, 2u, uint32_t(kFrames)}) {
        for (int b = 0; b < 4; ++b) {
            bytes.push_back(static_cast<unsigned char>(word >> (8 * b)));
        }
    }
    for (int i = 0; i < kFrames; ++i) {
        for (float value : {float(i), -float(i)}) {
            unsigned char raw[4];
            std::memcpy(raw, &value, 4);
            bytes.insert(bytes.end(), raw, raw + 4);
        }
    }
    // Written under a name of this process and then renamed, so another process using the same
    // path does not meet a half-written file. The temporary ofstream is destroyed at the end of
    // its statement, which closes the file before the rename.
    const std::string temp = path + ".tmp" + std::to_string(::getpid());
    std::ofstream(temp, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    std::rename(temp.c_str(), path.c_str());
    return path;
}

// A user file over a byte vector. The callbacks are static and find their object through the user
// pointer, so the object must outlive the stream made on it.
struct MemoryFile {
    std::vector<unsigned char> bytes;
    size_t at = 0;
    int closes = 0;
    static void Close(void* user) { ++static_cast<MemoryFile*>(user)->closes; }
    static QWORD Length(void* user) { return static_cast<MemoryFile*>(user)->bytes.size(); }
    static DWORD Read(void* buffer, DWORD length, void* user)
    {
        auto* self = static_cast<MemoryFile*>(user);
        // At most 1000 bytes a call, which makes the caller cope with short reads. Seek keeps the
        // position within the size, so the subtraction cannot wrap.
        const size_t n = std::min<size_t>({length, 1000, self->bytes.size() - self->at});
        std::memcpy(buffer, self->bytes.data() + self->at, n);
        self->at += n;
        return n == 0 ? 0xFFFFFFFFu : static_cast<DWORD>(n);
    }
    static BOOL Seek(QWORD offset, void* user)
    {
        auto* self = static_cast<MemoryFile*>(user);
        // An offset equal to the size is accepted; the read after it then reports the end.
        if (offset > self->bytes.size()) {
            return FALSE;
        }
        self->at = offset;
        return TRUE;
    }
};

void ExpectTestStream(HSTREAM stream, HPLUGIN plugin)
{
    ASSERT_NE(stream, 0u) << BASS_ErrorGetCode();
    BASS_CHANNELINFO info;
    ASSERT_TRUE(BASS_ChannelGetInfo(stream, &info));
    EXPECT_EQ(info.ctype, kTestType);
    EXPECT_EQ(info.freq, 22050u);
    EXPECT_EQ(info.plugin, plugin);
    EXPECT_EQ(BASS_ChannelGetLength(stream, BASS_POS_BYTE), QWORD(kFrames) * 8);
    float bitrate = 0;
    EXPECT_TRUE(BASS_ChannelGetAttribute(stream, BASS_ATTRIB_BITRATE, &bitrate));
    // 22050 frames × 2 channels × 32 bits is 1411200 bits a second, given in kilobits.
    EXPECT_EQ(bitrate, 1411.2f);

    std::vector<float> buffer(200);
    ASSERT_EQ(BASS_ChannelGetData(stream, buffer.data(), 800), 800u);
    // 800 bytes are 100 frames, and index 198 is the left sample of the last one, frame 99.
    EXPECT_EQ(buffer[2 * 99], 99.0f);
    ASSERT_TRUE(BASS_ChannelSetPosition(stream, 4000 * 8, BASS_POS_BYTE));
    EXPECT_EQ(BASS_ChannelGetPosition(stream, BASS_POS_BYTE), 4000u * 8);
    ASSERT_EQ(BASS_ChannelGetData(stream, buffer.data(), 8), 8u);
    EXPECT_EQ(buffer[0], 4000.0f);
    EXPECT_EQ(buffer[1], -4000.0f);
    // The add-on's own checks answer with their codes.
    EXPECT_FALSE(BASS_ChannelSetPosition(stream, QWORD(kFrames) * 8, BASS_POS_BYTE));
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_POSITION);
    const auto rest = PullAll(stream, 2);
    // One frame was read at 4000 and the refused seek left the position alone, so frames 4001 to
    // 4999 remain: 999.
    EXPECT_EQ(rest.size() / 2, size_t(kFrames - 4001));
    EXPECT_EQ(rest.back(), -float(kFrames - 1));
}

} // namespace

TEST(AudioAddons, LibraryAddonDecodesThroughTheFunctionTable)
{
    const HPLUGIN plugin = BASS_PluginLoad(TAVRIN_TEST_ADDON_PATH, 0);
    ASSERT_NE(plugin, 0u) << BASS_ErrorGetCode();
    EXPECT_EQ(BASS_PluginLoad(TAVRIN_TEST_ADDON_PATH, 0), plugin); // loaded once
    const BASS_PLUGININFO* info = BASS_PluginGetInfo(plugin);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->version, 0x01020304u);
    ASSERT_EQ(info->formatc, 1u);
    EXPECT_STREQ(info->formats[0].name, "Tavrin test");
    EXPECT_EQ(info->formats[0].ctype, kTestType);

    const std::string path = MakeTestFile();
    const HSTREAM stream = BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, kDecodeFloat);
    ExpectTestStream(stream, plugin);
    BASS_StreamFree(stream);

    // Through user file procedures too; the close procedure runs once, at the free.
    std::ifstream in(path, std::ios::binary);
    MemoryFile file {std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {})};
    const BASS_FILEPROCS procs {
        &MemoryFile::Close, &MemoryFile::Length, &MemoryFile::Read, &MemoryFile::Seek};
    const HSTREAM user = BASS_StreamCreateFileUser(STREAMFILE_NOBUFFER, kDecodeFloat, &procs, &file);
    ExpectTestStream(user, plugin);
    // Reading to the end does not close the file; freeing the stream does.
    EXPECT_EQ(file.closes, 0);
    BASS_StreamFree(user);
    EXPECT_EQ(file.closes, 1);

    // Built-in formats still go to the built-in decoders.
    const std::string flac = AudioFixtures::Make(AudioFixtures::Format::Flac, 44100, 2, 4410);
    const HSTREAM builtIn = BASS_StreamCreateFile(FALSE, flac.c_str(), 0, 0, kDecodeFloat);
    BASS_CHANNELINFO builtInInfo;
    BASS_ChannelGetInfo(builtIn, &builtInInfo);
    EXPECT_EQ(builtInInfo.ctype, DWORD(BASS_CTYPE_STREAM_FLAC));
    EXPECT_EQ(builtInInfo.plugin, 0u);
    BASS_StreamFree(builtIn);
    EXPECT_TRUE(BASS_PluginFree(plugin));
    // One free undoes both loads above, and the file has no decoder any more.
    EXPECT_EQ(BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, kDecodeFloat), 0u);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_FILEFORM);
}

TEST(AudioAddons, EntryFunctionAddonFreesItsInstanceWithTheStream)
{
    // With this flag the first argument is the address of the entry function, not a path, hence
    // the cast.
    const HPLUGIN plugin = BASS_PluginLoad(reinterpret_cast<const char*>(&TestAddonEntry), BASS_PLUGIN_PROC);
    ASSERT_NE(plugin, 0u) << BASS_ErrorGetCode();
    const HSTREAM stream = BASS_StreamCreateFile(FALSE, MakeTestFile().c_str(), 0, 0, kDecodeFloat);
    ExpectTestStream(stream, plugin);
    EXPECT_EQ(TestAddonFrees(), 0);
    BASS_StreamFree(stream);
    EXPECT_EQ(TestAddonFrees(), 1);
    // A file the add-on refuses is no format at all.
    MemoryFile junk {std::vector<unsigned char>(5000, 0x11)};
    const BASS_FILEPROCS procs {
        &MemoryFile::Close, &MemoryFile::Length, &MemoryFile::Read, &MemoryFile::Seek};
    EXPECT_EQ(BASS_StreamCreateFileUser(STREAMFILE_NOBUFFER, kDecodeFloat, &procs, &junk), 0u);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_FILEFORM);
    // A failed creation also closes the user file, once, so the caller must not close it again.
    EXPECT_EQ(junk.closes, 1);
}

TEST(AudioAddons, LoadFailuresAreReported)
{
    EXPECT_EQ(BASS_PluginLoad("/nonexistent/libbassflac.so", 0), 0u);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_FILEOPEN);
    EXPECT_EQ(BASS_PluginLoad("libm.so.6", 0), 0u); // a library without an entry
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_FILEFORM);
    // A handle that no load returned.
    EXPECT_EQ(BASS_PluginGetInfo(0x4242), nullptr);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
}
