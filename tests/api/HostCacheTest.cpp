// The disk-cache and offline-storage exports through dlopen.
#include "tests/api/HostTestSupport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// Drives the offline-folder, hard-link and promotion exports against real files, each case in a
// directory named after it below the library's cache root. A case lays out its files, passes their
// folder to the library as a JSON array, and compares the integer answers with what is then on
// disk. Write creates the parent folders first, because an ofstream does not create them.
void Write(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    // The stream is a temporary, closed at the end of the statement, so the bytes are written
    // before an export looks at the file.
    std::ofstream(path, std::ios::binary) << text;
}

class HostCache : public ::testing::Test {
protected:
    void SetUp() override
    {
        HostLog::Install();
        m_root = fs::path(T.cacheRoot) / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::create_directories(m_root);
    }
    HostLibrary& T = HostLibrary::Get();
    fs::path m_root;
};

TEST_F(HostCache, OfflineCopiesAreAdoptedOnlyWhenDownloadedMediaArePreferred)
{
    const std::string uuid(64, 'c');
    const fs::path offline = m_root / "offline";
    Write(offline / "media" / "cc" / uuid, "offline audio");
    Write(offline / "media" / "cc" / (uuid + "-media.json"), "{\"bitrate\":320}");
    // The real folder comes last, behind a missing folder and a number. The adoption that succeeds
    // below therefore shows that both are passed over.
    T.set_offline_media_paths(
        ("[\"" + (m_root / "none").string() + "\",3,\"" + offline.string() + "\"]").c_str());
    // Text that is not an array of folders leaves the list as it was.
    T.set_offline_media_paths("[\"/nowhere\"");
    // This one parses but is no array, while the text before it lacks its closing bracket. Had
    // either replaced the list, the adoption below would find nothing.
    T.set_offline_media_paths("{\"a\":\"/nowhere\"}");

    const fs::path cachePath = m_root / "entry";
    T.set_prefer_downloaded_media(0);
    // The same call answers 0 under preference 0 and 1 under preference 2, so the preference alone
    // decides.
    EXPECT_EQ(T.assimilate_offline_media_file(uuid.c_str(), cachePath.c_str()), 0);
    EXPECT_FALSE(fs::exists(cachePath));
    T.set_prefer_downloaded_media(2);
    EXPECT_EQ(T.assimilate_offline_media_file(uuid.c_str(), cachePath.c_str()), 1);
    EXPECT_EQ(ReadAll(cachePath.string()), "offline audio");
    // An entry already there is never replaced; a uuid that is no file name is refused.
    EXPECT_EQ(T.assimilate_offline_media_file(uuid.c_str(), cachePath.c_str()), 0);
    EXPECT_EQ(T.assimilate_offline_media_file("../cc", (m_root / "other").c_str()), 0);
    EXPECT_EQ(HostLog::Errors("Refusing to adopt"), 1u);

    // An empty array empties the list.
    T.set_offline_media_paths("[]");
    // A fresh destination and the preference still at 2 leave the emptied list as the reason for
    // the 0.
    EXPECT_EQ(T.assimilate_offline_media_file(uuid.c_str(), (m_root / "again").c_str()), 0);
}

TEST_F(HostCache, HardLinksAndPromotionCodes)
{
    const fs::path source = m_root / "source";
    Write(source, "bytes");
    const fs::path link = m_root / "link";
    EXPECT_EQ(T.hard_link_file(source.c_str(), link.c_str()), 1);
    // The struct keyword is required, since the function stat hides the type of the same name.
    struct stat a {
    }, b {};
    ASSERT_EQ(stat(source.c_str(), &a), 0);
    ASSERT_EQ(stat(link.c_str(), &b), 0);
    // Equal inode numbers show a second name for one file; a copy would have its own.
    EXPECT_EQ(a.st_ino, b.st_ino);
    EXPECT_EQ(T.hard_link_file(source.c_str(), link.c_str()), 0); // never replaces
    EXPECT_EQ(T.hard_link_file((m_root / "missing").c_str(), (m_root / "l2").c_str()), 0);

    T.set_offline_media_paths(("[\"" + m_root.string() + "\"]").c_str());
    EXPECT_EQ(T.offline_filesystem_supports_hardlinks(), 1);
    EXPECT_FALSE(fs::exists(m_root / ".tavrin-link-probe"));

    // A well-formed identifier with nothing cached gives 0, whereas a path or an empty text gives
    // 3. None of them may leave a destination file.
    EXPECT_EQ(T.promote_cached_media_file(std::string(64, 'd').c_str(), (m_root / "p").c_str()), 0);
    EXPECT_EQ(T.promote_cached_media_file("../../etc/passwd", (m_root / "p").c_str()), 3);
    EXPECT_EQ(T.promote_cached_media_file("", (m_root / "p").c_str()), 3);
    EXPECT_FALSE(fs::exists(m_root / "p"));

    T.set_cache_max_size(0);
    T.set_cache_max_size(100);
    T.clear_cache();
    // Covers the whole case: sizes 0 and 100 are accepted, and the answers of 0 and 3 above come
    // without an error line naming an export.
    EXPECT_EQ(HostLog::Errors("tavrin_"), 0u);
}

} // namespace
