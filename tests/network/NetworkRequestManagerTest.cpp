/*
 * Drives the process-wide network request manager against small servers on the loopback interface
 * and checks what it reports back. A test builds a request context, hands it to the manager, and
 * then blocks until a recorder, fed by the manager's callbacks, holds a completion with that
 * request's id. Ids are the link between the two sides, so a test takes fresh ones from a shared
 * counter. The fixture gives a test its own server and folder and resets the timings and the
 * completion hook, because manager and recorder live on from one test to the next. Stalling
 * answers and latches replace guesses about timing: they hold a transfer or the manager thread at
 * a known point while the test acts.
 */
#include "network/NetworkRequestManager.h"
#include "core/FileUtils.h"
#include "core/Logger.h"
#include "core/ThreadUtils.h"
#include "network/NetworkRequestContext.h"
#include "tests/network/NetworkTestSupport.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using Response = LoopbackHttpServer::Response;

namespace {

// Upper bound for the waits on callbacks. It is far longer than a passing test needs, so reaching
// it means that something was not delivered.
constexpr auto kDeadline = std::chrono::seconds(30);

// The arguments of one completion callback plus the thread it arrived on. OnCompletion fills this
// by position, so the order of the fields must match the initializer there. A default object has
// id 0, which NextId() does not hand out.
struct Completion {
    int id = 0;
    NetworkResponseHeaders headers;
    // Holds both outcomes in one number: an HTTP status such as 404 when the server answered, a
    // negated libcurl code such as -7 when the transfer failed, or one of the context's own codes
    // for cancellation and write failure.
    int code = 0;
    std::string errorText;
    std::string body;
    uint64_t bytesReceived = 0;
    std::string responseType;
    std::string threadName;
    std::thread::id thread;
};

// One message of an event stream. The event name is empty when the message gave none, and a
// comment line arrives as "ping" with empty data. The comparison lets whole vectors be checked
// with one EXPECT_EQ.
struct Event {
    std::string event;
    std::string data;
    bool operator==(const Event& other) const { return event == other.event && data == other.data; }
};

struct Progress {
    uint64_t received = 0;
    uint64_t expected = 0;
};

// What the manager reported. One instance for the whole process and never
// destroyed, so that a late callback of an earlier test never meets a dead
// recorder; ids are unique across the process for the same reason.
class Recorder {
public:
    static Recorder& Get()
    {
        static Recorder* recorder = new Recorder();
        return *recorder;
    }

    static int NextId()
    {
        // Atomic, so threads can draw ids at the same time without getting the same one twice.
        static std::atomic<int> next {1};
        return next++;
    }

    void install()
    {
        // Passes this object as the user pointer, which the static callbacks cast back to
        // Recorder.
        NetworkRequestManager::Get().setEventCallbacks(&OnProgress, &OnCompletion, &OnEvent, this);
    }

    // Runs on the manager thread after a completion is recorded, outside the recorder's lock.
    void setCompletionHook(std::function<void(const Completion&)> hook)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_hook = std::move(hook);
    }

    // Returns at once if the completion is already recorded, so it does not matter whether the
    // manager finishes before or after this call. With a reused id it returns the oldest
    // completion. On timeout it adds a test failure and returns a default Completion, and the
    // calling test goes on.
    Completion waitFor(int id)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        const bool done = m_changed.wait_for(lock, kDeadline, [&] { return findLocked(id) != nullptr; });
        if (!done) {
            ADD_FAILURE() << "no completion for request " << id;
            return {};
        }
        // The result is copied while the lock is still held, because the pointer goes into a
        // vector that a later completion may reallocate.
        return *findLocked(id);
    }

    // Waits for n completions of one id and returns them in their order.
    std::vector<Completion> waitForAll(int id, size_t n)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        std::vector<Completion> found;
        // Serves as the wait's predicate and can run several times, hence the clear() first:
        // without it, matches from an earlier wakeup would be counted again. After a timeout the
        // vector holds what did arrive, so callers check its size before indexing.
        auto collect = [&] {
            found.clear();
            for (const auto& completion : m_completions) {
                if (completion.id == id)
                    found.push_back(completion);
            }
            return found.size() >= n;
        };
        if (!m_changed.wait_for(lock, kDeadline, collect))
            ADD_FAILURE() << found.size() << " of " << n << " completions for request " << id;
        return found;
    }

    // Counts what has arrived so far without waiting. A check that nothing more came is meaningful
    // only after something that is known to happen later.
    size_t completions(int id)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return static_cast<size_t>(std::count_if(
            m_completions.begin(), m_completions.end(), [&](const Completion& c) { return c.id == id; }));
    }

    // Returns false on timeout and adds no failure itself, so the caller has to assert on the
    // result.
    bool waitForEvents(int id, size_t n)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, kDeadline, [&] { return m_events[id].size() >= n; });
    }

    std::vector<Event> events(int id)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Indexing the map inserts an empty list for an unknown id, so a request without events
        // reads as an empty vector.
        return m_events[id];
    }

    std::vector<Progress> progress(int id)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_progress[id];
    }

private:
    // The caller must hold m_mutex, and the pointer is valid only until the lock is released.
    const Completion* findLocked(int id) const
    {
        for (const auto& completion : m_completions) {
            if (completion.id == id)
                return &completion;
        }
        return nullptr;
    }

    static void OnProgress(void* user, int id, uint64_t received, uint64_t expected)
    {
        auto* self = static_cast<Recorder*>(user);
        std::lock_guard<std::mutex> lock(self->m_mutex);
        self->m_progress[id].push_back({received, expected});
        // One condition variable serves waiters with different conditions, so notify_all is
        // needed: waking a single thread could pick one whose condition is still false.
        self->m_changed.notify_all();
    }

    static void OnEvent(void* user, int id, const std::string& event, const std::string& data)
    {
        auto* self = static_cast<Recorder*>(user);
        std::lock_guard<std::mutex> lock(self->m_mutex);
        self->m_events[id].push_back({event, data});
        self->m_changed.notify_all();
    }

    static void OnCompletion(void* user, int id, const NetworkResponseHeaders& headers, int code,
        const std::string& errorText, const std::string& body, uint64_t bytesReceived,
        const std::string& responseType)
    {
        auto* self = static_cast<Recorder*>(user);
        Completion completion {
            id, headers, code, errorText, body, bytesReceived, responseType, {}, std::this_thread::get_id()};
        // Linux thread names take at most 16 bytes with the terminating zero. "Network Manager"
        // has 15 characters and just fits.
        char name[16];
        completion.threadName = ThreadUtils::CurrentThreadName(name);
        std::function<void(const Completion&)> hook;
        {
            std::lock_guard<std::mutex> lock(self->m_mutex);
            self->m_completions.push_back(completion);
            // The hook is copied under the lock and called after it is released. It may therefore
            // block, or call back into the recorder, while test threads still read results. The
            // completion is already visible by then, so a waiting test can go on before the hook
            // has run.
            hook = self->m_hook;
            self->m_changed.notify_all();
        }
        if (hook)
            hook(completion);
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    // Kept in order of arrival and not cleared between tests, which is why lookups depend on
    // unique ids.
    std::vector<Completion> m_completions;
    std::map<int, std::vector<Event>> m_events;
    std::map<int, std::vector<Progress>> m_progress;
    std::function<void(const Completion&)> m_hook;
};

// A one-way latch for holding the manager thread inside a callback.
class Latch {
public:
    void open()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }
    // Returns immediately once the latch is open, so open() may come first. False means the
    // deadline passed.
    bool wait()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, kDeadline, [&] { return m_open; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = false;
};

// A server that answers every connection with the same raw bytes, for
// answers the loopback server cannot give (malformed lines, garbage).
class RawServer {
public:
    // Starts listening and then the serving thread. If a socket call fails, a test failure is
    // recorded, no thread is started and the port stays 0.
    explicit RawServer(std::string reply)
        : m_reply(std::move(reply))
    {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The zeroed port makes the kernel choose a free one, and getsockname reads it back below.
        // Servers running side by side thus do not compete for a fixed port.
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (m_fd < 0 || bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0
            || listen(m_fd, 8) != 0
            || getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ADD_FAILURE() << "raw server could not listen";
            return;
        }
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { serve(); });
    }
    // Joins the thread before closing the listening socket, so that serve() cannot poll a
    // descriptor that is closed or already reused. joinable() is false when the constructor gave
    // up early.
    ~RawServer()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_fd >= 0)
            close(m_fd);
    }
    std::string url(const std::string& path) const
    {
        return "http://127.0.0.1:" + std::to_string(m_port) + path;
    }

private:
    // Handles one connection at a time: read up to the blank line that ends the request headers,
    // send the fixed reply, close. The request is not interpreted, so any path and verb gets the
    // same bytes.
    void serve()
    {
        while (!m_stop) {
            pollfd entry {m_fd, POLLIN, 0};
            // The 50 ms limit makes the loop look at m_stop regularly. Without it, the destructor
            // would wait in join() until another client connected.
            if (poll(&entry, 1, 50) <= 0)
                continue;
            const int client = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            timeval timeout {2, 0};
            // A client that connects and sends nothing would otherwise hold the thread for good.
            // After two seconds recv fails, the loop ends and the reply is sent anyway.
            setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
            std::string request;
            char buffer[4096];
            // The search runs over the collected text because the four bytes of the blank line may
            // be spread over two reads.
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = recv(client, buffer, sizeof(buffer), 0);
                if (n <= 0)
                    break;
                request.append(buffer, static_cast<size_t>(n));
            }
            // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
            // SIGPIPE that would end the test process.
            send(client, m_reply.data(), m_reply.size(), MSG_NOSIGNAL);
            close(client);
        }
    }

    std::string m_reply;
    int m_fd = -1;
    int m_port = 0;
    std::atomic<bool> m_stop {false};
    std::thread m_thread;
};

class NetworkRequestManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Timings are static state shared by the whole process. Setting them here undoes what an
        // earlier test changed, such as the one-second limit of the quiet transfer test.
        NetworkRequest::Timings timings;
        timings.connectTimeoutSeconds = 5;
        timings.lowSpeedTimeSeconds = 2;
        NetworkRequest::SetTimings(timings);
        Recorder::Get().setCompletionHook(nullptr);
        Recorder::Get().install();
        m_folder = m_temp.path();
        // A fatal failure in SetUp keeps the test body from running, so paths are not built from
        // an empty folder name.
        ASSERT_FALSE(m_folder.empty());
    }

    // A hook may capture latches and other locals of the test body, so it must not stay installed
    // for the next test.
    void TearDown() override { Recorder::Get().setCompletionHook(nullptr); }

    // Builds a context without queuing it, which leaves room to set an output file, event
    // callbacks or a response type before the manager gets it.
    static std::shared_ptr<NetworkRequestContext> Make(int id, const std::string& url,
        const std::string& verb = "GET", const NetworkRequestContext::Headers& headers = {},
        const std::string& data = "", uint64_t offset = 0, const std::string& dataFile = "")
    {
        return std::make_shared<NetworkRequestContext>(id, verb, url, headers, offset, data, 30000, dataFile);
    }

    // Turns the asynchronous request into a blocking call. It must not be used inside a completion
    // hook: the hook occupies the manager thread, which is the one that has to deliver the awaited
    // completion. The id must be fresh, or an older completion is returned.
    static Completion Fetch(const std::shared_ptr<NetworkRequestContext>& context)
    {
        NetworkRequestManager::Get().request(context);
        return Recorder::Get().waitFor(context->id);
    }

    static Completion Get(const std::string& url) { return Fetch(Make(Recorder::NextId(), url)); }

    LoopbackHttpServer server;
    TempDir m_temp {"tavrin-fetch", "/tmp"};
    std::string m_folder;
};

// A visible marker for a missing header keeps it apart from one that is present with an empty
// value, a difference the header spacing test relies on.
std::string HeaderOf(const NetworkResponseHeaders& headers, const std::string& name)
{
    auto it = headers.find(name);
    return it == headers.end() ? "<absent>" : it->second;
}

std::string ReadFile(const std::string& path)
{
    std::string content;
    FileUtils::ReadWholeFile(path, content);
    return content;
}

} // namespace

TEST_F(NetworkRequestManagerTest, AnswersReachTheHostWithStatusBodyAndLowerCaseHeaders)
{
    // The opening text has 10 characters and the closing one 2, so 4988 fill characters make a
    // body of exactly 5000 bytes, the number expected in bytesReceived.
    const std::string json = "{\"items\":\"" + std::string(5000 - 12, 'j') + "\"}";
    Response document = Response::Text(200, json, "application/json");
    document.headers.emplace_back("X-Custom-Thing", "Value with  inner  blanks");
    server.serve("/doc", document);
    server.serve("/missing", Response::Text(404, "no such thing"));

    // Both at once: they share the one thread and multi handle.
    auto doc = Make(Recorder::NextId(), server.url("/doc"));
    doc->responseType = "json";
    auto missing = Make(Recorder::NextId(), server.url("/missing"));
    NetworkRequestManager::Get().request(doc);
    NetworkRequestManager::Get().request(missing);

    const Completion ok = Recorder::Get().waitFor(doc->id);
    EXPECT_EQ(ok.code, 200);
    EXPECT_EQ(ok.body, json);
    EXPECT_EQ(ok.bytesReceived, 5000u);
    EXPECT_EQ(ok.responseType, "json");
    EXPECT_EQ(HeaderOf(ok.headers, "content-type"), "application/json");
    EXPECT_EQ(HeaderOf(ok.headers, "x-custom-thing"), "Value with  inner  blanks");
    // Together with the lookup above this shows that names are stored in lower case and compared
    // exactly: the spelling the server used finds nothing.
    EXPECT_EQ(ok.headers.count("X-Custom-Thing"), 0u);
    EXPECT_EQ(ok.threadName, "Network Manager");

    const Completion notFound = Recorder::Get().waitFor(missing->id);
    EXPECT_EQ(notFound.code, 404);
    EXPECT_EQ(notFound.body, "no such thing");
    EXPECT_EQ(Recorder::Get().completions(doc->id), 1u);
}

TEST_F(NetworkRequestManagerTest, HeaderLinesAreReadWhateverTheirSpacing)
{
    // Covers a value without a blank after the colon, blanks and tabs on both sides, an empty
    // value, and a name repeated in another case. For the repeated name the later value replaces
    // the earlier one, so x-twice ends as "second".
    RawServer raw("HTTP/1.1 200 OK\r\nX-Tight:value\r\nX-Loose: \t spaced \t\r\nX-Empty:\r\n"
                  "X-Twice: first\r\nx-twice: second\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
    const Completion completion = Get(raw.url("/"));
    EXPECT_EQ(completion.code, 200);
    EXPECT_EQ(completion.body, "ok");
    EXPECT_EQ(HeaderOf(completion.headers, "x-tight"), "value");
    EXPECT_EQ(HeaderOf(completion.headers, "x-loose"), "spaced");
    EXPECT_EQ(HeaderOf(completion.headers, "x-empty"), "");
    EXPECT_EQ(HeaderOf(completion.headers, "x-twice"), "second");
}

TEST_F(NetworkRequestManagerTest, VerbsHeadersBodiesAndRangeGoOnTheWire)
{
    server.serve("/echo", Response::Text(200, std::string(500, 'd')));
    const std::string dataFile = m_folder + "/body.txt";
    ASSERT_TRUE(FileUtils::WriteWholeFile(dataFile, "from the file"));

    struct Case {
        const char* verb;
        std::string data;
        std::string dataFile;
        uint64_t offset;
        const char* method; // as the server saw it
        std::string body;
    };
    // A readable data file takes the place of the inline data, so "replaced" does not reach the
    // server. When the file does not exist, the inline data is sent, as with "kept". The last row
    // starts at offset 100 of a 500 byte body and so expects status 206, 400 bytes and "Range:
    // bytes=100-".
    const Case cases[] = {
        {"POST", "a=1&b=2", "", 0, "POST", "a=1&b=2"},
        {"PUT", "put body", "", 0, "PUT", "put body"},
        {"DELETE", "", "", 0, "DELETE", ""},
        {"POST", "replaced", dataFile, 0, "POST", "from the file"},
        {"POST", "kept", m_folder + "/no-such-file", 0, "POST", "kept"},
        {"GET", "", "", 100, "GET", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.verb) + " " + c.data);
        // Empties the server's record, so that the count of one below belongs to this row alone.
        server.clearRequests();
        const NetworkRequestContext::Headers headers {{"X-First", "1"}, {"X-Second", "two"}};
        const Completion completion = Fetch(
            Make(Recorder::NextId(), server.url("/echo"), c.verb, headers, c.data, c.offset, c.dataFile));
        EXPECT_EQ(completion.code, c.offset != 0 ? 206 : 200);
        EXPECT_EQ(completion.body.size(), 500 - c.offset);
        // Fatal on purpose: front() on an empty list would be undefined behaviour.
        ASSERT_EQ(server.requestCount(), 1u);
        const LoopbackHttpServer::Request request = server.requests().front();
        EXPECT_EQ(request.method, c.method);
        EXPECT_EQ(request.body, c.body);
        EXPECT_EQ(request.header("X-First"), "1");
        EXPECT_EQ(request.header("X-Second"), "two");
        EXPECT_EQ(request.header("User-Agent"), "TAVRIN/2.1");
        if (c.offset != 0) {
            EXPECT_EQ(request.header("Range"), "bytes=100-");
            EXPECT_EQ(request.header("X-Zuno-Indeterminate-Ranges"), "1");
        } else {
            EXPECT_FALSE(request.hasHeader("Range"));
        }
    }
}

TEST_F(NetworkRequestManagerTest, RedirectsAreFollowedButNeverLeaveTls)
{
    server.serve("/moved", Response::Redirect(302, "/final"));
    server.serve("/final", Response::Text(200, "arrived"));
    server.serve("/loop", Response::Redirect(302, "/loop"));

    const Completion followed = Get(server.url("/moved"));
    EXPECT_EQ(followed.code, 200);
    EXPECT_EQ(followed.body, "arrived");

    const Completion loop = Get(server.url("/loop"));
    // Libcurl reports CURLE_TOO_MANY_REDIRECTS as 47, so the completion carries -47. The endless
    // loop ends as a failure and not with the last 302.
    EXPECT_EQ(loop.code, -static_cast<int>(CURLE_TOO_MANY_REDIRECTS));

    LoopbackHttpServer secure(true);
    NetworkRequest::SetCertPath(secure.certificatePath());
    secure.serve("/secure", Response::Text(200, "secure"));
    secure.serve("/down", Response::Redirect(302, server.url("/final")));
    // The plain server has already answered requests above. Its record must be empty here for the
    // final count to show that the downgrade did not contact it.
    server.clearRequests();
    // Fetching a page over TLS first proves that the certificate is accepted. The failure that
    // follows can then be put down to the redirect.
    EXPECT_EQ(Get(secure.urlLocalhost("/secure")).body, "secure");
    const Completion downgraded = Get(secure.urlLocalhost("/down"));
    EXPECT_LT(downgraded.code, 0);
    EXPECT_FALSE(downgraded.errorText.empty());
    EXPECT_EQ(server.requestCount(), 0u);
    // The certificate path is static and SetUp does not touch it, so this test must not leave its
    // own path behind for later ones.
    NetworkRequest::SetCertPath("");
}

TEST_F(NetworkRequestManagerTest, FollowedRedirectsStayOnHttpAndHttps)
{
    LoopbackHttpServer listener; // what an ftp:// target would reach
    // The ftp address points at a port that really listens. An attempt to follow it would show up
    // in connectionCount(), whereas an unused port would fail either way and prove less.
    const std::string ftp = "ftp://127.0.0.1:" + std::to_string(listener.port()) + "/";
    server.serve("/to-ftp", Response::Redirect(302, ftp));
    server.serve("/to-file", Response::Redirect(302, "file:///etc/hostname"));
    for (const char* path : {"/to-ftp", "/to-file"}) {
        SCOPED_TRACE(path);
        const Completion completion = Get(server.url(path));
        EXPECT_EQ(completion.code, -static_cast<int>(CURLE_UNSUPPORTED_PROTOCOL));
        EXPECT_TRUE(completion.body.empty());
    }
    // The same limit holds for an address given directly, not just for the target of a redirect.
    EXPECT_EQ(Get(ftp).code, -static_cast<int>(CURLE_UNSUPPORTED_PROTOCOL));
    EXPECT_EQ(listener.connectionCount(), 0u);
}

TEST_F(NetworkRequestManagerTest, DownloadGoesThroughATemporaryFileIntoPlace)
{
    const uint64_t size = 100000;
    Response body = Response::Pattern(size);
    // The server pauses after 40000 of 100000 bytes, which gives the test a steady moment to look
    // at the files while the download is unfinished.
    body.stallAfter = 40000;
    server.serve("/file", body);

    const int id = Recorder::NextId();
    const std::string path = m_folder + "/new/folders/file.bin";
    // The temporary name is the target plus a suffix with the request id, for example
    // file.bin-downloading-7. Two requests with different ids for one target therefore write to
    // different files.
    const std::string temporary = path + "-downloading-" + std::to_string(id);
    auto context = Make(id, server.url("/file"));
    ASSERT_TRUE(context->setOutputFile(path));
    NetworkRequestManager::Get().request(context);

    ASSERT_TRUE(server.waitForStall());
    EXPECT_TRUE(FileUtils::Exists(temporary));
    // The target name must not appear before the content is complete, so whoever finds it finds a
    // whole file.
    EXPECT_FALSE(FileUtils::Exists(path));
    server.openGate();

    const Completion completion = Recorder::Get().waitFor(id);
    EXPECT_EQ(completion.code, 200);
    EXPECT_EQ(completion.bytesReceived, size);
    EXPECT_TRUE(completion.body.empty());
    // Compared inside EXPECT_TRUE so that a mismatch does not print 100000 bytes twice, as
    // EXPECT_EQ would.
    EXPECT_TRUE(ReadFile(path) == LoopbackHttpServer::Pattern(0, size));
    EXPECT_FALSE(FileUtils::Exists(temporary));
}

// Covers three ways to end without a file: an HTTP error, a cancellation in mid-transfer, and a
// context destroyed before it was queued. The folder is listed right after the completions arrive,
// so clean-up has to be finished before a completion is reported.
TEST_F(NetworkRequestManagerTest, FailedAndCancelledDownloadsLeaveNoFile)
{
    server.serve("/error", Response::Text(500, "server trouble"));
    Response stalled = Response::Pattern(100000);
    stalled.stallAfter = 1000;
    server.serve("/stalled", stalled);

    const int failedId = Recorder::NextId();
    auto failed = Make(failedId, server.url("/error"));
    ASSERT_TRUE(failed->setOutputFile(m_folder + "/error.bin"));
    const Completion error = Fetch(failed);
    EXPECT_EQ(error.code, 500);
    // The error text of the server does not count as downloaded bytes, and neither do the bytes
    // that arrived before the cancellation below.
    EXPECT_EQ(error.bytesReceived, 0u);

    const int cancelledId = Recorder::NextId();
    auto cancelled = Make(cancelledId, server.url("/stalled"));
    ASSERT_TRUE(cancelled->setOutputFile(m_folder + "/cancelled.bin"));
    NetworkRequestManager::Get().request(cancelled);
    ASSERT_TRUE(server.waitForStall());
    NetworkRequestManager::Get().cancel(cancelledId);
    const Completion cancel = Recorder::Get().waitFor(cancelledId);
    EXPECT_EQ(cancel.code, NetworkRequestContext::kCancelled);
    EXPECT_EQ(cancel.bytesReceived, 0u);
    server.openGate();

    // A request dropped without ever being queued.
    ASSERT_TRUE(Make(Recorder::NextId(), server.url("/error"))->setOutputFile(m_folder + "/dropped.bin"));

    // Nothing is left in the folder: neither targets nor temporary files.
    EXPECT_TRUE(FileUtils::ListDirectory(m_folder).empty());
}

// Storage can fail before the transfer, at the final move, or because the folder is removed
// meanwhile. In these cases the server answers normally, yet the completion must carry
// kWriteFailure and zero bytes, since a status of 200 would promise a file that is not there.
TEST_F(NetworkRequestManagerTest, DownloadThatCannotBeStoredReportsWriteFailure)
{
    server.serve("/file", Response::Pattern(5000));
    ASSERT_TRUE(FileUtils::WriteWholeFile(m_folder + "/plain", "a file, not a folder"));
    ASSERT_TRUE(FileUtils::MakeDirectory(m_folder + "/taken"));

    // The folder cannot be made: the request runs but stores nothing.
    auto noFolder = Make(Recorder::NextId(), server.url("/file"));
    // "plain" is a regular file, so no folder can be created beneath it. The call says so by
    // returning false, but the context stays usable.
    EXPECT_FALSE(noFolder->setOutputFile(m_folder + "/plain/sub/file.bin"));
    const Completion unstored = Fetch(noFolder);
    EXPECT_EQ(unstored.code, NetworkRequestContext::kWriteFailure);
    EXPECT_EQ(unstored.bytesReceived, 0u);

    // A folder stands where the file should go: the final move fails.
    const int id = Recorder::NextId();
    auto blocked = Make(id, server.url("/file"));
    // Succeeds although the target is a folder, because the temporary file gets a name of its own
    // next to it. The conflict shows only when that file is to be moved into place.
    ASSERT_TRUE(blocked->setOutputFile(m_folder + "/taken"));
    const Completion unmoved = Fetch(blocked);
    EXPECT_EQ(unmoved.code, NetworkRequestContext::kWriteFailure);
    EXPECT_EQ(unmoved.bytesReceived, 0u);
    EXPECT_FALSE(FileUtils::Exists(m_folder + "/taken-downloading-" + std::to_string(id)));
    EXPECT_FALSE(FileUtils::Exists(m_folder + "/plain/sub"));

    // The folder disappears while the download runs.
    Response stalled = Response::Pattern(50000);
    stalled.stallAfter = 1000;
    server.serve("/stalled", stalled);
    auto vanishing = Make(Recorder::NextId(), server.url("/stalled"));
    ASSERT_TRUE(vanishing->setOutputFile(m_folder + "/gone/file.bin"));
    NetworkRequestManager::Get().request(vanishing);
    ASSERT_TRUE(server.waitForStall());
    // Linux allows open files to be removed, so writing can go on without an error and the loss
    // may show only at the end. The manager must not create the folder again either, which the
    // last check covers.
    std::filesystem::remove_all(m_folder + "/gone");
    server.openGate();
    const Completion lost = Recorder::Get().waitFor(vanishing->id);
    EXPECT_EQ(lost.code, NetworkRequestContext::kWriteFailure);
    EXPECT_EQ(lost.bytesReceived, 0u);
    EXPECT_FALSE(FileUtils::Exists(m_folder + "/gone"));
}

// Tests the parser alone on text buffers, without the fixture, a server or the manager.
TEST(NetworkRequestContextEvents, MessagesAreTakenByTheStreamRules)
{
    struct Case {
        const char* text;
        std::vector<Event> events;
        const char* rest;
    };
    // Each row gives the buffer, the messages expected from it and the text that must stay behind.
    // A comment line at the start of a message yields a "ping" as soon as its line ends, but one
    // between fields is ignored. One blank after the colon is dropped, so two blanks leave one.
    // Lines of data are joined by a line break, the last event name wins, and a message with just
    // an event name is still delivered. An unfinished message stays in the buffer unchanged.
    const Case cases[] = {
        {"event: a\ndata: 1\n\ndata: 2\n\n", {{"a", "1"}, {"", "2"}}, ""},
        {": keep-alive\ndata: x\n\n", {{"ping", ""}, {"", "x"}}, ""},
        {":\n", {{"ping", ""}}, ""},
        {":", {}, ":"},
        {"data:x\n\n", {{"", "x"}}, ""},
        {"data:  two blanks\n\n", {{"", " two blanks"}}, ""},
        {"data\ndata:\n\n", {{"", ""}}, ""},
        {"data: line one\ndata: line two\n\n", {{"", "line one\nline two"}}, ""},
        {"id: 7\nretry: 10\nno colon\n: inner comment\ndata: y\n\n", {{"", "y"}}, ""},
        {"data: a: b\n\n", {{"", "a: b"}}, ""},
        {"event: first\nevent: second\n\n", {{"second", ""}}, ""},
        {"data: whole\n\ndata: part", {{"", "whole"}}, "data: part"},
        {"data: no end yet\n", {}, "data: no end yet\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string buffer = c.text;
        std::vector<Event> events;
        Event event;
        // TakeMessage removes one message from the front of the buffer and returns false when no
        // whole one is left. The same event object is passed in again each time, so the first row
        // also shows that the name "a" is not carried over to the second message.
        while (EventStreamParser::TakeMessage(buffer, event.event, event.data))
            events.push_back(event);
        EXPECT_EQ(events, c.events);
        EXPECT_EQ(buffer, c.rest);
    }
}

TEST_F(NetworkRequestManagerTest, EventStreamSplitAnywhereGivesTheSameMessages)
{
    // Mixes the three permitted line endings, CR LF, LF and CR alone, so that the split positions
    // below meet each of them.
    const std::string stream = ": hello\r\nevent: update\r\ndata: {\"a\":1}\r\ndata: more\r\n\r\n"
                               "data: last\n\nevent: lone\rdata: cr\r\r";
    const std::vector<Event> expected
        = {{"ping", ""}, {"update", "{\"a\":1}\nmore"}, {"", "last"}, {"lone", "cr"}};
    // Each request holds the body at one offset, so the client surely receives
    // the stream in two pieces split there: inside a field, between CR and LF,
    // between the two line breaks that end a message.
    const size_t splits[] = {3, 8, 15, 23, 29, 50, 51, 64, 86};
    // The stream is 87 bytes long. Splitting at 8 cuts the first line between its CR and LF, 51
    // falls between the two line breaks after "more", and 86 leaves just the final CR for the
    // second piece. A parser that took CR and a late LF for two line breaks would end messages too
    // early.
    for (size_t split : splits) {
        SCOPED_TRACE(split);
        Response response = Response::Text(200, stream, "text/event-stream");
        response.stallAfter = split;
        server.serve("/events", response);
        const int id = Recorder::NextId();
        auto context = Make(id, server.url("/events"));
        context->setEventSourceCallbacks(true);
        NetworkRequestManager::Get().request(context);
        ASSERT_TRUE(server.waitForStall());
        server.openGate();
        const Completion completion = Recorder::Get().waitFor(id);
        // The gate was opened to let the rest through. It is closed again after the completion, so
        // that the next round stalls at its own split.
        server.closeGate();
        EXPECT_EQ(completion.code, 200);
        EXPECT_TRUE(completion.body.empty());
        // Read right after the completion, so the events of a stream must have been delivered
        // before its completion is.
        EXPECT_EQ(Recorder::Get().events(id), expected);
    }
}

TEST_F(NetworkRequestManagerTest, ErrorAnswerOfAnEventStreamReachesTheCompletionWhole)
{
    // The answer contains a blank line, which would end a message if the text went through the
    // event parser. It has to arrive in the body byte for byte, with no events, so that the host
    // can read the error.
    const std::string answer = "{\"error\":\"denied\"}\r\n\r\nsecond paragraph";
    server.serve("/events", Response::Text(401, answer, "application/json"));
    const int id = Recorder::NextId();
    auto context = Make(id, server.url("/events"));
    context->setEventSourceCallbacks(true);
    const Completion completion = Fetch(context);
    EXPECT_EQ(completion.code, 401);
    EXPECT_EQ(completion.body, answer);
    EXPECT_TRUE(Recorder::Get().events(id).empty());
}

TEST_F(NetworkRequestManagerTest, QuietTransfersTimeOutExceptEventStreams)
{
    NetworkRequest::Timings timings = NetworkRequest::GetTimings();
    // Shortened to one second to keep the test quick. It is set before the requests are made.
    timings.lowSpeedTimeSeconds = 1;
    NetworkRequest::SetTimings(timings);
    Response stalled = Response::Pattern(100000);
    stalled.stallAfter = 100;
    server.serve("/stalled", stalled);
    Response events = Response::Text(200, "data: before\n\ndata: after\n\n", "text/event-stream");
    // "data: before" and its two line breaks are 14 bytes, so the first message is complete when
    // the server pauses and the second has not begun.
    events.stallAfter = 14;
    server.serve("/events", events);

    const int eventsId = Recorder::NextId();
    auto stream = Make(eventsId, server.url("/events"));
    stream->setEventSourceCallbacks(true);
    NetworkRequestManager::Get().request(stream);
    // Waiting for the first event makes sure that the stream has started and gone quiet before the
    // plain transfer begins its own wait.
    ASSERT_TRUE(Recorder::Get().waitForEvents(eventsId, 1));

    const Completion timedOut = Get(server.url("/stalled"));
    EXPECT_EQ(timedOut.code, -static_cast<int>(CURLE_OPERATION_TIMEDOUT));
    // The stream has been quiet at least as long as the plain transfer was
    // allowed to be, and longer still: it must be running.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_EQ(Recorder::Get().completions(eventsId), 0u);
    server.openGate();
    const Completion completion = Recorder::Get().waitFor(eventsId);
    EXPECT_EQ(completion.code, 200);
    EXPECT_EQ(Recorder::Get().events(eventsId), (std::vector<Event> {{"", "before"}, {"", "after"}}));
}

TEST_F(NetworkRequestManagerTest, TransferFailuresCompleteWithNegatedLibcurlCodes)
{
    struct Case {
        std::string verb;
        std::string url;
        int code;
    };
    // A refused connection gives -7, an empty address -3 and a scheme that is not allowed -1.
    // These requests get no HTTP answer, but they must still complete, with an error text.
    const Case cases[] = {
        {"GET", "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/",
            -static_cast<int>(CURLE_COULDNT_CONNECT)},
        {"", "", -static_cast<int>(CURLE_URL_MALFORMAT)},
        {"GET", "file:///etc/hostname", -static_cast<int>(CURLE_UNSUPPORTED_PROTOCOL)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        const Completion completion = Fetch(Make(Recorder::NextId(), c.url, c.verb));
        EXPECT_EQ(completion.code, c.code);
        EXPECT_FALSE(completion.errorText.empty());
        EXPECT_TRUE(completion.body.empty());
    }
}

TEST_F(NetworkRequestManagerTest, NothingAServerSendsBreaksTheManager)
{
    Response dropped = Response::Pattern(50000);
    dropped.dropAfter = 1000;
    server.serve("/dropped", dropped);
    // A size far beyond memory, then a few bytes and the end of the connection.
    Response liar = Response::Text(200, "tiny");
    // Keeps the server from adding the true length, so the invented header is the one the client
    // sees. The body is 4 bytes against a claimed 1000000000000. Memory reserved on the strength
    // of that header alone could not be had.
    liar.sendContentLength = false;
    liar.closeConnection = true;
    liar.headers.emplace_back("Content-Length", "1000000000000");
    server.serve("/liar", liar);
    // Event text that never ends a message.
    server.handle("/endless", [](const LoopbackHttpServer::Request&) {
        Response response;
        // The counter is shared because the producer outlives this handler call. Each request gets
        // a new one and so starts from zero.
        auto sent = std::make_shared<int>(0);
        response.producer = [sent](std::string& chunk) {
            // Calls 1 to 40 deliver one MiB each and call 41 ends the body, 40 MiB in total. There
            // is no line break in it, so no message can ever be completed.
            if (++*sent > 40)
                return false;
            chunk.assign(1 << 20, 'x');
            return true;
        };
        response.chunkSize = 1 << 20;
        return response;
    });
    server.serve("/fine", Response::Text(200, "still here"));
    RawServer garbage("this is not HTTP at all\r\n\r\n");

    EXPECT_EQ(Get(server.url("/dropped")).code, -static_cast<int>(CURLE_PARTIAL_FILE));
    EXPECT_LT(Get(server.url("/liar")).code, 0);
    EXPECT_LT(Get(garbage.url("/")).code, 0);
    auto endless = Make(Recorder::NextId(), server.url("/endless"));
    endless->setEventSourceCallbacks(true);
    // Libcurl returns CURLE_WRITE_ERROR when the receiving callback refuses data. The manager is
    // thus expected to stop the transfer at some limit of its own and not to buffer the whole
    // text.
    EXPECT_EQ(Fetch(endless).code, -static_cast<int>(CURLE_WRITE_ERROR));
    EXPECT_TRUE(Recorder::Get().events(endless->id).empty());

    // An ordinary request at the end shows that the manager thread survived the failures before
    // it.
    const Completion after = Get(server.url("/fine"));
    EXPECT_EQ(after.code, 200);
    EXPECT_EQ(after.body, "still here");
}

TEST_F(NetworkRequestManagerTest, CancelReportsARunningRequestOnce)
{
    Response stalled = Response::Pattern(100000);
    stalled.stallAfter = 1000;
    server.serve("/stalled", stalled);
    server.serve("/quick", Response::Text(200, "quick"));

    const int running = Recorder::NextId();
    NetworkRequestManager::Get().request(Make(running, server.url("/stalled")));
    ASSERT_TRUE(server.waitForStall());
    NetworkRequestManager::Get().cancel(running);
    // The second cancel may reach the manager before or after the first has taken effect. In both
    // cases it must not produce another completion.
    NetworkRequestManager::Get().cancel(running);
    const Completion cancelled = Recorder::Get().waitFor(running);
    EXPECT_EQ(cancelled.code, NetworkRequestContext::kCancelled);
    EXPECT_TRUE(cancelled.body.empty());
    server.openGate();

    const int finished = Recorder::NextId();
    EXPECT_EQ(Fetch(Make(finished, server.url("/quick"))).code, 200);
    // This request has already completed, so the cancel has nothing to act on and must leave its
    // single completion as it is.
    NetworkRequestManager::Get().cancel(finished);
    NetworkRequestManager::Get().cancel(12345678); // never known
    // A later request is served after the cancellations have been handled.
    EXPECT_EQ(Get(server.url("/quick")).code, 200);
    EXPECT_EQ(Recorder::Get().completions(running), 1u);
    EXPECT_EQ(Recorder::Get().completions(finished), 1u);
}

// Completions are told apart by order here, since the three requests share one id: first the quick
// answer, then the two cancelled transfers. waitFor() would return the first of them each time,
// hence waitForAll().
TEST_F(NetworkRequestManagerTest, AReusedIdRunsBothRequestsAndCancelsThemTogether)
{
    Response stalled = Response::Pattern(100000);
    stalled.stallAfter = 1000;
    server.serve("/stalled", stalled);
    server.serve("/quick", Response::Text(200, "quick"));

    const int id = Recorder::NextId();
    NetworkRequestManager::Get().request(Make(id, server.url("/stalled")));
    ASSERT_TRUE(server.waitForStall());
    // The second request with that id finishes while the first still runs.
    NetworkRequestManager::Get().request(Make(id, server.url("/quick")));
    const std::vector<Completion> first = Recorder::Get().waitForAll(id, 1);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].code, 200);
    EXPECT_EQ(first[0].body, "quick");

    NetworkRequestManager::Get().request(Make(id, server.url("/stalled")));
    // Counts the requests seen by the server: stalled, quick and stalled again. Without this wait,
    // the cancel could come before the third request had been sent.
    ASSERT_TRUE(server.waitForRequests(3));
    NetworkRequestManager::Get().cancel(id);
    const std::vector<Completion> all = Recorder::Get().waitForAll(id, 3);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[1].code, NetworkRequestContext::kCancelled);
    EXPECT_EQ(all[2].code, NetworkRequestContext::kCancelled);
    server.openGate();
}

TEST_F(NetworkRequestManagerTest, CancelOfAQueuedRequestNeverSendsIt)
{
    server.serve("/quick", Response::Text(200, "quick"));
    server.serve("/queued", Response::Text(200, "queued"));

    // Hold the manager thread in a completion, so the next request stays queued.
    const int holderId = Recorder::NextId();
    Latch entered;
    Latch release;
    Recorder::Get().setCompletionHook([&](const Completion& completion) {
        // Other requests pass straight through; just the holder's completion blocks the manager
        // thread.
        if (completion.id != holderId)
            return;
        entered.open();
        release.wait();
    });
    NetworkRequestManager::Get().request(Make(holderId, server.url("/quick")));
    // From here on the manager thread is known to sit in the hook, so the request and its cancel
    // are both waiting when it returns.
    ASSERT_TRUE(entered.wait());
    const int queued = Recorder::NextId();
    NetworkRequestManager::Get().request(Make(queued, server.url("/queued")));
    NetworkRequestManager::Get().cancel(queued);
    // Must come before the wait below, which needs the manager thread to move again.
    release.open();

    EXPECT_EQ(Recorder::Get().waitFor(queued).code, NetworkRequestContext::kCancelled);
    // A further request gives a wrongly sent or twice completed one time to show up before the
    // counts are checked.
    EXPECT_EQ(Get(server.url("/quick")).code, 200);
    EXPECT_EQ(Recorder::Get().completions(queued), 1u);
    for (const auto& request : server.requests())
        EXPECT_NE(request.path, "/queued");
}

// Sets up both kinds of request at once: one that is running and stalled, and one that is queued
// behind a held manager thread. initialize() has to treat them differently, completing the queued
// one directly and leaving the running one to the manager thread.
TEST_F(NetworkRequestManagerTest, InitializeCompletesQueuedAtOnceAndCancelsRunning)
{
    Response stalled = Response::Pattern(100000);
    stalled.stallAfter = 1000;
    server.serve("/stalled", stalled);
    server.serve("/quick", Response::Text(200, "quick"));

    const int running = Recorder::NextId();
    NetworkRequestManager::Get().request(Make(running, server.url("/stalled")));
    ASSERT_TRUE(server.waitForStall());

    const int holderId = Recorder::NextId();
    Latch entered;
    Latch release;
    Recorder::Get().setCompletionHook([&](const Completion& completion) {
        // This check also protects the test thread: the queued request completes on it, inside
        // initialize(), and would block here if the hook did not compare ids.
        if (completion.id != holderId)
            return;
        entered.open();
        release.wait();
    });
    NetworkRequestManager::Get().request(Make(holderId, server.url("/quick")));
    ASSERT_TRUE(entered.wait());

    const int queued = Recorder::NextId();
    auto download = Make(queued, server.url("/quick"));
    ASSERT_TRUE(download->setOutputFile(m_folder + "/queued.bin"));
    NetworkRequestManager::Get().request(download);
    NetworkRequestManager::Get().initialize();
    // The queued one is done before initialize() returns, on this thread.
    ASSERT_EQ(Recorder::Get().completions(queued), 1u);
    const Completion never = Recorder::Get().waitFor(queued);
    // Code 0 marks a request that was not started, as opposed to kCancelled for the running one. A
    // timed-out waitFor() would return 0 as well, which is why the count is asserted first.
    EXPECT_EQ(never.code, 0);
    EXPECT_EQ(never.thread, std::this_thread::get_id());
    // The queued download had an output file set, so its temporary file must be gone too by the
    // time initialize() returns.
    EXPECT_TRUE(FileUtils::ListDirectory(m_folder).empty());
    release.open();

    // Can be awaited only after the release, because the cancellation is reported by the manager
    // thread.
    const Completion cancelled = Recorder::Get().waitFor(running);
    EXPECT_EQ(cancelled.code, NetworkRequestContext::kCancelled);
    EXPECT_EQ(cancelled.threadName, "Network Manager");
    server.openGate();
    // Requests made afterwards run normally.
    EXPECT_EQ(Get(server.url("/quick")).code, 200);
    EXPECT_EQ(Recorder::Get().completions(queued), 1u);
}

TEST_F(NetworkRequestManagerTest, ProgressIsReportedAtMostEveryQuarterSecond)
{
    const uint64_t size = 200000;
    Response slow = Response::Pattern(size);
    slow.chunkSize = 1000;
    // 200000 bytes in pieces of 1000 make 200 pieces, far more than the few reports allowed, so a
    // report per piece would fail the test.
    slow.throttleBytesPerSecond = 400000; // 200 pieces over half a second or more
    server.serve("/slow", slow);
    server.serve("/quick", Response::Text(200, "quick"));

    const int id = Recorder::NextId();
    auto context = Make(id, server.url("/slow"));
    context->setProgressCallbacks(true);
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(Fetch(context).code, 200);
    const auto elapsed
        = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);

    const std::vector<Progress> reports = Recorder::Get().progress(id);
    ASSERT_GE(reports.size(), 2u); // the first piece and one at least 250 ms later
    // The limit follows the measured time, so a slow machine does not break it: 500 ms allow 2 + 2
    // = 4 reports. The clock starts before the request is made and stops after it completes, so it
    // covers the whole transfer.
    EXPECT_LE(reports.size(), static_cast<size_t>(2 + elapsed.count() / 250));
    // The first report comes before any body bytes are counted, yet the full size is already
    // known.
    EXPECT_EQ(reports.front().received, 0u);
    for (size_t i = 0; i < reports.size(); ++i) {
        EXPECT_EQ(reports[i].expected, size);
        if (i > 0) {
            // Strictly greater: a report without new bytes would be a repetition.
            EXPECT_GT(reports[i].received, reports[i - 1].received);
        }
    }
    const int silent = Recorder::NextId();
    EXPECT_EQ(Fetch(Make(silent, server.url("/quick"))).code, 200);
    // Progress has to be switched on per context; a request that did not ask for it gets no
    // report.
    EXPECT_TRUE(Recorder::Get().progress(silent).empty());
}

namespace {
// Lets the logger add lines from one thread while the test counts them on another.
std::mutex g_logMutex;
std::vector<std::string> g_logLines;
void CaptureLog(LogLevel, const std::string& line)
{
    std::lock_guard<std::mutex> lock(g_logMutex);
    g_logLines.push_back(line);
}
// Counts lines, not occurrences: a line that contains the text twice counts once.
size_t CountLines(const std::string& needle)
{
    std::lock_guard<std::mutex> lock(g_logMutex);
    return static_cast<size_t>(std::count_if(g_logLines.begin(), g_logLines.end(),
        [&](const std::string& line) { return line.find(needle) != std::string::npos; }));
}
} // namespace

TEST_F(NetworkRequestManagerTest, TimelinePollsAreNotLogged)
{
    server.serve("/player/timeline/poll", Response::Text(200, "poll"));
    server.serve("/library", Response::Text(200, "library"));
    Logger::Get().setCallback(&CaptureLog);
    const int poll = Recorder::NextId();
    const int library = Recorder::NextId();
    // The query is part of the address, so the poll must be recognised with something following
    // its path.
    EXPECT_EQ(Fetch(Make(poll, server.url("/player/timeline/poll?wait=1"))).code, 200);
    EXPECT_EQ(Fetch(Make(library, server.url("/library"))).code, 200);
    Logger::Get().setCallback(nullptr);

    // The colon ends the id, so a search for request 5 does not also match request 51.
    EXPECT_EQ(CountLines("request " + std::to_string(poll) + ":"), 0u);
    EXPECT_EQ(CountLines("Networking: Create request " + std::to_string(library) + ": (GET "), 1u);
    // Checked right after the completion was received, so the manager has to write this line
    // before it calls the host back.
    EXPECT_EQ(CountLines("Networking: Completed request " + std::to_string(library) + ": (GET "), 1u);
    // The 7 bytes are the body "library". The poll's body has 4, so its line could not be mistaken
    // for this one.
    EXPECT_EQ(CountLines("with code 200 (have 7 bytes) in "), 1u);
}

TEST_F(NetworkRequestManagerTest, ManyHostThreadsAndCallbacksThatFetchAgain)
{
    server.serve("/item", Response::Pattern(20000));
    constexpr int kThreads = 4;
    constexpr int kPerThread = 5;
    const int firstId = Recorder::NextId();
    // Reserves a block of consecutive ids: 4 threads with 5 requests each make 20, and their
    // follow-ups another 20. The first id is already taken, so 39 more are drawn.
    for (int i = 1; i < kThreads * kPerThread * 2; ++i)
        Recorder::NextId();
    const int followUpBase = firstId + kThreads * kPerThread;
    const std::string url = server.url("/item");
    // Each completion of the first round starts its follow-up from inside the callback.
    Recorder::Get().setCompletionHook([=](const Completion& completion) {
        // Ids below the base belong to the first round and start one follow-up 20 higher; the
        // follow-ups start nothing, which ends the chain. With firstId 100, request 107 leads to
        // 127. The manager must not hold a lock that request() needs while it calls back, or this
        // would deadlock.
        if (completion.id < followUpBase)
            NetworkRequestManager::Get().request(Make(completion.id + kThreads * kPerThread, url));
    });
    std::vector<std::thread> hosts;
    for (int t = 0; t < kThreads; ++t) {
        // Thread t uses the ids from firstId + 5t on, so the ranges do not overlap and the threads
        // need no coordination.
        hosts.emplace_back([=] {
            for (int i = 0; i < kPerThread; ++i)
                NetworkRequestManager::Get().request(Make(firstId + t * kPerThread + i, url));
        });
    }
    for (auto& host : hosts)
        host.join();
    // Covers both rounds. Waiting for the follow-ups also ensures that the hook has done its work
    // before it is removed.
    for (int id = firstId; id < firstId + 2 * kThreads * kPerThread; ++id) {
        const Completion completion = Recorder::Get().waitFor(id);
        EXPECT_EQ(completion.code, 200);
        EXPECT_TRUE(completion.body == LoopbackHttpServer::Pattern(0, 20000));
    }
    Recorder::Get().setCompletionHook(nullptr);
    // Counted after both rounds are complete, to show that concurrent submission neither lost nor
    // repeated a completion.
    for (int id = firstId; id < firstId + 2 * kThreads * kPerThread; ++id)
        EXPECT_EQ(Recorder::Get().completions(id), 1u);
}
