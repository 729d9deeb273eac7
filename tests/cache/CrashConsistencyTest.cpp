#include "tests/cache/ReaderTestSupport.h"

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

constexpr uint64_t kMiB = 1048576;
constexpr uint64_t kTotal = 8 * kMiB;
constexpr const char* kChildUrl = "TAVRIN_CRASH_CHILD_URL";

uint64_t FileLength(const std::string& path)
{
    struct stat st { };
    return stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

} // namespace

// The child half of the crash test: it caches until the parent kills it. It
// runs only when the parent starts this executable for it.
TEST(CacheCrashChild, CachesUntilKilled)
{
    const char* url = std::getenv(kChildUrl);
    if (!url)
        GTEST_SKIP() << "started by CacheCrashTest only";
    DiskCacheManager::Get().setSettings(std::make_shared<Settings>());
    CachingFileReader reader(
        nullptr, "crash", ServerPart("/slow"), {std::make_shared<NetworkConnection>(url, true, false)}, 0);
    reader.open(0);
    for (;;)
        std::this_thread::sleep_for(std::chrono::seconds(1));
}

class CacheCrashTest : public CacheFolderTest { };

TEST_F(CacheCrashTest, KilledMidwayLeavesAValidPrefixThatResumes)
{
    LoopbackHttpServer server;
    LoopbackHttpServer::Response slow = LoopbackHttpServer::Response::Pattern(kTotal);
    slow.throttleBytesPerSecond = 2 * kMiB;
    server.serve("/slow", slow);

    const std::string path = entryPath("crash");
    setenv(kChildUrl, server.url().c_str(), 1);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int quiet = open("/dev/null", O_WRONLY);
        dup2(quiet, STDOUT_FILENO);
        dup2(quiet, STDERR_FILENO);
        execl("/proc/self/exe", "test_cache", "--gtest_filter=CacheCrashChild.CachesUntilKilled", nullptr);
        _exit(127);
    }
    unsetenv(kChildUrl);

    bool grew = false;
    for (int i = 0; i < 3000 && !grew; ++i) {
        grew = FileLength(path) >= 3 * kMiB + 100000;
        if (!grew)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(grew);
    ASSERT_TRUE(WIFSIGNALED(status));

    // The recorded size is a prefix of the part, whatever came after it.
    uint64_t recorded = 0;
    ASSERT_EQ(getxattr(path.c_str(), "user.size", &recorded, sizeof(recorded)), ssize_t(sizeof(recorded)));
    uint64_t length = FileLength(path);
    EXPECT_GE(recorded, 3 * kMiB);
    EXPECT_LE(recorded, length);
    EXPECT_TRUE(ReadFile(path).substr(0, recorded) == LoopbackHttpServer::Pattern(0, recorded));

    // Reopened, the entry resumes from the recorded size and ends equal to the source.
    server.serve("/slow", LoopbackHttpServer::Response::Pattern(kTotal));
    server.clearRequests();
    auto reader
        = std::make_shared<CachingFileReader>(nullptr, "crash", ServerPart("/slow"), Connections(server), 0);
    auto observer = std::make_shared<RecordingObserver>();
    reader->setObserver(observer, "crash");
    reader->open(0);
    ASSERT_TRUE(observer->waitUntil([](RecordingObserver& o) { return !o.completed.empty(); }));
    ASSERT_GE(server.requestCount(), 1u);
    EXPECT_EQ(server.requests().front().header("Range"), "bytes=" + std::to_string(recorded) + "-");
    std::string got = ReadExactly(*reader, kTotal);
    EXPECT_TRUE(got == LoopbackHttpServer::Pattern(0, kTotal));
    reader->close();
    EXPECT_TRUE(ReadFile(path) == LoopbackHttpServer::Pattern(0, kTotal));
}
