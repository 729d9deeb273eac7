#include "core/FileUtils.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>

namespace {

std::string Content(const std::string& path)
{
    std::string content;
    EXPECT_TRUE(FileUtils::ReadWholeFile(path, content)) << path;
    return content;
}

std::vector<std::string> Names(const std::string& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : FileUtils::ListDirectory(folder)) {
        names.push_back(entry.name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Runs in a child process: a file size limit makes the writes fail part of
// the way through. Exits 0 when the copy failed and left only the source.
void CopyUnderFileSizeLimit(const std::string& folder)
{
    std::signal(SIGXFSZ, SIG_IGN);
    const struct rlimit limit = {100000, 100000};
    setrlimit(RLIMIT_FSIZE, &limit);
    const bool copied = FileUtils::Copy(folder + "/source", folder + "/target");
    const bool leftovers = FileUtils::ListDirectory(folder).size() != 1;
    std::_Exit(copied ? 1 : (leftovers ? 2 : 0));
}

} // namespace

TEST(FileUtils, Directories)
{
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    EXPECT_TRUE(FileUtils::MakeDirectory(dir / "a"));
    EXPECT_TRUE(FileUtils::MakeDirectory(dir / "a"));
    EXPECT_FALSE(FileUtils::MakeDirectory(dir / "missing/child"));
    ASSERT_TRUE(FileUtils::WriteWholeFile(dir / "file", "x"));
    EXPECT_FALSE(FileUtils::MakeDirectory(dir / "file"));

    struct stat status;
    ASSERT_EQ(stat((dir / "a").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);

    EXPECT_TRUE(FileUtils::CreateDirectories(dir / "b/c/d"));
    EXPECT_TRUE(FileUtils::CreateDirectories(dir / "b/c/d"));
    EXPECT_TRUE(FileUtils::GetInfo(dir / "b/c/d").isDirectory);
    EXPECT_FALSE(FileUtils::CreateDirectories(dir / "file/sub"));
    EXPECT_FALSE(FileUtils::CreateDirectories(dir / "file"));
    EXPECT_FALSE(FileUtils::CreateDirectories(""));
}

TEST(FileUtils, ListDirectory)
{
    TempDir dir;
    EXPECT_TRUE(FileUtils::ListDirectory(dir / "missing").empty());
    ASSERT_TRUE(FileUtils::WriteWholeFile(dir / "file", "x"));
    ASSERT_TRUE(FileUtils::MakeDirectory(dir / "sub"));
    ASSERT_EQ(symlink((dir / "sub").c_str(), (dir / "link").c_str()), 0);
    auto entries = FileUtils::ListDirectory(dir.path());
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].name, "file");
    EXPECT_FALSE(entries[0].isDirectory);
    EXPECT_EQ(entries[1].name, "link");
    EXPECT_TRUE(entries[1].isDirectory);
    EXPECT_EQ(entries[2].name, "sub");
    EXPECT_TRUE(entries[2].isDirectory);
}

TEST(FileUtils, ReadAndWholeFiles)
{
    TempDir dir;
    std::string out = "stale";
    EXPECT_FALSE(FileUtils::ReadWholeFile(dir / "missing", out));
    EXPECT_TRUE(out.empty());
    ASSERT_TRUE(FileUtils::WriteWholeFile(dir / "empty", ""));
    out = "stale";
    EXPECT_TRUE(FileUtils::ReadWholeFile(dir / "empty", out));
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(FileUtils::ReadWholeFile(dir.path(), out));
    EXPECT_TRUE(out.empty());

    const std::string data("binary\0data\n", 12);
    ASSERT_TRUE(FileUtils::WriteWholeFile(dir / "data", data));
    EXPECT_EQ(Content(dir / "data"), data);
    EXPECT_FALSE(FileUtils::WriteWholeFile(dir / "missing/data", data));

    const auto info = FileUtils::GetInfo(dir / "data");
    EXPECT_TRUE(info.exists);
    EXPECT_FALSE(info.isDirectory);
    EXPECT_EQ(info.size, 12);
    EXPECT_GT(info.modifyTime, 0);
    EXPECT_FALSE(FileUtils::GetInfo(dir / "missing").exists);
    EXPECT_EQ(FileUtils::GetInfo(dir / "missing").size, 0);
}

TEST(FileUtils, MoveRemoveAndHardLink)
{
    TempDir dir;
    ASSERT_TRUE(FileUtils::WriteWholeFile(dir / "a", "A"));
    ASSERT_TRUE(FileUtils::WriteWholeFile(dir / "b", "B"));
    EXPECT_TRUE(FileUtils::Move(dir / "a", dir / "b"));
    EXPECT_FALSE(FileUtils::Exists(dir / "a"));
    EXPECT_EQ(Content(dir / "b"), "A");
    EXPECT_FALSE(FileUtils::Move(dir / "a", dir / "c"));

    EXPECT_TRUE(FileUtils::HardLink(dir / "b", dir / "link"));
    EXPECT_EQ(Content(dir / "link"), "A");
    EXPECT_FALSE(FileUtils::HardLink(dir / "b", dir / "link"));

    EXPECT_TRUE(FileUtils::Remove(dir / "b"));
    EXPECT_FALSE(FileUtils::Remove(dir / "b"));
    ASSERT_TRUE(FileUtils::MakeDirectory(dir / "folder"));
    EXPECT_FALSE(FileUtils::Remove(dir / "folder"));
}

TEST(FileUtils, CopyKeepsTheSourceAndLeavesNoPartialTarget)
{
    TempDir dir;
    EXPECT_FALSE(FileUtils::Copy(dir / "missing", dir / "target"));
    EXPECT_FALSE(FileUtils::Exists(dir / "target"));

    std::string big;
    for (int i = 0; big.size() < 200000; ++i) {
        big += std::to_string(i);
    }
    ASSERT_TRUE(FileUtils::WriteWholeFile(dir / "source", big));
    ASSERT_TRUE(FileUtils::WriteWholeFile(dir / "target", "old target"));
    EXPECT_TRUE(FileUtils::Copy(dir / "source", dir / "target"));
    EXPECT_EQ(Content(dir / "target"), big);

    // Onto itself, directly and through a hard link: the content survives.
    EXPECT_TRUE(FileUtils::Copy(dir / "source", dir / "source"));
    EXPECT_EQ(Content(dir / "source"), big);
    ASSERT_TRUE(FileUtils::HardLink(dir / "source", dir / "hardlink"));
    EXPECT_TRUE(FileUtils::Copy(dir / "source", dir / "hardlink"));
    EXPECT_EQ(Content(dir / "source"), big);
    EXPECT_EQ(Content(dir / "hardlink"), big);

    EXPECT_FALSE(FileUtils::Copy(dir / "source", dir / "missing/target"));
    EXPECT_EQ(Names(dir.path()), (std::vector<std::string> {"hardlink", "source", "target"}));
}

TEST(FileUtils, CopyThatCannotBeWrittenFullyLeavesNothing)
{
    TempDir dir;
    ASSERT_TRUE(FileUtils::WriteWholeFile(dir / "source", std::string(300000, 'x')));
    EXPECT_EXIT(CopyUnderFileSizeLimit(dir.path()), testing::ExitedWithCode(0), "");
}

TEST(FileUtils, DescriptorsAreCloseOnExec)
{
    TempDir dir;
    FILE* file = FileUtils::SafeOpen(dir / "f", "wb");
    ASSERT_NE(file, nullptr);
    EXPECT_TRUE(fcntl(fileno(file), F_GETFD) & FD_CLOEXEC);
    std::fclose(file);
    EXPECT_EQ(FileUtils::SafeOpen(dir / "missing/f", "rb"), nullptr);

    const int fd = FileUtils::OpenDescriptor(dir / "f", O_RDWR, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);

    const struct timespec old[2] = {{1000, 0}, {2000, 0}};
    ASSERT_EQ(futimens(fd, old), 0);
    EXPECT_TRUE(FileUtils::TouchDescriptor(fd));
    const auto info = FileUtils::GetInfo(dir / "f");
    EXPECT_GT(info.accessTime, 2000);
    EXPECT_EQ(info.modifyTime, 2000);
    close(fd);
    EXPECT_FALSE(FileUtils::TouchDescriptor(-1));
    EXPECT_EQ(FileUtils::OpenDescriptor(dir / "missing/f", O_RDONLY, 0), -1);
}

TEST(FileUtils, FreeSpaceAndEnvironment)
{
    TempDir dir;
    EXPECT_EQ(FileUtils::FreeSpaceInMB(dir / "missing"), 0u);
    EXPECT_GT(FileUtils::FreeSpaceInMB(dir.path()), 0u);

    setenv("TAVRIN_CORE_TEST_VALUE", "v a l", 1);
    EXPECT_EQ(FileUtils::GetEnvironment("TAVRIN_CORE_TEST_VALUE"), "v a l");
    unsetenv("TAVRIN_CORE_TEST_VALUE");
    EXPECT_EQ(FileUtils::GetEnvironment("TAVRIN_CORE_TEST_VALUE"), "");
}
