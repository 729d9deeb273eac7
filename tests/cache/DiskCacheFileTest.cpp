/*
 * Checks how a cache entry is kept on disk: its bytes in a file, and its size, total, flags,
 * bitrate and version as 64-bit values in extended attributes of that file. Several tests plant a
 * file with chosen attributes, open it through DiskCacheFile and compare what the entry reports
 * with what is then on disk. Opening judges the stored values against the wanted part, so the
 * planted state has to be complete before the entry is constructed. Inner braces end an entry's
 * life where a test needs what closing it records or releases.
 */
#include "cache/DiskCacheFile.h"
#include "media/MediaPart.h"
#include "tests/cache/CacheTestSupport.h"

#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <sys/xattr.h>

namespace {

// Filled by position: {5000, 8000, 0, 320, 2} is 5000 bytes held of 8000, no flags, 320 kbps,
// version 2. The fields share one type, so reordering them would change the cases without a
// compile error.
struct StoredMetadata {
    uint64_t size, total, flags, bitrate, version;
};

void WriteFile(const std::string& path, size_t n, char fill = 'a')
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::string data(n, fill);
    out.write(data.data(), std::streamsize(data.size()));
}

void SetMetadata(const std::string& path, const StoredMetadata& m)
{
    const std::pair<const char*, uint64_t> values[] = {{"user.size", m.size}, {"user.totalSize", m.total},
        {"user.flags", m.flags}, {"user.bitrate", m.bitrate}, {"user.version", m.version}};
    // A failed ASSERT returns from this helper only; the calling test records the failure and runs
    // on.
    for (const auto& [name, value] : values)
        ASSERT_EQ(setxattr(path.c_str(), name, &value, sizeof(value), 0), 0) << name;
}

bool GetAttribute(const std::string& path, const char* name, uint64_t& value)
{
    // Only a value of exactly eight bytes counts. A missing attribute or a longer one gives -1,
    // and a shorter one gives its smaller length.
    return getxattr(path.c_str(), name, &value, sizeof(value)) == ssize_t(sizeof(value));
}

uint64_t FileLength(const std::string& path)
{
    struct stat st { };
    return stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
}

// Bitrate, immediate playback and endpoint are the inputs that the opening tests vary; the format,
// sample rate and channels stay fixed.
std::shared_ptr<MediaPart> Part(
    int bitrate, bool playingImmediately = false, const std::string& endpoint = "/p")
{
    return std::make_shared<MediaPart>(endpoint, bitrate, "mp3", "mp3", 44100, 2, playingImmediately);
}

} // namespace

class DiskCacheFileTest : public CacheFolderTest { };

TEST_F(DiskCacheFileTest, NewEntryStartsEmptyAndTheFirstAppendWritesAllAttributes)
{
    std::string path = entryPath("k1");
    {
        DiskCacheFile entry("k1", Part(320), 0);
        EXPECT_EQ(entry.path(), path);
        EXPECT_EQ(entry.size(), 0u);
        EXPECT_FALSE(entry.isFullyCached());
        uint64_t value = 0;
        // Opening alone records no size; the attributes appear with the first append.
        EXPECT_FALSE(GetAttribute(path, "user.size", value));
        // The key is locked from construction until the entry is destroyed, as the check after the
        // block confirms.
        EXPECT_TRUE(DiskCacheManager::Get().isLocked("k1"));

        // Being fully cached depends on a known total: here 10 bytes written of 10.
        entry.setTotalSize(10);
        ASSERT_TRUE(entry.write("0123456789", 10));
        EXPECT_TRUE(entry.isFullyCached());
    }
    EXPECT_FALSE(DiskCacheManager::Get().isLocked("k1"));
    struct stat st { };
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask keeps the permission bits only; the file must be readable and writable by its owner
    // alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::pair<const char*, uint64_t> expected[] = {{"user.size", 10}, {"user.totalSize", 10},
        {"user.flags", 0}, {"user.bitrate", 320}, {"user.version", 2}};
    for (const auto& [name, want] : expected) {
        uint64_t value = 0;
        ASSERT_TRUE(GetAttribute(path, name, value)) << name;
        EXPECT_EQ(value, want) << name;
    }

    // Reopened, the entry is complete and reads back what was written.
    DiskCacheFile again("k1", Part(320), 0);
    EXPECT_TRUE(again.isFullyCached());
    char buffer[16] = {};
    ASSERT_TRUE(again.seek(4));
    // Six bytes remain after offset 4, so a 16-byte request gives a short read instead of an
    // error.
    EXPECT_EQ(again.read(buffer, sizeof(buffer)), 6);
    EXPECT_EQ(std::string(buffer, 6), "456789");
    // Offset 10 equals the size and is refused; 9 is the last position that holds a byte.
    EXPECT_FALSE(again.seek(10));
}

TEST_F(DiskCacheFileTest, MetadataIsWrittenOnEachNewMiBAndOnCompletion)
{
    std::string path = entryPath("k2");
    DiskCacheFile entry("k2", Part(320), 0);
    const uint64_t total = 3 * 1048576 + 100;
    entry.setTotalSize(total);
    std::string block(65536, 'x');
    std::vector<uint64_t> recorded;
    // Looks at the attribute after an append and keeps the value only if it changed, so the list
    // holds the distinct recorded sizes in order.
    auto noteRecordedSize = [&] {
        uint64_t value = 0;
        if (GetAttribute(path, "user.size", value) && (recorded.empty() || recorded.back() != value))
            recorded.push_back(value);
    };
    // 48 blocks of 65536 bytes are exactly 3 MiB, with a boundary reached at every 16th block.
    for (int i = 0; i < 48; ++i) {
        ASSERT_TRUE(entry.write(block.data(), block.size()));
        noteRecordedSize();
    }
    // The first append is recorded at once, then only blocks 16, 32 and 48 change the attribute.
    EXPECT_EQ(recorded, (std::vector<uint64_t> {65536, 1048576, 2097152, 3145728}));
    // These 100 bytes cross no MiB boundary, so the fifth record can come only from reaching the
    // total.
    ASSERT_TRUE(entry.write(block.data(), 100));
    noteRecordedSize();
    EXPECT_EQ(recorded.size(), 5u);
    EXPECT_EQ(recorded.back(), total);
}

TEST_F(DiskCacheFileTest, ClosingRecordsTheSize)
{
    // Between MiB boundaries nothing else records it.
    std::string path = entryPath("k-close");
    {
        DiskCacheFile entry("k-close", Part(320), 0);
        const std::string block(300000, 'c');
        // Three appends make 900000 bytes, short of 1048576. The first append records 300000, and
        // the full figure has to come from closing.
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(entry.write(block.data(), block.size()));
    }
    uint64_t size = 0;
    ASSERT_TRUE(GetAttribute(path, "user.size", size));
    EXPECT_EQ(size, 900000u);
    DiskCacheFile reopened("k-close", Part(320), 0);
    EXPECT_EQ(reopened.size(), 900000u);
}

TEST_F(DiskCacheFileTest, TheValidatorIsKeptWithTheEntryUntilItIsEmptied)
{
    // Reads the attribute from the file itself, so it shows what is on disk and not what an entry
    // holds in memory. The length comes from getxattr because the value has no terminator.
    auto stored = [&](const std::string& key) {
        char value[64];
        ssize_t n = getxattr(entryPath(key).c_str(), "user.validator", value, sizeof(value));
        return n < 0 ? std::string("(none)") : std::string(value, size_t(n));
    };
    {
        DiskCacheFile entry("k-v", Part(320), 0);
        EXPECT_EQ(entry.validator(), "");
        ASSERT_TRUE(entry.setValidator("\"abc\""));
        ASSERT_TRUE(entry.write("12345", 5));
    }
    EXPECT_EQ(stored("k-v"), "\"abc\"");
    {
        DiskCacheFile entry("k-v", Part(320), 0);
        EXPECT_EQ(entry.size(), 5u);
        EXPECT_EQ(entry.validator(), "\"abc\"");
        // Emptying the entry must drop the validator both in memory and on disk; left behind, it
        // would vouch for bytes that are gone.
        entry.reset();
        EXPECT_EQ(entry.validator(), "");
    }
    EXPECT_EQ(stored("k-v"), "(none)");

    // Dropped at open (another bitrate), and never sent on when it is not text.
    WriteFile(entryPath("k-w"), 5000);
    SetMetadata(entryPath("k-w"), {5000, 8000, 0, 320, 2});
    ASSERT_EQ(setxattr(entryPath("k-w").c_str(), "user.validator", "\"x\"", 3, 0), 0);
    {
        // A partial 320 kbps entry opened for 256 kbps is emptied, and its validator goes with it.
        DiskCacheFile entry("k-w", Part(256), 0);
        EXPECT_EQ(entry.validator(), "");
    }
    EXPECT_EQ(stored("k-w"), "(none)");
    WriteFile(entryPath("k-x"), 5000);
    SetMetadata(entryPath("k-x"), {5000, 8000, 0, 320, 2});
    // The value holds a line break followed by what looks like another header, which would split a
    // request header if sent on. The 5000 bytes stay usable; only the validator is withheld.
    ASSERT_EQ(setxattr(entryPath("k-x").c_str(), "user.validator", "\"a\r\nX: y\"", 9, 0), 0);
    DiskCacheFile entry("k-x", Part(320), 0);
    EXPECT_EQ(entry.size(), 5000u);
    EXPECT_EQ(entry.validator(), "");
}

TEST_F(DiskCacheFileTest, OpenTimeValidation)
{
    // A partial entry is kept only for the same bitrate with no flag set, because new bytes will
    // be appended to it. A complete one may differ: 256 of 320 kbps is 80 percent and is kept, 128
    // of 320 is 40 percent and is dropped unless playback is immediate. A part bitrate of 0 rules
    // nothing out.
    struct Case {
        const char* name;
        StoredMetadata stored;
        int partBitrate;
        bool playingImmediately;
        uint64_t keptSize;
    } cases[] = {
        {"partial same bitrate", {5000000, 8000000, 0, 320, 2}, 320, false, 5000000},
        {"partial other bitrate", {5000000, 8000000, 0, 320, 2}, 256, false, 0},
        {"partial picky", {5000000, 8000000, 1, 320, 2}, 320, false, 0},
        {"complete, 40 percent", {8000000, 8000000, 0, 128, 2}, 320, false, 0},
        {"complete, 40 percent, playing now", {8000000, 8000000, 0, 128, 2}, 320, true, 8000000},
        {"complete, 80 percent", {8000000, 8000000, 0, 256, 2}, 320, false, 8000000},
        {"complete, part bitrate unknown", {8000000, 8000000, 0, 128, 2}, 0, false, 8000000},
        {"another version", {5000000, 8000000, 0, 320, 1}, 320, false, 0},
    };
    for (const auto& c : cases) {
        // The loop variable is a reference into the array, so the pointer difference is the case's
        // index and the keys run from v0 to v7.
        std::string key = std::string("v") + std::to_string(&c - cases);
        std::string path = entryPath(key);
        // The file has 8000000 bytes in every case, so the partial cases also show the surplus
        // being cut.
        WriteFile(path, 8000000);
        SetMetadata(path, c.stored);
        {
            DiskCacheFile entry(key, Part(c.partBitrate, c.playingImmediately), 0);
            EXPECT_EQ(entry.size(), c.keptSize) << c.name;
            EXPECT_EQ(entry.totalSize(), c.keptSize ? c.stored.total : 0) << c.name;
        }
        EXPECT_EQ(FileLength(path), c.keptSize) << c.name;
    }
}

TEST_F(DiskCacheFileTest, BytesPastTheRecordedSizeAreCutOff)
{
    std::string path = entryPath("k3");
    WriteFile(path, 6000);
    SetMetadata(path, {5000, 8000, 0, 320, 2});
    DiskCacheFile entry("k3", Part(320), 0);
    EXPECT_EQ(entry.size(), 5000u);
    EXPECT_EQ(FileLength(path), 5000u);
    // The append must land at offset 5000. Had the old tail survived, the file would be 6001 bytes
    // long.
    ASSERT_TRUE(entry.write("z", 1));
    EXPECT_EQ(FileLength(path), 5001u);
}

TEST_F(DiskCacheFileTest, ResetRecordsTheEmptyEntryAtOnce)
{
    // A crash before the next append must not find the old figures.
    std::string path = entryPath("k-reset");
    WriteFile(path, 5000);
    SetMetadata(path, {5000, 8000, 0, 320, 2});
    DiskCacheFile entry("k-reset", Part(320), 0);
    ASSERT_EQ(entry.size(), 5000u);
    entry.reset();
    // Starting from 1 keeps a failed read from passing for a recorded zero.
    uint64_t size = 1, total = 1;
    // The entry is still open here, so these zeros come from reset itself and not from closing.
    EXPECT_TRUE(GetAttribute(path, "user.size", size));
    EXPECT_TRUE(GetAttribute(path, "user.totalSize", total));
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(total, 0u);
    EXPECT_EQ(FileLength(path), 0u);
}

TEST_F(DiskCacheFileTest, ReadOnlyEntryNeverChangesTheFile)
{
    // An entry that a writer has open with bytes beyond its last metadata
    // write, and one whose metadata does not validate: a read-only look at
    // either leaves the file as it is.
    std::string growing = entryPath("r1");
    WriteFile(growing, 6000);
    SetMetadata(growing, {5000, 8000, 0, 320, 2});
    std::string foreign = entryPath("r2");
    WriteFile(foreign, 4000);
    {
        // Opening for writing cuts the 6000 bytes to the recorded 5000, so three more make 5003.
        DiskCacheFile writer("r1", Part(320), 0);
        ASSERT_TRUE(writer.write("abc", 3));
        DiskCacheFile look("r1", Part(256), 0, DiskCacheFile::Access::ReadOnly);
        EXPECT_EQ(look.size(), 0u); // another bitrate: not usable for this part
        EXPECT_EQ(FileLength(growing), 5003u);
        // The writer goes on at its own end after the read-only look, giving 5006.
        ASSERT_TRUE(writer.write("def", 3));
        EXPECT_EQ(FileLength(growing), 5006u);
    }
    DiskCacheFile look("r2", nullptr, 0, DiskCacheFile::Access::ReadOnly);
    EXPECT_EQ(look.totalSize(), 0u);
    EXPECT_FALSE(look.write("x", 1));
    EXPECT_EQ(FileLength(foreign), 4000u);
    // A question about an uncached key creates nothing.
    DiskCacheFile missing("r3", Part(320), 0, DiskCacheFile::Access::ReadOnly);
    EXPECT_FALSE(std::filesystem::exists(entryPath("r3")));
}

TEST_F(DiskCacheFileTest, ResettingAHardLinkedEntryLeavesTheOtherNameAlone)
{
    std::string offline = m_root + "/offline-copy";
    WriteFile(offline, 8000, 'o');
    std::string path = entryPath("h1");
    ASSERT_EQ(link(offline.c_str(), path.c_str()), 0);
    // Attributes belong to the inode, so the offline name carries them too, just as it shares the
    // bytes.
    SetMetadata(path, {8000, 8000, 0, 128, 2});
    {
        // 128 kbps is too low for a 320 kbps part: the entry is emptied.
        DiskCacheFile entry("h1", Part(320), 0);
        EXPECT_EQ(entry.size(), 0u);
        ASSERT_TRUE(entry.write("new", 3));
    }
    // Truncating the shared file in place would have emptied the offline copy as well. The entry
    // has to move to a file of its own, which the link count of 1 below confirms.
    EXPECT_EQ(FileLength(offline), 8000u);
    std::ifstream in(offline, std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, std::string(8000, 'o'));
    struct stat st { };
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(FileLength(path), 3u);
}

TEST_F(DiskCacheFileTest, LocalFileIsCompleteAndUntouched)
{
    std::string local = m_root + "/song.flac";
    WriteFile(local, 12345, 'l');
    DiskCacheFile entry("l1", Part(900, false, "file://" + local), 0);
    EXPECT_EQ(entry.path(), local);
    EXPECT_TRUE(entry.isFullyCached());
    EXPECT_EQ(entry.size(), 12345u);
    // Neither reset nor write may touch the local file, and write reports the refusal.
    entry.reset();
    EXPECT_FALSE(entry.write("x", 1));
    EXPECT_EQ(FileLength(local), 12345u);
    uint64_t value = 0;
    EXPECT_FALSE(GetAttribute(local, "user.size", value));
    EXPECT_FALSE(std::filesystem::exists(entryPath("l1")));
}

TEST_F(DiskCacheFileTest, EmptyKeyDoesNothing)
{
    DiskCacheFile entry("", Part(320), 0);
    // Without a key the write reports success although nothing is stored, so a caller can carry on
    // uncached.
    EXPECT_TRUE(entry.write("abc", 3));
    char buffer[4];
    EXPECT_EQ(entry.read(buffer, sizeof(buffer)), 0);
    entry.setTotalSize(3);
    EXPECT_EQ(entry.totalSize(), 3u);
    // Three bytes were accepted and the total is 3, yet the entry does not claim to be complete,
    // since it holds nothing to read back.
    EXPECT_FALSE(entry.isFullyCached());
    EXPECT_TRUE(std::filesystem::is_empty(cacheFolder()));
}
