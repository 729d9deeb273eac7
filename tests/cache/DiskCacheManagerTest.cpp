/*
 * Exercises DiskCacheManager: when a cleanup is due, which entries it deletes, how finished
 * entries are promoted to offline storage and offline files adopted as entries, and how files are
 * linked or copied. The cleanup tests plant files with chosen lengths and access times, then look
 * at which names survive. Limits are given in MiB, while the cache sizes come back in KiB, hence
 * the factors of 1024. Dropping an entry or setting the limit can start a cleanup in the
 * background, so tests of such effects poll with WaitFor.
 */
#include "cache/DiskCacheFile.h"
#include "media/MediaPart.h"
#include "tests/cache/CacheTestSupport.h"
#include "tests/support/TempDir.h"

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <thread>

namespace {

constexpr uint64_t kMiB = 1048576;

// A sparse file of that many bytes, last accessed at the given time.
void MakeEntry(const std::string& path, uint64_t size, int64_t accessTime)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0) << path;
    // Sets the length without writing data, so entries of 300 MiB take next to no disk space. This
    // works because the manager's figures follow file length, not allocated blocks.
    ASSERT_EQ(ftruncate(fd, off_t(size)), 0);
    close(fd);
    // The first element is the access time and the second the modification time. They are set
    // last, after the truncation, which would itself change the modification time.
    struct timespec times[2] = {{accessTime, 0}, {accessTime, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

void WriteText(const std::string& path, const std::string& text)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Size and total are separate, so despite the name this also makes partial entries, such as 3
// bytes of 10.
void SetCompleteMetadata(const std::string& path, uint64_t size, uint64_t total)
{
    const std::pair<const char*, uint64_t> values[] = {{"user.size", size}, {"user.totalSize", total},
        {"user.flags", 0}, {"user.bitrate", 320}, {"user.version", 2}};
    for (const auto& [name, value] : values)
        ASSERT_EQ(setxattr(path.c_str(), name, &value, sizeof(value), 0), 0);
}

template <typename Predicate> bool WaitFor(Predicate done)
{
    // Up to 500 waits of 10 ms, about five seconds. The condition runs many times and once more
    // for the result, so it must be free of side effects.
    for (int i = 0; i < 500 && !done(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
}

} // namespace

class DiskCacheManagerTest : public CacheFolderTest { };

TEST(DiskCacheManagerDecision, CleanupRequestsAndTargets)
{
    // Minutes keep the table readable; the function takes seconds. A cleanup is due when forced,
    // when more than an hour has passed, or when less than 1024 MB is spare.
    struct Case {
        uint64_t freeMB;
        uint64_t neededMB;
        int64_t minutesSinceLast;
        bool force;
        bool cleans;
    } cases[] = {
        {5000, 100, 10, false, false}, // plenty of room, inside the quiet hour
        {5000, 100, 61, false, true}, // the hour is over
        {1000, 0, 1, false, true}, // 800 MB spare is short of 1024
        {700, 900, 1, false, true}, // spare -400
        {5000, 0, 1, true, true}, // forced
        {150, 0, 1, false, true}, // all of it inside the reserve
    };
    for (const auto& c : cases) {
        // 200 MB of the free space is held in reserve. With 700 free and 900 needed the result is
        // 500 - 900 = -400; unsigned arithmetic would wrap to a huge surplus and hide the
        // shortage.
        int64_t spare = int64_t(DiskCacheManager::UsableFreeSpace(c.freeMB)) - int64_t(c.neededMB);
        EXPECT_EQ(DiskCacheManager::ShouldCleanUp(c.force, c.minutesSinceLast * 60, spare), c.cleans)
            << c.freeMB << " " << c.neededMB << " " << c.minutesSinceLast;
    }
    // At or below the reserve the usable space is 0, not a wrapped-around difference.
    EXPECT_EQ(DiskCacheManager::UsableFreeSpace(200), 0u);
    EXPECT_EQ(DiskCacheManager::UsableFreeSpace(201), 1u);
    // With space to spare the limit of 512 stands. A shortage lowers the target below the 300 in
    // use: 300 - 100 = 200, and 300 - 400 is clamped to 0.
    EXPECT_EQ(DiskCacheManager::CleanupTarget(512, 300, 4700), 512);
    EXPECT_EQ(DiskCacheManager::CleanupTarget(512, 300, -100), 200);
    EXPECT_EQ(DiskCacheManager::CleanupTarget(512, 300, -400), 0);
}

TEST_F(DiskCacheManagerTest, CleanupDeletesTheOldestEntriesNotInUse)
{
    auto& manager = DiskCacheManager::Get();
    std::string folder = cacheFolder();
    MakeEntry(folder + "/t1", 300 * kMiB, 1000);
    MakeEntry(folder + "/t1.dat", 10, 1000);
    MakeEntry(folder + "/t2", 300 * kMiB, 2000);
    MakeEntry(folder + "/t3", 300 * kMiB, 3000);
    // Neither a temporary copy nor a folder counts or goes.
    MakeEntry(folder + "/.t4.tmp-1", 300 * kMiB, 500);
    std::filesystem::create_directory(folder + "/sub");

    // Three entries of 300 MiB. The hidden temporary copy, just as large, must not raise the sum
    // to 1200.
    EXPECT_EQ(manager.getCacheSize(), 900 * 1024u);
    manager.lock("t1");
    // t1 is the oldest but locked, so t2 goes and 600 MiB remain. That is still above the limit of
    // 512, yet t3 stays: a lock can leave the cache over its limit without costing the newest
    // entry its place.
    EXPECT_EQ(manager.cleanup(512, true), 600 * 1024u);
    EXPECT_TRUE(std::filesystem::exists(folder + "/t3"));
    EXPECT_FALSE(std::filesystem::exists(folder + "/t2"));
    EXPECT_TRUE(std::filesystem::exists(folder + "/t1")); // in use
    EXPECT_TRUE(std::filesystem::exists(folder + "/t1.dat"));
    EXPECT_EQ(manager.getCleanups(), 1);
    manager.unlock("t1");

    // Reset: everything not in use and its companion, whatever the limit.
    manager.lock("t3");
    // t2 is already gone and t1 is no longer locked, so only the locked t3 remains, which accounts
    // for the 300 MiB.
    EXPECT_EQ(manager.resetCache(), 300 * 1024u);
    EXPECT_FALSE(std::filesystem::exists(folder + "/t1"));
    EXPECT_FALSE(std::filesystem::exists(folder + "/t1.dat"));
    EXPECT_TRUE(std::filesystem::exists(folder + "/t3"));
    EXPECT_TRUE(std::filesystem::exists(folder + "/.t4.tmp-1"));
    EXPECT_EQ(manager.getCleanups(), 2);
    manager.unlock("t3");
}

TEST_F(DiskCacheManagerTest, CleanupKeepsAnEntryReopenedAfterTheListing)
{
    std::string folder = cacheFolder();
    MakeEntry(folder + "/r1", 300 * kMiB, 1000);
    MakeEntry(folder + "/r2", 300 * kMiB, 2000);
    // Opened and closed again while the cleanup walks its (older) listing.
    DiskCacheManager::SetAfterListingHookForTesting([] { DiskCacheFile("r1", nullptr, 0); });
    DiskCacheManager::Get().resetCache();
    // The hook is static and would otherwise run in the cleanups of later tests, too.
    DiskCacheManager::SetAfterListingHookForTesting(nullptr);
    EXPECT_TRUE(std::filesystem::exists(folder + "/r1"));
    EXPECT_FALSE(std::filesystem::exists(folder + "/r2"));
}

TEST_F(DiskCacheManagerTest, CleanupWorksInAFolderWhosePathHoldsDotDat)
{
    // XDG_CACHE_HOME under ~/.data: only file names mark companions.
    std::filesystem::create_directories(m_root + "/.data/cache");
    // Has to come before cacheFolder() is asked for, so that the entries are made under the new
    // location.
    setenv("XDG_CACHE_HOME", (m_root + "/.data/cache").c_str(), 1);
    auto& manager = DiskCacheManager::Get();
    std::string folder = cacheFolder();
    MakeEntry(folder + "/d1", 2 * kMiB, 1000);
    MakeEntry(folder + "/d1.dat", 10, 1000);
    MakeEntry(folder + "/d2", 2 * kMiB, 2000);
    EXPECT_EQ(manager.getCacheSize(), 4 * 1024u);
    // 4 MiB against a limit of 3: the older d1 goes together with its companion, leaving 2 MiB.
    EXPECT_EQ(manager.cleanup(3, true), 2 * 1024u);
    EXPECT_FALSE(std::filesystem::exists(folder + "/d1"));
    EXPECT_FALSE(std::filesystem::exists(folder + "/d1.dat"));
    EXPECT_TRUE(std::filesystem::exists(folder + "/d2"));
}

TEST_F(DiskCacheManagerTest, LocksAreRememberedOnlyWhileACleanupRuns)
{
    auto& manager = DiskCacheManager::Get();
    for (int i = 0; i < 50; ++i)
        DiskCacheFile(fmt::format("g{}", i), nullptr, 0);
    // Each dropped entry may start a cleanup of its own, which ends soon.
    EXPECT_TRUE(WaitFor([&] { return manager.trackedLockGenerations() == 0; }));
}

TEST_F(DiskCacheManagerTest, SizeLimitCleansFromTheSecondSettingOn)
{
    auto& manager = DiskCacheManager::Get();
    std::string folder = cacheFolder();
    MakeEntry(folder + "/old", 2 * kMiB, 1000);
    MakeEntry(folder + "/new", 2 * kMiB, 2000);
    int cleanups = manager.getCleanups();
    // The first setting only stores the limit, although the 4 MiB present already exceed it;
    // neither the count nor the older file changes.
    manager.setCacheMaxSize(3);
    EXPECT_EQ(manager.getCacheMaxSize(), 3u);
    EXPECT_EQ(manager.getCleanups(), cleanups);
    EXPECT_TRUE(std::filesystem::exists(folder + "/old"));
    // The same value again does start a cleanup. It does not finish within the call, hence the
    // wait for the file to disappear.
    manager.setCacheMaxSize(3);
    EXPECT_TRUE(WaitFor([&] { return !std::filesystem::exists(folder + "/old"); }));
    EXPECT_TRUE(std::filesystem::exists(folder + "/new"));
}

TEST_F(DiskCacheManagerTest, PromotionResults)
{
    auto& manager = DiskCacheManager::Get();
    std::string folder = cacheFolder();
    std::string offline = m_root + "/offline";
    std::filesystem::create_directories(offline);

    // The result is a code: 0 for no usable entry, 1 when the target holds the entry's file, 2 for
    // an incomplete entry, and 3 when promotion fails or is refused.
    EXPECT_EQ(manager.promoteCachedMediaFile("unknown", offline + "/a"), 0);
    WriteText(folder + "/nometa", "abc");
    EXPECT_EQ(manager.promoteCachedMediaFile("nometa", offline + "/a"), 0);
    EXPECT_EQ(ReadText(folder + "/nometa"), "abc"); // looked at, not emptied

    WriteText(folder + "/partial", "abc");
    // 3 bytes of 10: an incomplete entry must leave nothing at the target that could pass for a
    // finished file.
    SetCompleteMetadata(folder + "/partial", 3, 10);
    EXPECT_EQ(manager.promoteCachedMediaFile("partial", offline + "/p"), 2);
    EXPECT_FALSE(std::filesystem::exists(offline + "/p"));

    WriteText(folder + "/done", "0123456789");
    SetCompleteMetadata(folder + "/done", 10, 10);
    EXPECT_EQ(manager.promoteCachedMediaFile("done", offline + "/d"), 1);
    EXPECT_EQ(ReadText(offline + "/d"), "0123456789");
    // Promoting to the same target again succeeds, so a repeated request does no harm. A target of
    // another length is a conflict and keeps its content.
    EXPECT_EQ(manager.promoteCachedMediaFile("done", offline + "/d"), 1);
    WriteText(offline + "/other", "short");
    EXPECT_EQ(manager.promoteCachedMediaFile("done", offline + "/other"), 3);
    EXPECT_EQ(ReadText(offline + "/other"), "short");
    std::filesystem::create_directories(offline + "/dir");
    EXPECT_EQ(manager.promoteCachedMediaFile("done", offline + "/dir"), 3);
    // A key is a file name in the cache folder, never a way out of it.
    WriteText(m_root + "/outside", "0123456789");
    EXPECT_EQ(manager.promoteCachedMediaFile("../../outside", offline + "/x"), 3);
    EXPECT_FALSE(std::filesystem::exists(offline + "/x"));
}

TEST_F(DiskCacheManagerTest, OfflineAdoption)
{
    auto& manager = DiskCacheManager::Get();
    std::string offline = m_root + "/offline";
    const std::string key = "abcdef";
    WriteText(offline + "/media/ab/" + key, "offline bytes");
    WriteText(offline + "/media/ab/" + key + "-media.json", "{\"bitrate\": 256}");
    WriteText(offline + "/podcasts/zz", "podcast bytes");
    WriteText(offline + "/podcasts/zz-media.json", "{\"bitrate\": \"64\"}");
    // The first folder does not exist and has to be passed over for the second to be searched.
    manager.setOfflinePaths({m_root + "/missing", offline});

    m_settings->preferDownloadedMedia = PreferDownloadedMedia::OnCellular;
    // Under OnCellular this network type does not call for the offline copy, so the entry opens
    // empty although a matching file exists.
    m_settings->networkType = NetworkType(2);
    {
        DiskCacheFile entry(key, std::make_shared<MediaPart>("/p", 320, "mp3", "mp3", 0, 0, false), 0);
        EXPECT_EQ(entry.size(), 0u);
    }
    // An existing entry is not replaced by an offline file, so whatever the first opening left
    // must go before the second attempt.
    std::filesystem::remove(entryPath(key));

    m_settings->networkType = NetworkType::Cellular;
    {
        DiskCacheFile entry(key, std::make_shared<MediaPart>("/p", 320, "mp3", "mp3", 0, 0, false), 0);
        // The adopted copy is complete, and its 256 kbps, read from the JSON companion, is
        // accepted for a 320 kbps part. The size of 13 is the length of "offline bytes".
        EXPECT_TRUE(entry.isFullyCached());
        EXPECT_EQ(entry.bitrate(), 256u);
        EXPECT_EQ(entry.size(), 13u);
    }
    EXPECT_EQ(ReadText(entryPath(key)), "offline bytes");
    EXPECT_EQ(ReadText(offline + "/media/ab/" + key), "offline bytes");

    // From another folder of the offline storage, with a companion whose bitrate is no integer.
    uint64_t bitrate = 99;
    m_settings->preferDownloadedMedia = PreferDownloadedMedia::Always;
    EXPECT_TRUE(manager.assimilateOfflineMediaFile("zz", entryPath("zz"), bitrate));
    // The companion holds "64" as a string, which is not taken as a number. The file is adopted
    // all the same, with bitrate 0 for unknown.
    EXPECT_EQ(bitrate, 0u);
    EXPECT_EQ(ReadText(entryPath("zz")), "podcast bytes");
    // An existing entry is never replaced.
    EXPECT_FALSE(manager.assimilateOfflineMediaFile("zz", entryPath("zz"), bitrate));
}

TEST_F(DiskCacheManagerTest, CopyFallsBackOnlyWhereLinksCannotWork)
{
    auto& manager = DiskCacheManager::Get();
    std::string source = m_root + "/source";
    WriteText(source, "payload");
    // Same file system: a hard link.
    ASSERT_TRUE(manager.copyFile(source, m_root + "/linked"));
    struct stat st { };
    ASSERT_EQ(stat(source.c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 2u);
    // Something at the target: no link, and no copy over it either.
    WriteText(m_root + "/taken", "mine");
    // A link that fails because the name is taken must not lead to the copy, which could overwrite
    // the other file.
    EXPECT_FALSE(manager.copyFile(source, m_root + "/taken"));
    EXPECT_EQ(ReadText(m_root + "/taken"), "mine");
    // Another file system: a copy, and no temporary file left behind.
    if (std::filesystem::is_directory("/dev/shm")) {
        const TempDir folder("tavrin-copy", "/dev/shm");
        ASSERT_FALSE(folder.path().empty());
        std::string other = folder / "copied";
        EXPECT_TRUE(manager.copyFile(source, other));
        EXPECT_EQ(ReadText(other), "payload");
        size_t files = 0;
        for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
            (void)entry;
            ++files;
        }
        // The copy is the only file expected; a leftover temporary would make it two.
        EXPECT_EQ(files, 1u);
    }
}

TEST_F(DiskCacheManagerTest, HardLinkProbe)
{
    auto& manager = DiskCacheManager::Get();
    manager.setOfflinePaths({m_root + "/none"});
    // With no offline folder to try, the answer is yes by default, and that default must not be
    // remembered as a probe result.
    EXPECT_TRUE(manager.offlineFilesystemSupportsHardLinks());
    // Nothing was probed, so the next call looks again and now finds a folder.
    std::filesystem::create_directories(m_root + "/none");
    EXPECT_TRUE(manager.offlineFilesystemSupportsHardLinks());
    // The probe creates a file and a link to it in the offline folder, and both must be gone
    // afterwards.
    EXPECT_FALSE(std::filesystem::exists(m_root + "/none/.tavrin-link-probe"));
    EXPECT_FALSE(std::filesystem::exists(m_root + "/none/.tavrin-link-probe-link"));
    std::filesystem::remove_all(m_root + "/none");
    EXPECT_TRUE(manager.offlineFilesystemSupportsHardLinks()); // the verdict is kept
}
