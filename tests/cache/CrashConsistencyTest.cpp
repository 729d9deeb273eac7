/*
 * Kills a separate process in the middle of writing a cache entry and checks what the next opening
 * of that entry makes of the remains. Two tests let a child fetch a part from a throttled loopback
 * server until the file passes a given length, kill it, and finish the entry through a
 * CachingFileReader in this process. The third lets the child die by itself and reopens the entry
 * with DiskCacheFile. The child must be reaped before the file is inspected, because until then it
 * may still be writing.
 */
#include "cache/DiskCacheFile.h"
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

uint64_t FileLength(const std::string& path)
{
    struct stat st { };
    // A missing file counts as length 0, so the polling loops can start before the child has
    // created the entry.
    return stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Starts the crash child with these arguments; it inherits the test's cache folder.
pid_t StartChild(const std::vector<std::string>& args)
{
    // The pointers refer into args, which the caller keeps alive through the fork. Building the
    // array beforehand leaves the child only open, dup2, execv and _exit to call, with no
    // allocation between fork and exec.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(CACHE_CRASH_CHILD));
    for (const auto& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t child = fork();
    if (child == 0) {
        int quiet = open("/dev/null", O_WRONLY);
        dup2(quiet, STDOUT_FILENO);
        dup2(quiet, STDERR_FILENO);
        execv(CACHE_CRASH_CHILD, argv.data());
        // Reached only if execv fails. _exit skips the exit handlers and stream flushing inherited
        // from the test process, and a plain exit code makes the WIFSIGNALED checks fail.
        _exit(127);
    }
    return child;
}

} // namespace

class CacheCrashTest : public CacheFolderTest { };

TEST_F(CacheCrashTest, KilledMidwayLeavesAValidPrefixThatResumes)
{
    LoopbackHttpServer server;
    LoopbackHttpServer::Response slow = LoopbackHttpServer::Response::Pattern(kTotal);
    // At 2 MiB per second the 8 MiB take about four seconds, so the child is still downloading
    // when the file passes the mark below.
    slow.throttleBytesPerSecond = 2 * kMiB;
    server.serve("/slow", slow);

    const std::string path = entryPath("crash");
    pid_t child = StartChild({"cache", server.url()});
    ASSERT_GE(child, 0);

    bool grew = false;
    // At most 3000 waits of 10 ms, about 30 seconds.
    for (int i = 0; i < 3000 && !grew; ++i) {
        // The extra 100000 bytes put the kill well past the 3 MiB boundary, so the size record due
        // there should already be written.
        grew = FileLength(path) >= 3 * kMiB + 100000;
        if (!grew)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Kill and reap come before the assertion on grew, so a timeout does not leave the child
    // running.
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
    // Drops the requests the child made, so that front() below is the first one of the resumed
    // download.
    server.clearRequests();
    auto reader
        = std::make_shared<CachingFileReader>(nullptr, "crash", ServerPart("/slow"), Connections(server), 0);
    auto observer = std::make_shared<RecordingObserver>();
    reader->setObserver(observer, "crash");
    reader->open(0);
    ASSERT_TRUE(observer->waitUntil([](RecordingObserver& o) { return !o.completed.empty(); }));
    ASSERT_GE(server.requestCount(), 1u);
    // With 3145728 recorded, for example, the header is "bytes=3145728-": the first missing byte,
    // with an open end.
    EXPECT_EQ(server.requests().front().header("Range"), "bytes=" + std::to_string(recorded) + "-");
    std::string got = ReadExactly(*reader, kTotal);
    EXPECT_TRUE(got == LoopbackHttpServer::Pattern(0, kTotal));
    reader->close();
    EXPECT_TRUE(ReadFile(path) == LoopbackHttpServer::Pattern(0, kTotal));
}

TEST_F(CacheCrashTest, KilledAndResumedAgainstANewVersionStartsOver)
{
    // The server has replaced the part with another of the same length by
    // the time the entry is resumed.
    LoopbackHttpServer server;
    LoopbackHttpServer::Response slow = LoopbackHttpServer::Response::Pattern(kTotal);
    slow.headers.emplace_back("ETag", "\"a\"");
    slow.throttleBytesPerSecond = 2 * kMiB;
    server.serve("/slow", slow);

    const std::string path = entryPath("crash");
    pid_t child = StartChild({"cache", server.url()});
    ASSERT_GE(child, 0);
    bool grew = false;
    for (int i = 0; i < 3000 && !grew; ++i) {
        // One MiB is enough here, since this test needs a partial entry with its validator rather
        // than a particular size.
        grew = FileLength(path) >= kMiB + 100000;
        if (!grew)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(grew);
    char stored[16] = {};
    // The tag is three bytes with its quotes and is stored without a terminator; the zeroed buffer
    // supplies one for the string comparison.
    EXPECT_EQ(getxattr(path.c_str(), "user.validator", stored, sizeof(stored)), 3);
    EXPECT_EQ(std::string(stored), "\"a\"");

    const std::string fresh = LoopbackHttpServer::Pattern(777, kTotal);
    LoopbackHttpServer::Response now;
    now.body = fresh;
    now.headers.emplace_back("ETag", "\"b\"");
    server.serve("/slow", now);
    server.clearRequests();
    auto reader
        = std::make_shared<CachingFileReader>(nullptr, "crash", ServerPart("/slow"), Connections(server), 0);
    auto observer = std::make_shared<RecordingObserver>();
    reader->setObserver(observer, "crash");
    reader->open(0);
    ASSERT_TRUE(observer->waitUntil([](RecordingObserver& o) { return !o.completed.empty(); }));
    ASSERT_GE(server.requestCount(), 1u);
    // If-Range makes the range conditional: under HTTP, a server whose tag is now "b" answers with
    // the whole new body, so no old prefix is joined to a new tail.
    EXPECT_EQ(server.requests().front().header("If-Range"), "\"a\"");
    EXPECT_TRUE(ReadExactly(*reader, kTotal) == fresh);
    reader->close();
    EXPECT_TRUE(ReadFile(path) == fresh);
}

TEST_F(CacheCrashTest, KilledRightAfterABitrateResetKeepsNothingOfTheNewEncodingAsTheOld)
{
    // 2 MiB of a 128 kbps encoding; the child opens the entry for 320 kbps,
    // which empties it, and dies inside its first append.
    const std::string path = entryPath("reset");
    {
        // The temporary stream closes at the end of this statement, so the bytes are in the file
        // before the attributes are set.
        std::ofstream(path, std::ios::binary) << std::string(2 * kMiB, 'o');
        const std::pair<const char*, uint64_t> values[] = {{"user.size", 2 * kMiB},
            {"user.totalSize", 5 * kMiB}, {"user.flags", 0}, {"user.bitrate", 128}, {"user.version", 2}};
        for (const auto& [name, value] : values)
            ASSERT_EQ(setxattr(path.c_str(), name, &value, sizeof(value), 0), 0);
    }
    // No server is needed, and the parent sends no signal; it only waits for the child to die of
    // its own SIGKILL.
    pid_t child = StartChild({"reset"});
    ASSERT_GE(child, 0);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    // Without this check, a child that died before writing anything would also pass the last
    // expectation.
    ASSERT_GT(FileLength(path), 0u); // the new bytes reached the file

    // Opened again for the old encoding, none of the new bytes pass for it.
    auto part = std::make_shared<MediaPart>("/p", 128, "mp3", "mp3", 44100, 2, false);
    // Asking for 128 kbps is the telling case: had the old size and bitrate stayed beside the new
    // bytes, the entry would match this part.
    DiskCacheFile entry("reset", part, 0);
    EXPECT_EQ(entry.size(), 0u);
}
