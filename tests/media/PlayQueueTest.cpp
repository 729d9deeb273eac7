/*
 * Runs PlayQueue against a loopback HTTP server that answers for both the queue's window and the
 * media files, and checks what gets downloaded ahead of playback. The fixture points a MediaSource
 * at that server and gathers finished files through the queue's completion callback. Tests set the
 * queue, then the current item, then ask for a refresh, and judge the outcome from the
 * completions, the server's request list and the captured log. The window parser is also tested on
 * its own, without a queue.
 */
#include "media/PlayQueue.h"

#include "cache/CachingFileReader.h"
#include "media/MediaItem.h"
#include "media/MediaSource.h"
#include "tests/cache/ReaderTestSupport.h"

#include <fstream>
#include <limits>
#include <sys/xattr.h>

namespace {

using Response = LoopbackHttpServer::Response;

const char* kSourceId = "srv://0a1b2c/library";

// A window of five entries whose identifiers are 1 to 5, each with one mp3
// part at /media/w<n>.
std::string Window()
{
    std::string json = "{\"MediaContainer\": {\"Metadata\": [";
    for (int i = 1; i <= 5; ++i) {
        if (i > 1)
            json += ",";
        // The rating key "r<n>" differs from the identifier "<n>", so a mix-up of the two shows.
        // Uuid() relies on this same spelling.
        json += "{\"playQueueItemID\": " + std::to_string(i) + ", \"ratingKey\": \"r" + std::to_string(i)
            + "\", \"key\": \"/library/metadata/" + std::to_string(i)
            + "\", \"Media\": [{\"container\": \"mp3\", \"audioCodec\": \"mp3\", \"bitrate\": 320, \"Part\": "
              "[{\"key\": "
              "\"/media/w"
            + std::to_string(i) + "\"}]}]}";
    }
    return json + "]}}";
}

std::string Uuid(int i)
{
    // Source and rating key must equal what SetUp and Window() use, or no expected id would match
    // one the queue computes.
    return MediaItem::ComputeMediaUuid(kSourceId, "r" + std::to_string(i));
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

} // namespace

class PlayQueueTest : public CacheFolderTest {
protected:
    void SetUp() override
    {
        // The base fixture goes first, because m_settings, which the queue needs below, is
        // inherited.
        CacheFolderTest::SetUp();
        LogCapture::Install();
        LogCapture::Clear();
        UseShortTimings();
        PlayQueue::SetTimings({100});
        // The window is read when a request arrives, not when the handler is registered, and under
        // the mutex because requests come in off the test's own thread.
        m_server.handle("/playQueues/7", [this](const LoopbackHttpServer::Request&) {
            std::lock_guard<std::mutex> guard(m_mutex);
            return Response::Text(200, m_window, "application/json");
        });
        // The size is taken here, so changing m_size in a test body no longer affects what is
        // served.
        for (int i = 1; i <= 5; ++i)
            m_server.serve("/media/w" + std::to_string(i), Response::Pattern(m_size));
        m_source = std::make_shared<MediaSource>(kSourceId, "secret", "1.0", Connections(m_server));
        m_queue = std::make_shared<PlayQueue>(m_settings);
        // Completions are stored in order of arrival, which lets tests check that item 4 finished
        // before item 5. The callback captures the fixture, so the queue must not outlive it.
        m_queue->setCacheCompleteCallback([this](const std::string& uuid, const std::string& path) {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_completions.emplace_back(uuid, path);
            m_changed.notify_all();
        });
    }

    void TearDown() override
    {
        // The queue is dropped while everything its callback touches still exists. Left to member
        // destruction it would go too late: m_mutex, m_changed and m_completions are declared
        // after m_queue and are therefore destroyed before it.
        m_queue->clear();
        m_queue.reset();
        CacheFolderTest::TearDown();
    }

    // With the default current item 2 the window holds 3, 4 and 5 after it. Item 3 comes next and
    // is left out, so tests expect 4 and then 5 to be pre-cached. The current item is set before
    // the refresh because it goes into the request as its center.
    void start(const std::string& current = "2")
    {
        m_queue->set(m_source, "/playQueues/7");
        m_queue->setCurrentItem(current, m_source);
        m_queue->asyncRefresh();
    }

    // Counts completions that arrived before the call too, since the predicate is checked first.
    // False means that 20 seconds passed. True says at least n arrived, not that no more will
    // follow.
    bool waitForCompletions(size_t n)
    {
        std::unique_lock<std::mutex> guard(m_mutex);
        return m_changed.wait_for(guard, std::chrono::seconds(20), [&] { return m_completions.size() >= n; });
    }

    // Polls for about ten seconds (2000 times 5 ms). A download that starts and ends between two
    // polls is missed, so callers throttle the file with slowDown() first.
    bool waitForPrecache(const std::string& uuid)
    {
        for (int i = 0; i < 2000; ++i) {
            if (m_queue->precachingUuid() == uuid)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    // Filters by method because the server also sees HEAD requests from connection tests, which
    // would otherwise look like extra downloads. The rfind call with position 0 is a prefix test
    // that leaves out the queue's own requests.
    std::vector<std::string> mediaRequests(const char* method = "GET")
    {
        std::vector<std::string> paths;
        for (const auto& request : m_server.requests())
            if (request.method == method && request.path.rfind("/media/", 0) == 0)
                paths.push_back(request.path);
        return paths;
    }

    // 4 MiB at 200000 bytes per second takes about 21 seconds, long enough for a test to act while
    // the download is running. Call it before start(), so that the first request already gets the
    // slow response.
    void slowDown(const std::string& path)
    {
        Response response = Response::Pattern(4 * 1048576);
        response.throttleBytesPerSecond = 200000;
        m_server.serve(path, response);
    }

    LoopbackHttpServer m_server;
    uint64_t m_size = 300000;
    std::shared_ptr<MediaSource> m_source;
    std::shared_ptr<PlayQueue> m_queue;
    // Held by the window handler, the completion callback and waitForCompletions().
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::string m_window = Window();
    std::vector<std::pair<std::string, std::string>> m_completions;
};

TEST(PlayQueueWindow, ParsesTheWindowJson)
{
    // The entries cover, in order: a full one with a numeric identifier; one with a string
    // identifier, its own source and details only in a selected stream; the same with the stream
    // not selected; one without media; and one with two refused endpoints before a usable one.
    const char* json = R"({"MediaContainer": {"Metadata": [
        {"playQueueItemID": 1234, "key": "/k/1", "ratingKey": "11",
         "Media": [{"container": "flac", "audioCodec": "flac", "bitrate": 900, "Part": [{"key": "/parts/1"}]}]},
        {"playQueueItemID": "1234", "source": "srv://other/x",
         "Media": [{"bitrate": 0, "audioCodec": "", "Part": [{"key": "/parts/2",
            "Stream": [{"selected": true, "streamType": 2, "bitrate": 320, "codec": "flac"}]}]}]},
        {"playQueueItemID": 3,
         "Media": [{"bitrate": 0, "Part": [{"key": "/parts/3",
            "Stream": [{"selected": 0, "streamType": 2, "bitrate": 320, "codec": "flac"}]}]}]},
        {"playQueueItemID": 4},
        {"playQueueItemID": 5,
         "Media": [{"Part": [{"key": "file:///etc/passwd"}]}, {"Part": [{"key": "https://elsewhere.example/x"}]},
                   {"audioCodec": "mp3", "Part": [{"key": "/parts/5"}]}]}
    ]}})";
    auto items = PlayQueue::ParseWindow(json, "srv://queue/source");
    ASSERT_EQ(items.size(), 4u); // the entry without "Media" is no item
    // A number and a string give the same identifier text, and two entries sharing an identifier
    // are both kept.
    EXPECT_EQ(items[0]->identifier, "1234");
    EXPECT_EQ(items[0]->key, "/k/1");
    // An entry that names no source gets the one passed to ParseWindow, while the second entry's
    // own source wins over it.
    EXPECT_EQ(items[0]->source->source, "srv://queue/source");
    ASSERT_EQ(items[0]->parts.size(), 1u);
    EXPECT_EQ(items[0]->parts[0]->endpoint, "/parts/1");
    EXPECT_EQ(items[0]->parts[0]->bitrate, 900);
    EXPECT_EQ(items[0]->parts[0]->container, "flac");

    EXPECT_EQ(items[1]->identifier, "1234");
    EXPECT_EQ(items[1]->source->source, "srv://other/x");
    // The media level says bitrate 0 and an empty codec, so both are filled from the selected
    // stream: 320 and flac.
    EXPECT_EQ(items[1]->parts[0]->bitrate, 320);
    EXPECT_EQ(items[1]->parts[0]->codec, "flac");

    // The same stream with "selected" at 0 must not be used, so the bitrate stays 0 and the codec
    // empty.
    EXPECT_EQ(items[2]->parts[0]->bitrate, 0);
    EXPECT_EQ(items[2]->parts[0]->codec, "");

    // Server data never names a local file or another host.
    ASSERT_EQ(items[3]->parts.size(), 1u);
    EXPECT_EQ(items[3]->parts[0]->endpoint, "/parts/5");

    // A container of the wrong type and a text that breaks off both give an empty list instead of
    // an exception or a partial result.
    EXPECT_TRUE(PlayQueue::ParseWindow("{\"MediaContainer\": 5}", "s").empty());
    EXPECT_TRUE(PlayQueue::ParseWindow("{\"MediaContainer\": {\"Metadata\": [", "s").empty());
    EXPECT_EQ(PlayQueue::NormalizeIdentifier("srv://abc/library"), "library");
    EXPECT_EQ(PlayQueue::NormalizeIdentifier("plain"), "plain");
}

TEST_F(PlayQueueTest, RefusedEndpointsAreLogged)
{
    // Cleared again so that nothing logged during SetUp can satisfy the check. The parsed result
    // is ignored, as only the log line matters here.
    LogCapture::Clear();
    PlayQueue::ParseWindow(
        R"({"MediaContainer": {"Metadata": [{"Media": [{"Part": [{"key": "file:///x"}]}]}]}})", "s");
    EXPECT_TRUE(LogCapture::Contains("PQCache: Refusing the endpoint 'file:///x'"));
}

TEST_F(PlayQueueTest, DebouncedRefreshThenPrecachesAfterTheNextItemOneAtATime)
{
    m_queue->set(m_source, "/playQueues/7");
    m_queue->setCurrentItem("2", m_source);
    // Three requests in a row must collapse into one fetch of the window, which the request count
    // and the "Ignoring refresh" line below confirm.
    m_queue->asyncRefresh();
    m_queue->asyncRefresh();
    m_queue->asyncRefresh();
    ASSERT_TRUE(waitForCompletions(2));
    EXPECT_EQ(m_completions[0].first, Uuid(4));
    EXPECT_EQ(m_completions[1].first, Uuid(5));
    // Compared inside EXPECT_TRUE, so a mismatch does not print two 300000-byte strings.
    EXPECT_TRUE(ReadFile(m_completions[1].second) == LoopbackHttpServer::Pattern(0, m_size));

    size_t windowRequests = 0;
    for (const auto& request : m_server.requests()) {
        if (request.path != "/playQueues/7")
            continue;
        ++windowRequests;
        // The window asked for is one larger than the caching limit, as the test with the huge
        // limit also shows, so 3 goes with two items cached ahead.
        EXPECT_NE(request.query.find("window=3&center=2"), std::string::npos) << request.query;
        EXPECT_EQ(request.header("Accept"), "application/json");
    }
    EXPECT_EQ(windowRequests, 1u);
    // The exact list proves the order and that item 3, the one right after the current item, was
    // not fetched.
    EXPECT_EQ(mediaRequests(), (std::vector<std::string> {"/media/w4", "/media/w5"}));
    EXPECT_TRUE(LogCapture::Contains("Ignoring refresh as a newer one came in"));

    std::string path;
    // The lookup must return the very path the callback reported, and must fail for an item that
    // was not cached.
    EXPECT_TRUE(m_queue->resolveCachedItemPath(Uuid(4), path));
    EXPECT_EQ(path, m_completions[0].second);
    EXPECT_FALSE(m_queue->resolveCachedItemPath(Uuid(3), path));
}

TEST_F(PlayQueueTest, AHugeCachingLimitAsksForTheWholeWindowWithoutOverflow)
{
    m_settings->networkType = NetworkType(2);
    // The request adds one to the limit. In 32 bits 2147483647 + 1 would overflow, so the sum has
    // to be made in a wider type to give the 2147483648 expected below.
    m_settings->cachingLimitWiFi = std::numeric_limits<int32_t>::max();
    start();
    // The parse message comes after the window request was answered, so the request is in the
    // server's list by the time the loop reads it.
    ASSERT_TRUE(LogCapture::WaitFor("PQCache: Parsed 5 items"));
    bool asked = false;
    for (const auto& request : m_server.requests())
        asked |= request.path == "/playQueues/7"
            && request.query.find("window=2147483648&") != std::string::npos;
    EXPECT_TRUE(asked);
}

TEST_F(PlayQueueTest, ItemsAlreadyCachedCountAsDone)
{
    {
        std::string entry = cacheFolder() + "/" + Uuid(4);
        // The temporary stream is closed at the end of this statement, so the 1000 bytes are on
        // file before the attributes are set.
        std::ofstream(entry, std::ios::binary) << std::string(1000, 'c');
        // The cache keeps its bookkeeping in extended attributes, each written here as a raw
        // 8-byte integer. Size and total size are both 1000, which marks the entry as complete.
        // The folder must be on a file system that supports user attributes.
        const std::pair<const char*, uint64_t> values[] = {{"user.size", 1000}, {"user.totalSize", 1000},
            {"user.flags", 0}, {"user.bitrate", 320}, {"user.version", 2}};
        for (const auto& [name, value] : values)
            ASSERT_EQ(setxattr(entry.c_str(), name, &value, sizeof(value), 0), 0);
    }
    start();
    ASSERT_TRUE(waitForCompletions(1));
    // Item 4 is skipped without a callback, so the first completion is item 5. The log still
    // counts both, since an entry found in the cache fills a place just as a fresh download does.
    EXPECT_EQ(m_completions[0].first, Uuid(5));
    EXPECT_EQ(mediaRequests(), std::vector<std::string> {"/media/w5"});
    EXPECT_TRUE(LogCapture::WaitFor("We have 2 items successfully precached after current"));
}

TEST_F(PlayQueueTest, NothingIsPrecachedWithoutTheCurrentItemInTheWindow)
{
    // No entry has the identifier 9, so there is no position to count from. Waiting for the "0
    // items" message first gives the empty request list its meaning: the queue has already decided
    // by then.
    start("9");
    ASSERT_TRUE(LogCapture::WaitFor("We have 0 items successfully precached after current"));
    EXPECT_TRUE(mediaRequests().empty());
    EXPECT_EQ(m_queue->precachingUuid(), "");
}

TEST_F(PlayQueueTest, ThePlayersOwnDownloadsStopAndResumePrecaching)
{
    slowDown("/media/w4");
    start();
    ASSERT_TRUE(waitForPrecache(Uuid(4)));
    m_queue->setItemActive("2", true);
    // Checked without waiting, so setItemActive() must have stopped or restarted the download by
    // the time it returns.
    EXPECT_EQ(m_queue->precachingUuid(), "");
    EXPECT_TRUE(LogCapture::Contains("PQCache: Stopping a caching operation."));
    m_queue->setItemActive("2", false);
    EXPECT_EQ(m_queue->precachingUuid(), Uuid(4));

    // A late report about something that no longer runs closes nothing.
    m_queue->onCachingComplete("not-running");
    // Waits until the report has been dealt with; otherwise the check after it could pass before
    // anything had happened.
    ASSERT_TRUE(LogCapture::WaitFor("PQCache: not-running is no longer being pre-cached."));
    EXPECT_EQ(m_queue->precachingUuid(), Uuid(4));
}

TEST_F(PlayQueueTest, NetworkSwitchStopsOnCellularAndResumesElsewhere)
{
    slowDown("/media/w4");
    start();
    ASSERT_TRUE(waitForPrecache(Uuid(4)));
    // The settings are changed before the call, because the queue is expected to decide by the
    // network type it finds there.
    m_settings->networkType = NetworkType::Cellular;
    m_queue->onNetworkSwitch();
    EXPECT_EQ(m_queue->precachingUuid(), "");
    m_settings->networkType = NetworkType(2);
    m_queue->onNetworkSwitch();
    EXPECT_EQ(m_queue->precachingUuid(), Uuid(4));
}

TEST_F(PlayQueueTest, ARunningPrecacheIsHandedToAStream)
{
    slowDown("/media/w4");
    start();
    ASSERT_TRUE(waitForPrecache(Uuid(4)));
    auto stream = std::make_shared<RecordingStream>();
    // Asking for an item that is not the running one yields null and leaves the download alone.
    EXPECT_EQ(m_queue->attachToStream(stream, Uuid(3)), nullptr);
    EXPECT_EQ(m_queue->precachingUuid(), Uuid(4));
    std::shared_ptr<CachingFileReader> reader;
    {
        // The queue's mutex is recursive, so a caller may hold it around the hand-over. The block
        // ends the lock before the queue is questioned again.
        std::lock_guard<RecursiveMutex> guard(m_queue->mutex());
        reader = m_queue->attachToStream(stream, Uuid(4));
    }
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(m_queue->precachingUuid(), "");
    // The download goes on for its new owner.
    auto observer = std::make_shared<RecordingObserver>();
    reader->setObserver(observer, "");
    // Later requests get the same bytes without the throttle, so the read below still matches the
    // pattern.
    m_server.serve("/media/w4", Response::Pattern(4 * 1048576));
    EXPECT_TRUE(ReadExactly(*reader, 100000) == LoopbackHttpServer::Pattern(0, 100000));
    // The reader now belongs to the stream. Closing it on this stale report would cut off
    // playback, hence the check that it is not aborted.
    m_queue->onCachingComplete(Uuid(4)); // a report from before the hand-over
    ASSERT_TRUE(LogCapture::WaitFor("PQCache: " + Uuid(4) + " is no longer being pre-cached."));
    EXPECT_FALSE(reader->isAborted());
    // The queue has let go of the reader, so the test has to close it.
    reader->close();
}

TEST_F(PlayQueueTest, APrecacheThatLosesTheServerEndsAndTheQueueGoesOn)
{
    std::atomic<int> gets {0};
    // The first GET breaks off after 100000 of 2 MiB, and the HEAD of the connection test that
    // follows gets a 401. Later GETs would deliver the whole file, so a download that wrongly
    // carried on would show up as a completion for item 4.
    m_server.handle("/media/w4", [&](const LoopbackHttpServer::Request& request) {
        if (request.method == "HEAD")
            return Response::Text(401, "");
        Response response = Response::Pattern(2 * 1048576);
        if (gets++ == 0)
            response.dropAfter = 100000;
        return response;
    });
    start();
    ASSERT_TRUE(waitForCompletions(1));
    // Only the complete file is handed on.
    EXPECT_EQ(m_completions[0].first, Uuid(5));
    EXPECT_TRUE(LogCapture::Contains("The connection test failed"));
}

TEST_F(PlayQueueTest, NamingTheQueueComparesObjects)
{
    m_queue->set(m_source, "/playQueues/7");
    // Naming the same source object and path again changes nothing and logs nothing. A different
    // object counts as a new queue even though its identifier and details are equal.
    m_queue->set(m_source, "/playQueues/7");
    EXPECT_EQ(LogCapture::Count("PQCache: Setting play queue to"), 1u);
    auto sameId = std::make_shared<MediaSource>(kSourceId, "secret", "1.0", Connections(m_server));
    m_queue->set(sameId, "/playQueues/7");
    EXPECT_EQ(LogCapture::Count("PQCache: Setting play queue to"), 2u);
}
