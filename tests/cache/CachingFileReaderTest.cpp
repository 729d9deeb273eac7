#include "tests/cache/ReaderTestSupport.h"

#include <fstream>
#include <functional>
#include <future>
#include <random>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <thread>

namespace {

using Response = LoopbackHttpServer::Response;

constexpr uint64_t kMiB = 1048576;

std::string Pattern(uint64_t offset, size_t size)
{
    return LoopbackHttpServer::Pattern(offset, size);
}

// An entry holding the first `size` bytes of the pattern, recorded as such.
void Prefill(const std::string& path, uint64_t size, uint64_t total, uint64_t bitrate = 320)
{
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        std::string data = Pattern(0, size);
        out.write(data.data(), std::streamsize(data.size()));
    }
    const std::pair<const char*, uint64_t> values[] = {{"user.size", size}, {"user.totalSize", total},
        {"user.flags", 0}, {"user.bitrate", bitrate}, {"user.version", 2}};
    for (const auto& [name, value] : values)
        ASSERT_EQ(setxattr(path.c_str(), name, &value, sizeof(value), 0), 0);
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Reads from the current position to the end and checks every byte.
void ExpectRestMatches(CachingFileReader& reader, uint64_t total, size_t step = 65536)
{
    uint64_t position = reader.tell();
    while (position < total) {
        size_t want = size_t(std::min<uint64_t>(step, total - position));
        std::string got = ReadExactly(reader, want);
        ASSERT_EQ(got.size(), want) << "at " << position;
        ASSERT_TRUE(got == Pattern(position, want)) << "at " << position;
        position += want;
    }
    char byte;
    EXPECT_EQ(reader.read(1, &byte), -1);
}

} // namespace

class CachingFileReaderTest : public CacheFolderTest {
protected:
    void SetUp() override
    {
        CacheFolderTest::SetUp();
        LogCapture::Install();
        LogCapture::Clear();
        UseShortTimings();
    }

    std::shared_ptr<CachingFileReader> makeReader(
        const std::string& uuid, const std::shared_ptr<MediaPart>& part, int flags = 0)
    {
        return std::make_shared<CachingFileReader>(nullptr, uuid, part, Connections(m_server), flags);
    }

    LoopbackHttpServer m_server;
};

TEST(CachingFileReaderRules, WindowSizes)
{
    struct Case {
        int bitrate;
        const char* container;
        size_t bytes;
    } cases[] = {{320, "mp3", 2097152}, {9216, "flac", 11796480}, {20000, "flac", 16777216},
        {96, "mp4", 16777216}, {0, "mp3", 2097152}};
    for (const auto& c : cases)
        EXPECT_EQ(CachingFileReader::ComputeSizeOfBuffer(ServerPart("/x", c.bitrate, c.container)), c.bytes)
            << c.bitrate;
}

TEST(CachingFileReaderRules, BufferingTargets)
{
    struct Case {
        int bitrate, hint;
        bool initial, transcoding;
        uint64_t length, windowEnd, expected;
    } cases[] = {
        {320, 0, true, false, 0, 0, 262144}, // 204800 raised to the minimum
        {320, 0, false, false, 1000000, 900000, 100000}, // rebuffering near the known end
        {128, 0, true, true, 0, 0, 81920}, // a transcode has no minimum
        {0, 0, true, true, 0, 0, 16 * 1024 * 5}, // nothing known: 16 KB per second
        {0, 256, false, true, 0, 0, 32 * 1024 * 10}, // the bitrate hint
        {20000, 0, false, false, 0, 0, 2097152}, // never more than the window
        {320, 0, true, false, 1000, 2000, 262144}, // a window past the length changes nothing
    };
    for (const auto& c : cases)
        EXPECT_EQ(CachingFileReader::ComputeBufferingSize(
                      c.bitrate, c.hint, c.initial, 2097152, c.transcoding, c.length, c.windowEnd),
            c.expected)
            << c.bitrate << " " << c.initial;
}

TEST(CachingFileReaderRules, RetryRule)
{
    struct Case {
        int status;
        uint64_t receivedEnd;
        bool transcoding, upgraded;
        int retries;
        bool final;
    } cases[] = {
        {404, 0, false, false, 0, true}, // a first request that got nothing
        {500, 500000, false, false, 0, false}, // resumed or partly received
        {-28, 0, false, false, 0, false}, // transport errors pass
        {-7, 0, false, false, 9, false},
        {-35, 0, false, false, 0, false},
        {-56, 0, false, false, 0, false},
        {-28, 0, false, false, 10, true}, // the eleventh failure
        {400, 0, true, false, 0, false}, // a transcode that is not ready yet
        {400, 0, false, false, 0, true},
        {200, 0, false, true, 0, false}, // an upgrade probe is never final
        {200, 0, false, true, 10, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CachingFileReader::IsFinalNetworkError(
                      c.status, c.receivedEnd, c.transcoding, c.upgraded, c.retries),
            c.final)
            << c.status << " " << c.receivedEnd << " " << c.retries;
}

TEST_F(CachingFileReaderTest, RandomReadsAndSeeksAreByteExact)
{
    // Throttled, so that far seeks meet data that is neither in RAM nor on
    // disk yet (second read head, waiting at the caching edge); the short
    // steps back land in the window's back buffer or on disk.
    const uint64_t total = 5 * kMiB;
    Response response = Response::Pattern(total);
    response.throttleBytesPerSecond = 5 * kMiB;
    m_server.serve("/file", response);
    auto reader = makeReader("u-random", ServerPart("/file"));
    reader->open(0);

    std::mt19937 random(1234);
    std::vector<uint64_t> targets = {4 * kMiB, 100, 3 * kMiB + 5, 2 * kMiB, 150000, 1};
    for (int i = 0; i < 30; ++i)
        targets.push_back(random() % total);
    uint64_t position = 0;
    for (size_t i = 0; i < targets.size(); ++i) {
        uint64_t target = targets[i];
        // Every third step is a short step back, into the back buffer.
        if (i % 3 == 2 && position > 1000)
            target = position - 1000;
        bool accepted = reader->seek(target);
        if (!accepted) {
            // Only a seek into the last 200 bytes that the disk does not hold yet is refused.
            EXPECT_LT(total - target, 200u);
            continue;
        }
        ASSERT_EQ(reader->tell(), target);
        size_t want = size_t(std::min<uint64_t>(1 + random() % 200000, total - target));
        std::string got = ReadExactly(*reader, want);
        ASSERT_EQ(got.size(), want) << "seek " << i << " to " << target;
        ASSERT_TRUE(got == Pattern(target, want)) << "seek " << i << " to " << target;
        position = target + want;
    }
    ASSERT_TRUE(reader->seek(0));
    ExpectRestMatches(*reader, total);
    EXPECT_TRUE(LogCapture::Contains("starting up second read head"));
    reader->close();
    EXPECT_TRUE(ReadFile(entryPath("u-random")) == Pattern(0, total));
}

TEST_F(CachingFileReaderTest, PartLargerThanTheBiggestWindow)
{
    const uint64_t total = 20 * kMiB;
    m_server.serve("/big", Response::Pattern(total));
    auto reader = makeReader("u-big", ServerPart("/big", 20000));
    reader->open(0);
    // Let the download finish first, so most of it reaches the reader from disk.
    ASSERT_TRUE(LogCapture::WaitFor("Network completed caching"));
    ExpectRestMatches(*reader, total, 1 << 20);
    EXPECT_TRUE(LogCapture::Contains("Network buffer is now ahead of read buffer"));
    ASSERT_TRUE(reader->seek(total - 3 * kMiB));
    ExpectRestMatches(*reader, total);
    ASSERT_TRUE(reader->seek(kMiB));
    ExpectRestMatches(*reader, total, 777777);
    EXPECT_TRUE(reader->isFullyCached());
}

TEST_F(CachingFileReaderTest, DiskFillRestartsTheBufferingThread)
{
    const uint64_t total = 5 * kMiB;
    m_server.serve("/file", Response::Pattern(total));
    Prefill(entryPath("u-restart"), kMiB, total);
    auto reader = makeReader("u-restart", ServerPart("/file"));
    // Past the disk end: streamed, not cached.
    reader->open(3 * kMiB);
    EXPECT_TRUE(ReadExactly(*reader, 100000) == Pattern(3 * kMiB, 100000));
    EXPECT_TRUE(LogCapture::Contains("buffer a disjoint region"));
    // Into the disk data: the thread starts again where the disk ends, caching.
    ASSERT_TRUE(reader->seek(500000));
    EXPECT_TRUE(LogCapture::WaitFor("Buffering to disk from offset 1048576"));
    ExpectRestMatches(*reader, total);
    EXPECT_TRUE(ReadFile(entryPath("u-restart")) == Pattern(0, total));
}

TEST_F(CachingFileReaderTest, ResumesAfterADroppedConnection)
{
    for (bool honourRanges : {true, false}) {
        LogCapture::Clear();
        m_server.clearRequests();
        const uint64_t total = 4 * kMiB;
        std::atomic<int> gets {0};
        m_server.handle("/file", [&](const LoopbackHttpServer::Request& request) {
            Response response = Response::Pattern(total);
            if (request.method == "GET" && gets++ == 0)
                response.dropAfter = 1536 * 1024;
            else if (request.method == "GET")
                response.honourRanges = honourRanges;
            return response;
        });
        std::string uuid = honourRanges ? "u-resume" : "u-resume-noranges";
        auto reader = makeReader(uuid, ServerPart("/file"));
        reader->open(0);
        ExpectRestMatches(*reader, total);
        EXPECT_TRUE(LogCapture::Contains("Kicking off recovered network session")) << honourRanges;
        bool resumed = false;
        for (const auto& request : m_server.requests())
            resumed |= request.method == "GET" && request.header("Range").rfind("bytes=", 0) == 0;
        EXPECT_TRUE(resumed) << honourRanges;
        reader->close();
        EXPECT_TRUE(ReadFile(entryPath(uuid)) == Pattern(0, total)) << honourRanges;
    }
}

TEST_F(CachingFileReaderTest, AResumeOfAnotherVersionNeverServesOrContinuesTheOldBytes)
{
    // The entry holds 1 MiB of a 5 MiB version; the server now has a 6 MiB
    // version with other bytes.
    const uint64_t total = 6 * kMiB;
    const std::string fresh = Pattern(777, total);
    Response response;
    response.body = fresh;
    m_server.serve("/file", response);
    Prefill(entryPath("u-changed"), kMiB, 5 * kMiB);
    auto observer = std::make_shared<RecordingObserver>();
    auto reader = makeReader("u-changed", ServerPart("/file"));
    reader->setObserver(observer, "k");
    reader->open(0);
    ASSERT_TRUE(LogCapture::WaitFor("The part is now 6291456 bytes long instead of 5242880"));
    // A seek back to the start reads the new version, and so does all that follows.
    ASSERT_TRUE(reader->seek(0));
    std::string got = ReadExactly(*reader, total);
    EXPECT_TRUE(got == fresh);
    ASSERT_TRUE(observer->waitUntil([](RecordingObserver& o) { return !o.completed.empty(); }));
    reader->close();
    EXPECT_TRUE(ReadFile(entryPath("u-changed")) == fresh);
    uint64_t recordedTotal = 0;
    ASSERT_EQ(getxattr(entryPath("u-changed").c_str(), "user.totalSize", &recordedTotal, 8), 8);
    EXPECT_EQ(recordedTotal, total);
}

TEST_F(CachingFileReaderTest, AResumeThatMeetsAnotherVersionStartsTheEntryOver)
{
    // The first transfer (version a) drops; every later request meets version b.
    const uint64_t oldTotal = 4 * kMiB;
    const std::string monday = "Mon, 04 Jan 2027 10:00:00 GMT";
    const std::string tuesday = "Tue, 05 Jan 2027 01:00:00 GMT";
    struct Case {
        const char* name;
        const char* header;
        std::string oldVersion;
        std::string newVersion;
        uint64_t newTotal;
        bool ignoresIfRange; // answers the range of version b all the same
    } cases[] = {
        {"ETag, same length", "ETag", "\"a\"", "\"b\"", oldTotal, false},
        {"Last-Modified, same length", "Last-Modified", monday, tuesday, oldTotal, false},
        {"a server that ignores If-Range", "ETag", "\"a\"", "\"b\"", oldTotal, true},
        {"ETag, another length", "ETag", "\"a\"", "\"b\"", 5 * kMiB, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture::Clear();
        m_server.clearRequests();
        const std::string fresh = Pattern(777, c.newTotal);
        auto gets = std::make_shared<std::atomic<int>>(0);
        m_server.handle("/file", [fresh, c, gets, oldTotal](const LoopbackHttpServer::Request& request) {
            if (request.method == "GET" && (*gets)++ == 0) {
                Response old = Response::Pattern(oldTotal);
                old.headers.emplace_back(c.header, c.oldVersion);
                old.dropAfter = 1536 * 1024;
                return old;
            }
            Response now;
            now.body = fresh;
            now.headers.emplace_back(c.header, c.newVersion);
            const std::string range = request.header("Range");
            if (c.ignoresIfRange && range.rfind("bytes=", 0) == 0) {
                const uint64_t from = std::strtoull(range.c_str() + 6, nullptr, 10);
                now.status = 206;
                now.honourRanges = false;
                now.body = fresh.substr(from);
                now.headers.emplace_back("Content-Range",
                    "bytes " + std::to_string(from) + "-" + std::to_string(c.newTotal - 1) + "/"
                        + std::to_string(c.newTotal));
            }
            return now;
        });
        const std::string uuid = "u-version-" + std::to_string(&c - cases);
        auto observer = std::make_shared<RecordingObserver>();
        auto reader = makeReader(uuid, ServerPart("/file"));
        reader->setObserver(observer, "k");
        reader->open(0);
        ASSERT_TRUE(observer->waitUntil([](RecordingObserver& o) { return !o.completed.empty(); }));
        EXPECT_TRUE(ReadExactly(*reader, c.newTotal + 1) == fresh);
        reader->close();
        EXPECT_TRUE(ReadFile(entryPath(uuid)) == fresh);
        char stored[64] = {};
        ssize_t n = getxattr(entryPath(uuid).c_str(), "user.validator", stored, sizeof(stored));
        EXPECT_EQ(std::string(stored, size_t(std::max<ssize_t>(n, 0))), c.newVersion);
        // The resume asked for the rest of the version the entry held, and only that.
        bool askedForOld = false;
        for (const auto& request : m_server.requests())
            askedForOld |= request.hasHeader("Range") && request.header("If-Range") == c.oldVersion;
        EXPECT_TRUE(askedForOld);
    }
}

TEST_F(CachingFileReaderTest, AReadStraightAfterOpenNeverJoinsTwoVersions)
{
    // The entry holds 1 MiB of an old version; the server now has other
    // bytes. The decoder reads the old megabyte before the resume's answer
    // shows that the rest of it is gone.
    const uint64_t total = 6 * kMiB;
    const std::string fresh = Pattern(777, total);
    struct Case {
        const char* name;
        uint64_t oldTotal;
        std::string oldVersion; // "" for an entry written before versions were kept
    } cases[] = {
        {"another total", 5 * kMiB, ""},
        {"same total, another version", total, "\"a\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        m_server.handle("/file", [fresh, released](const LoopbackHttpServer::Request&) {
            released.wait_for(std::chrono::seconds(10));
            Response response;
            response.body = fresh;
            response.headers.emplace_back("ETag", "\"b\"");
            return response;
        });
        const std::string uuid = "u-splice-" + std::to_string(&c - cases);
        Prefill(entryPath(uuid), kMiB, c.oldTotal);
        if (!c.oldVersion.empty()) {
            const std::string path = entryPath(uuid);
            ASSERT_EQ(
                setxattr(path.c_str(), "user.validator", c.oldVersion.data(), c.oldVersion.size(), 0), 0);
        }
        auto stream = std::make_shared<RecordingStream>();
        auto reader = std::make_shared<CachingFileReader>(
            stream, uuid, ServerPart("/file"), Connections(m_server), 0);
        reader->open(0);
        std::vector<char> buffer(3 * kMiB);
        int64_t got = reader->read(buffer.size(), buffer.data());
        ASSERT_EQ(got, int64_t(kMiB));
        EXPECT_TRUE(std::string(buffer.data(), kMiB) == Pattern(0, kMiB));
        release.set_value();
        // The rest of the old version is gone: the reads fail instead of going on with the new one.
        EXPECT_EQ(reader->read(buffer.size() - kMiB, buffer.data()), -1);
        // The buffering thread tells the stream just after the reads start failing.
        EXPECT_TRUE(LogCapture::WaitFor("Bytes already read belong to a version"));
        for (int i = 0; i < 5000 && stream->errors.load() == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(stream->errors.load(), 1);
        reader->close();

        // Opened again, the item reads the new version whole.
        auto again = makeReader(uuid, ServerPart("/file"));
        again->open(0);
        EXPECT_TRUE(ReadExactly(*again, total + 1) == fresh);
        again->close();
    }
}

TEST_F(CachingFileReaderTest, ASecondReadHeadThatMeetsAnotherVersionFailsTheReads)
{
    // The decoder read the old version's first megabyte from the entry and
    // seeks far ahead, where the second read head meets the new version.
    // The entry's own resume is held back, so only the head can tell.
    const uint64_t total = 6 * kMiB;
    const std::string fresh = Pattern(777, total);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // What the handler uses is its own: a held answer may end after the test.
    m_server.handle("/file", [fresh, released](const LoopbackHttpServer::Request& request) {
        if (request.header("Range") == "bytes=" + std::to_string(kMiB) + "-")
            released.wait_for(std::chrono::seconds(10));
        Response response;
        response.body = fresh;
        response.headers.emplace_back("ETag", "\"b\"");
        return response;
    });
    const std::string path = entryPath("u-head");
    Prefill(path, kMiB, total);
    ASSERT_EQ(setxattr(path.c_str(), "user.validator", "\"a\"", 3, 0), 0);
    auto stream = std::make_shared<RecordingStream>();
    auto reader = std::make_shared<CachingFileReader>(
        stream, "u-head", ServerPart("/file"), Connections(m_server), 0);
    reader->open(0);
    std::vector<char> buffer(kMiB);
    ASSERT_EQ(reader->read(buffer.size(), buffer.data()), int64_t(kMiB));
    ASSERT_TRUE(reader->seek(4 * kMiB));
    EXPECT_TRUE(LogCapture::WaitFor("starting up second read head"));
    EXPECT_EQ(reader->read(65536, buffer.data()), -1);
    EXPECT_EQ(stream->errors.load(), 1);
    release.set_value();
    reader->close();
}

TEST_F(CachingFileReaderTest, ACleanCloseRecordsEverythingDownloaded)
{
    const uint64_t total = 4 * kMiB;
    const uint64_t held = kMiB + 300000;
    Response response = Response::Pattern(total);
    response.stallAfter = held;
    response.throttleBytesPerSecond = 8 * kMiB;
    m_server.serve("/file", response);
    const std::string path = entryPath("u-close");
    {
        auto reader = makeReader("u-close", ServerPart("/file"));
        reader->open(0);
        ASSERT_TRUE(m_server.waitForStall());
        struct stat st { };
        for (int i = 0; i < 1000 && (stat(path.c_str(), &st) != 0 || uint64_t(st.st_size) < held); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(uint64_t(st.st_size), held);
        reader->close();
    }
    m_server.openGate();
    uint64_t recorded = 0;
    ASSERT_EQ(getxattr(path.c_str(), "user.size", &recorded, sizeof(recorded)), ssize_t(sizeof(recorded)));
    EXPECT_EQ(recorded, held);

    // The next run goes on from there.
    m_server.serve("/file", Response::Pattern(total));
    m_server.clearRequests();
    auto reader = makeReader("u-close", ServerPart("/file"));
    reader->open(0);
    ExpectRestMatches(*reader, total);
    ASSERT_GE(m_server.requestCount(), 1u);
    EXPECT_EQ(m_server.requests().front().header("Range"), "bytes=" + std::to_string(held) + "-");
}

TEST_F(CachingFileReaderTest, ASecondReaderOfTheSameItemLeavesTheWriterAlone)
{
    // For example an item enqueued again while its first stream still downloads.
    const uint64_t total = 4 * kMiB;
    Response response = Response::Pattern(total);
    response.stallAfter = kMiB + 300000;
    // In small pieces, so that the writer appends past its last metadata write.
    response.throttleBytesPerSecond = 8 * kMiB;
    m_server.serve("/file", response);
    auto observer = std::make_shared<RecordingObserver>();
    auto writer = makeReader("u-twice", ServerPart("/file"));
    writer->setObserver(observer, "w");
    writer->open(0);
    ASSERT_TRUE(m_server.waitForStall());
    {
        // It streams what it reads and never cuts the entry under the writer.
        auto second = makeReader("u-twice", ServerPart("/file"));
        EXPECT_FALSE(second->isFullyCached());
        second->open(0);
        EXPECT_TRUE(ReadExactly(*second, 200000) == Pattern(0, 200000));
        second->close();
    }
    m_server.openGate();
    ASSERT_TRUE(observer->waitUntil([](RecordingObserver& o) { return !o.completed.empty(); }));
    ExpectRestMatches(*writer, total);
    writer->close();
    EXPECT_TRUE(ReadFile(entryPath("u-twice")) == Pattern(0, total));
}

TEST_F(CachingFileReaderTest, ResumesThatCannotBePlacedAreRetried)
{
    // The first transfer drops; the first resume gets an answer whose bytes
    // cannot be placed, the next one an honest answer.
    const uint64_t total = 4 * kMiB;
    struct Case {
        const char* name;
        std::function<Response(uint64_t from)> badResume;
    } cases[] = {
        {"206 without Content-Range",
            [&](uint64_t) {
                Response bad = Response::Pattern(total);
                bad.status = 206;
                bad.honourRanges = false;
                return bad;
            }},
        {"Content-Range against Content-Length",
            [&](uint64_t from) {
                Response bad;
                bad.status = 206;
                bad.honourRanges = false;
                bad.sendContentLength = false;
                bad.body = Pattern(from - 1000, size_t(total - from));
                bad.headers = {{"Content-Range",
                                   "bytes " + std::to_string(from - 1000) + "-" + std::to_string(total - 1)
                                       + "/" + std::to_string(total)},
                    {"Content-Length", std::to_string(total - from)}};
                return bad;
            }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture::Clear();
        std::atomic<int> gets {0};
        m_server.handle("/file", [&](const LoopbackHttpServer::Request& request) {
            Response response = Response::Pattern(total);
            if (request.method != "GET")
                return response;
            int n = gets++;
            if (n == 0)
                response.dropAfter = 1536 * 1024;
            else if (n == 1)
                return c.badResume(std::strtoull(request.header("Range").c_str() + 6, nullptr, 10));
            return response;
        });
        std::string uuid = std::string("u-placed-") + std::to_string(&c - cases);
        auto reader = makeReader(uuid, ServerPart("/file"));
        reader->open(0);
        ExpectRestMatches(*reader, total);
        EXPECT_TRUE(LogCapture::Contains("The server answered a resume at"));
        reader->close();
        EXPECT_TRUE(ReadFile(entryPath(uuid)) == Pattern(0, total));
    }
}

TEST_F(CachingFileReaderTest, AConnectionThatKeepsDroppingWhileMakingProgressIsResumed)
{
    // Every answer breaks off after 250 KB: far more than ten resumes, each of
    // which gets somewhere.
    const uint64_t total = 4 * kMiB;
    m_server.handle("/file", [&](const LoopbackHttpServer::Request&) {
        Response response = Response::Pattern(total);
        response.dropAfter = 250000;
        return response;
    });
    auto observer = std::make_shared<RecordingObserver>();
    auto reader = makeReader("u-drops", ServerPart("/file"));
    reader->setObserver(observer, "k");
    reader->open(0);
    ASSERT_TRUE(observer->waitUntil(
        [](RecordingObserver& o) { return !o.completed.empty() || !o.errored.empty(); }, 60000));
    ASSERT_EQ(observer->erroredCount(), 0u);
    EXPECT_GT(LogCapture::Count("Kicking off recovered network session"), 10u);
    ExpectRestMatches(*reader, total);
    reader->close();
    EXPECT_TRUE(ReadFile(entryPath("u-drops")) == Pattern(0, total));
}

TEST_F(CachingFileReaderTest, FollowsARedirect)
{
    const uint64_t total = 2 * kMiB + 12345;
    m_server.serve("/file", Response::Redirect(302, "/real"));
    m_server.serve("/real", Response::Pattern(total));
    auto reader = makeReader("u-redirect", ServerPart("/file"));
    reader->open(0);
    ExpectRestMatches(*reader, total);
    EXPECT_NE(reader->url().find("/real"), std::string::npos);
}

TEST_F(CachingFileReaderTest, LargeUserDataIsZeroFilledInsteadOfDownloaded)
{
    auto box = [](uint32_t size, const char* type) {
        std::string header(8, '\0');
        for (int i = 0; i < 4; ++i)
            header[size_t(i)] = char(size >> (24 - 8 * i));
        header.replace(4, 4, type, 4);
        return header;
    };
    const uint32_t udtaSize = 3 * kMiB;
    std::string file = box(32, "ftyp") + std::string(24, 'f') + box(8 + 108 + udtaSize, "moov")
        + box(108, "mvhd") + std::string(100, 'm') + box(udtaSize, "udta") + std::string(udtaSize - 8, '\0');
    const uint64_t udtaEnd = file.size();
    file += box(8 + kMiB, "mdat") + Pattern(0, kMiB);
    Response response;
    response.body = file;
    m_server.serve("/movie", response);

    auto reader = makeReader("u-mp4", ServerPart("/movie", 256, "mp4"));
    reader->open(0);
    std::string expected = file;
    expected.replace(32 + 8 + 108 + 4, 4, "free");
    std::string got = ReadExactly(*reader, file.size());
    EXPECT_TRUE(got == expected);
    bool skipped = false;
    for (const auto& request : m_server.requests())
        skipped |= request.header("Range") == "bytes=" + std::to_string(udtaEnd) + "-";
    EXPECT_TRUE(skipped);
    reader->close();
    EXPECT_TRUE(ReadFile(entryPath("u-mp4")) == expected);
}

TEST_F(CachingFileReaderTest, UnknownLengthIsNotEndedByThePlaceholder)
{
    const uint64_t total = 3 * kMiB;
    Response response = Response::Pattern(total);
    response.sendContentLength = false;
    response.stallAfter = kMiB;
    m_server.serve("/live", response);
    auto reader = makeReader("u-live", ServerPart("/live"));
    reader->open(0);
    ASSERT_TRUE(m_server.waitForStall());
    EXPECT_EQ(reader->length(), CachingFileReader::kPlaceholderLength);
    EXPECT_TRUE(reader->hasLength());
    EXPECT_TRUE(reader->seek(CachingFileReader::kPlaceholderLength - 100));
    EXPECT_FALSE(LogCapture::Contains("Failing a seek near the end"));
    EXPECT_FALSE(reader->atEndOfFile());
    ASSERT_TRUE(reader->seek(0));
    m_server.openGate();
    ExpectRestMatches(*reader, total);
    EXPECT_EQ(reader->length(), total);
    EXPECT_TRUE(reader->isFullyCached());
}

TEST_F(CachingFileReaderTest, SeekStrategies)
{
    // Entries with 5000000 bytes of 10000000 on disk (or 50000); no server
    // answers, so nothing moves but the seek itself.
    struct Case {
        uint64_t onDisk;
        uint64_t target;
        bool accepted;
        const char* logged;
    } cases[] = {
        {5000000, 10000001, false, "Failing a seek off the end"},
        {5000000, 10000000, true, "Seeking to the very end"},
        {5000000, 9999900, false, "Failing a seek near the end"},
        {5000000, 3000000, true, "Using the disk cache"},
        {50000, 100000, true, "snapping to actual start"},
        {5000000, 5200000, true, "we'll do nothing and wait for it"},
        {5000000, 5300000, true, "starting up second read head at offset 5300000"},
    };
    const uint64_t total = 10000000;
    for (const auto& c : cases) {
        LogCapture::Clear();
        std::string uuid = "u-seek-" + std::to_string(&c - cases);
        Prefill(entryPath(uuid), c.onDisk, total);
        auto reader = std::make_shared<CachingFileReader>(
            nullptr, uuid, ServerPart("/none"), std::vector<std::shared_ptr<NetworkConnection>> {}, 0);
        reader->open(0);
        ASSERT_TRUE(LogCapture::WaitFor("Kicking off buffering thread"));
        ASSERT_TRUE(LogCapture::WaitFor("compensate for disk cache"));
        EXPECT_EQ(reader->seek(c.target), c.accepted) << c.target;
        EXPECT_TRUE(LogCapture::Contains(c.logged)) << c.target;
        if (c.accepted) {
            EXPECT_EQ(reader->tell(), c.target);
        }
        reader->close();
    }
}

TEST_F(CachingFileReaderTest, SeekInsideTheWindowAndItsBackBuffer)
{
    // Streamed past its (empty) entry, so that everything read came through the window.
    const uint64_t total = 3 * kMiB;
    m_server.serve("/file", Response::Pattern(total));
    auto reader = makeReader("u-window", ServerPart("/file"));
    reader->open(kMiB);
    ASSERT_TRUE(ReadExactly(*reader, 600000) == Pattern(kMiB, 600000));
    LogCapture::Clear();
    ASSERT_TRUE(reader->seek(kMiB + 100000)); // behind the read position, kept in the back buffer
    EXPECT_TRUE(LogCapture::Contains("seek was inside read buffer"));
    EXPECT_TRUE(ReadExactly(*reader, 1000) == Pattern(kMiB + 100000, 1000));
    ASSERT_TRUE(reader->seek(kMiB + 200000));
    ExpectRestMatches(*reader, total);
}

TEST_F(CachingFileReaderTest, CloseWakesBlockedCallsAndStopsTheThread)
{
    // Three ways to be stuck: nothing to reach at all, a server that stalls,
    // and a connection that is refused (the thread sits in its retry sleep,
    // here with the engine's own one-second delay).
    m_server.serve("/stall", [] {
        Response response = Response::Pattern(kMiB);
        response.stallAfter = 0;
        return response;
    }());
    LoopbackHttpServer closed;
    std::string refusedUri = closed.url();
    closed.stop();
    CachingFileReader::SetTimings(CachingFileReader::Timings {});

    struct Case {
        const char* name;
        std::vector<std::shared_ptr<NetworkConnection>> connections;
        const char* path;
    } cases[] = {
        {"no connection", {}, "/none"},
        {"stalled", Connections(m_server), "/stall"},
        {"refused", {std::make_shared<NetworkConnection>(refusedUri, true, false)}, "/file"},
    };
    for (auto& c : cases) {
        LogCapture::Clear();
        auto reader = std::make_shared<CachingFileReader>(
            nullptr, std::string("u-close-") + c.name, ServerPart(c.path), c.connections, 0);
        reader->open(0);
        std::atomic<int64_t> readResult {1};
        std::atomic<bool> lengthDone {false};
        std::thread reading([&] {
            char buffer[100];
            readResult = reader->read(sizeof(buffer), buffer);
        });
        std::thread measuring([&] {
            reader->length();
            lengthDone = true;
        });
        if (std::string(c.name) == "refused") {
            EXPECT_TRUE(LogCapture::WaitFor("Network error (-7)")) << c.name;
        }
        EXPECT_TRUE(WaitUntilReadBlocks(*reader)) << c.name;
        reader->close();
        reading.join();
        measuring.join();
        EXPECT_EQ(readResult, -1) << c.name;
        EXPECT_TRUE(lengthDone) << c.name;
        EXPECT_TRUE(LogCapture::Contains("Ending network read thread")) << c.name;
        EXPECT_FALSE(reader->seek(0));
    }
}

// Once no transfer can bring more data, a read the window cannot serve fails
// instead of waiting for a close (a decoder opening the part would otherwise
// hold its thread, and the player's open lock, for ever).
TEST_F(CachingFileReaderTest, ReadsFailOnceTheNetworkHasGivenUp)
{
    m_server.serve("/refused", Response::Text(503, "busy"));
    m_server.handle("/cut", [](const LoopbackHttpServer::Request& request) {
        Response response = Response::Pattern(2 * kMiB);
        // The first answer is cut off; every later one is refused.
        if (request.header("Range").empty())
            response.dropAfter = 100000;
        else
            response = Response::Text(404, "gone");
        return response;
    });
    // Every answer ends inside the first 64 KiB, which wait to be looked at
    // together: the retries run out with those bytes still held.
    Response early = Response::Pattern(2 * kMiB);
    early.dropAfter = 30000;
    m_server.serve("/cut-early", early);
    struct Case {
        const char* name;
        std::vector<std::shared_ptr<NetworkConnection>> connections;
        const char* path;
        size_t readable; // bytes that arrive before the end
    } cases[] = {
        {"no connection", {}, "/none", 0},
        {"refused at once", Connections(m_server), "/refused", 0},
        {"cut, then refused", Connections(m_server), "/cut", 100000},
        {"always cut in the first chunk", Connections(m_server), "/cut-early", 0},
    };
    for (auto& c : cases) {
        auto reader = std::make_shared<CachingFileReader>(
            nullptr, std::string("u-gave-up-") + c.name, ServerPart(c.path), c.connections, 0);
        reader->open(0);
        // The length call must come back too.
        auto reading = std::async(std::launch::async, [&] {
            std::string got = ReadExactly(*reader, 2 * kMiB);
            return std::make_pair(got.size(), reader->length());
        });
        const bool ended = reading.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        reader->close(); // frees a read that still waits
        ASSERT_TRUE(ended) << c.name << ": the read still waits";
        const auto [size, length] = reading.get();
        EXPECT_EQ(size, c.readable) << c.name;
        if (c.connections.empty()) {
            EXPECT_EQ(length, 0u) << c.name; // never learnt
        }
    }
}

TEST_F(CachingFileReaderTest, AnOwnerMayCloseOrDropTheReaderFromItsNotifications)
{
    // The owner's last reference goes inside a notification that runs on the
    // reader's own thread (a caching stream removed meanwhile does this).
    struct Owner : RecordingObserver {
        void onCachingComplete(const std::string& key) override
        {
            letGo();
            RecordingObserver::onCachingComplete(key);
        }
        void onCachingErrored(const std::string& key) override
        {
            letGo();
            RecordingObserver::onCachingErrored(key);
        }
        void letGo()
        {
            if (closeFirst)
                reader->close();
            reader.reset();
        }
        std::shared_ptr<CachingFileReader> reader;
        bool closeFirst = false;
    };
    Response complete = Response::Pattern(300000);
    complete.stallAfter = 100000;
    m_server.serve("/file", complete);
    m_server.handle("/gone", [](const LoopbackHttpServer::Request& request) {
        if (request.method == "HEAD")
            return Response::Text(401, "");
        Response response = Response::Pattern(2 * kMiB);
        response.stallAfter = 100000;
        response.dropAfter = 200000;
        return response;
    });
    struct Case {
        const char* path;
        bool closeFirst;
    } cases[] = {{"/file", false}, {"/file", true}, {"/gone", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + (c.closeFirst ? " closed" : ""));
        LogCapture::Clear();
        m_server.closeGate();
        auto owner = std::make_shared<Owner>();
        owner->closeFirst = c.closeFirst;
        auto reader = makeReader("u-owner-" + std::to_string(&c - cases), ServerPart(c.path));
        std::weak_ptr<CachingFileReader> weak = reader;
        reader->setObserver(owner, "k");
        owner->reader = reader;
        reader->open(0);
        ASSERT_TRUE(m_server.waitForStall());
        reader.reset();
        m_server.openGate();
        for (int i = 0; i < 2000 && !weak.expired(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_TRUE(weak.expired());
        EXPECT_EQ(owner->completedCount() + owner->erroredCount(), 1u);
        EXPECT_TRUE(LogCapture::WaitFor("Cache: Ending network read thread."));
        EXPECT_FALSE(LogCapture::Contains("Buffering thread asked to stop itself"));
    }
}

TEST_F(CachingFileReaderTest, FinalErrorsAreReportedOnce)
{
    // A first request refused outright, and a dropped transfer after which no
    // connection answers the probe any more.
    std::atomic<int> gets {0};
    m_server.serve("/missing", Response::Text(404, "no"));
    m_server.handle("/gone", [&](const LoopbackHttpServer::Request& request) {
        if (request.method == "HEAD")
            return Response::Text(401, "");
        Response response = Response::Pattern(2 * kMiB);
        if (gets++ == 0)
            response.dropAfter = 300000;
        return response;
    });
    for (const char* path : {"/missing", "/gone"}) {
        auto stream = std::make_shared<RecordingStream>();
        auto observer = std::make_shared<RecordingObserver>();
        auto reader = std::make_shared<CachingFileReader>(
            stream, std::string("u-err-") + (path + 1), ServerPart(path), Connections(m_server), 0);
        reader->setObserver(observer, "key");
        reader->open(0);
        ASSERT_TRUE(observer->waitUntil([](RecordingObserver& o) { return !o.errored.empty(); })) << path;
        // Once the thread has ended nothing more can be reported.
        reader->close();
        EXPECT_EQ(observer->erroredCount(), 1u) << path;
        EXPECT_EQ(observer->errored.front(), "key");
        EXPECT_EQ(stream->errors, 1) << path;
        EXPECT_EQ(observer->completedCount(), 0u) << path;
    }
}

TEST_F(CachingFileReaderTest, CompletionReachesEachObserverOnce)
{
    const uint64_t total = 1000000;
    Prefill(entryPath("u-done"), total, total);
    auto reader = makeReader("u-done", ServerPart("/file"));
    EXPECT_FALSE(reader->isBuffering());
    auto first = std::make_shared<RecordingObserver>();
    reader->setObserver(first, "first");
    reader->setObserver(first, "first");
    EXPECT_EQ(first->completed, std::vector<std::string> {"first"});
    // Taken over by a new owner, which must hear of the completion too.
    reader->setObserver(nullptr, "");
    auto second = std::make_shared<RecordingObserver>();
    reader->setObserver(second, "");
    EXPECT_EQ(second->completedCount(), 1u);
    reader->open(0);
    ExpectRestMatches(*reader, total);
    EXPECT_EQ(first->completedCount() + second->completedCount(), 2u);
}

TEST_F(CachingFileReaderTest, DownloadCompletesAndBufferingCanBeDeclined)
{
    const uint64_t total = 2 * kMiB;
    m_server.serve("/file", Response::Pattern(total));
    for (bool enabled : {true, false}) {
        auto observer = std::make_shared<RecordingObserver>();
        observer->bufferingEnabled = enabled;
        std::string uuid = enabled ? "u-buf-on" : "u-buf-off";
        auto reader = makeReader(uuid, ServerPart("/file"));
        reader->setObserver(observer, uuid);
        reader->setBuffering(true);
        reader->open(0);
        ASSERT_TRUE(observer->waitUntil([](RecordingObserver& o) { return !o.completed.empty(); }));
        EXPECT_EQ(observer->completed, std::vector<std::string> {uuid});
        if (enabled) {
            ASSERT_TRUE(
                observer->waitUntil([](RecordingObserver& o) { return o.bufferingEvents.size() >= 2; }));
            EXPECT_TRUE(observer->bufferingEvents.front());
            EXPECT_FALSE(observer->bufferingEvents.back());
        } else {
            // Notifications arrive in order on one thread: once a marker queued
            // after the reader has closed arrives, the reader's are all in.
            reader->close();
            auto marker = std::make_shared<RecordingObserver>();
            CachingFileReader::EnqueueBufferingNotification(marker, true);
            ASSERT_TRUE(marker->waitUntil([](RecordingObserver& o) { return !o.bufferingEvents.empty(); }));
            EXPECT_TRUE(observer->bufferingEvents.empty());
        }
        EXPECT_FALSE(reader->isBuffering());
        EXPECT_TRUE(ReadFile(entryPath(uuid)) == Pattern(0, total));
    }
}

TEST_F(CachingFileReaderTest, BufferingIsSkippedWhenTheDataIsAlreadyThere)
{
    Prefill(entryPath("u-part"), 3 * kMiB, 5 * kMiB);
    auto partly = makeReader("u-part", ServerPart("/file"));
    EXPECT_FALSE(partly->isBuffering());
    auto empty = makeReader("u-empty", ServerPart("/file"));
    EXPECT_TRUE(empty->isBuffering());
}

TEST_F(CachingFileReaderTest, TranscodeAtAnOffsetLeavesTheDiskEntryAlone)
{
    const std::string transcode = "/audio/:/transcode/universal/start?path=%2Fa";
    // A transcode streams without a size; the restarted one runs longer.
    const std::string later = "a longer answer after the transcode was restarted";
    std::atomic<int> gets {0};
    m_server.handle("/audio/:/transcode/universal/start", [&](const LoopbackHttpServer::Request& request) {
        const bool restarted = request.method == "GET" && gets++ > 0;
        Response response = Response::Text(200, restarted ? later : "fresh transcode bytes");
        response.sendContentLength = false;
        if (restarted)
            response.stallAfter = 21;
        return response;
    });
    const uint64_t cached = 300000;
    Prefill(entryPath("u-offset"), cached, cached, 128);
    auto reader = makeReader("u-offset", ServerPart(transcode, 128, "ogg"));
    reader->setTranscodeOffset(5000);
    EXPECT_NE(reader->url().find("&offset=5.00"), std::string::npos);
    EXPECT_FALSE(reader->isFullyCached());
    reader->open(0);
    EXPECT_EQ(ReadExactly(*reader, 21), "fresh transcode bytes");
    char byte;
    EXPECT_EQ(reader->read(1, &byte), -1);
    // A transcode restarted at a new offset reads from the start again.
    reader->setTranscodeOffset(9000);
    reader->restart();
    EXPECT_EQ(reader->tell(), 0u);
    // Past the first answer's length the read waits for the rest.
    EXPECT_EQ(ReadExactly(*reader, 21), later.substr(0, 21));
    std::thread opener([&] {
        if (WaitUntilReadBlocks(*reader))
            m_server.openGate();
    });
    EXPECT_EQ(ReadExactly(*reader, later.size() - 21), later.substr(21));
    opener.join();
    EXPECT_EQ(reader->read(1, &byte), -1);
    EXPECT_NE(m_server.requests().back().query.find("offset=9.00"), std::string::npos);
    reader->close();
    EXPECT_TRUE(ReadFile(entryPath("u-offset")) == Pattern(0, cached));
    uint64_t recordedTotal = 0;
    ASSERT_EQ(getxattr(entryPath("u-offset").c_str(), "user.totalSize", &recordedTotal, 8), 8);
    EXPECT_EQ(recordedTotal, cached);
}

TEST_F(CachingFileReaderTest, LocalFileIsReadFromDiskOnly)
{
    const std::string local = m_root + "/local.mp3";
    {
        std::ofstream out(local, std::ios::binary);
        std::string data = Pattern(0, 500000);
        out.write(data.data(), std::streamsize(data.size()));
    }
    auto reader = std::make_shared<CachingFileReader>(nullptr, "u-local", ServerPart("file://" + local),
        std::vector<std::shared_ptr<NetworkConnection>> {}, 0);
    EXPECT_TRUE(reader->isFullyCached());
    EXPECT_FALSE(reader->isBuffering());
    auto observer = std::make_shared<RecordingObserver>();
    reader->setObserver(observer, "local");
    EXPECT_EQ(observer->completedCount(), 1u);
    reader->open(0);
    ExpectRestMatches(*reader, 500000);
    EXPECT_EQ(m_server.requestCount(), 0u);
    EXPECT_EQ(reader->path(), local);
}

TEST_F(CachingFileReaderTest, NetworkUpgradeRule)
{
    struct Case {
        std::vector<int> types;
        int flags;
        bool upgraded;
    } cases[] = {{{2}, 0, false}, {{1, 2}, 0, true}, {{2, 1}, 0, false}, {{1, 2}, 1, false}};
    for (const auto& c : cases) {
        LogCapture::Clear();
        auto reader = std::make_shared<CachingFileReader>(
            nullptr, "", ServerPart("/x"), std::vector<std::shared_ptr<NetworkConnection>> {}, c.flags);
        for (int type : c.types)
            reader->setNetworkType(NetworkType(type));
        EXPECT_EQ(LogCapture::Contains("Network connection upgrade"), c.upgraded)
            << c.types.size() << c.flags;
    }
}
