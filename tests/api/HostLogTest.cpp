// The host's log callback through dlopen: it may call any export and take
// locks of its own, and its lines keep their order and text. The engine logs
// while it holds locks of its own (the player's one-time creation, a stream's
// mutex during part selection, the streams lock while it queues); a callback
// run right there would deadlock a host that calls back in.
//
// Each case needs a process whose player is not made yet (CTest runs every
// case in a process of its own). A case that hangs fails after a bound
// instead of holding up the suite; its thread is left behind, the process ends
// with the test binary.
#include "tests/api/HostTestSupport.h"
#include "tests/support/LoopbackHttpServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Runs body on a thread of its own; false when it has not finished within
// seconds (a deadlock), so the test fails instead of hanging.
bool FinishesWithin(int seconds, std::function<void()> body)
{
    auto task = std::make_shared<std::packaged_task<void()>>(std::move(body));
    std::future<void> done = task->get_future();
    std::thread([task] { (*task)(); }).detach();
    return done.wait_for(std::chrono::seconds(seconds)) == std::future_status::ready;
}

// A hung engine would also hang the process's exit (its threads hold the
// engine's locks): the case reports and ends the process at once.
void FailAndExit(const char* what)
{
    ADD_FAILURE() << what;
    std::fflush(stdout);
    std::_Exit(1);
}

// A loopback server with one short FLAC file at /media/a.flac.
class MediaServer {
public:
    MediaServer()
    {
        LoopbackHttpServer::Response response;
        response.body = ReadAll(FlacFile(1.0));
        response.headers = {{"Content-Type", "audio/flac"}};
        server.serve("/media/a.flac", response);
    }
    // An item read from the full URL, one from a server path on a connection,
    // and one of every default.
    std::vector<std::string> items() const
    {
        const std::string part
            = "\"container\":\"flac\",\"codec\":\"flac\",\"sampleRate\":44100,\"channels\":2}]";
        return {
            "{\"identifier\":\"url\",\"connections\":[{\"uri\":\"" + server.url()
                + "\"}],\"parts\":[{\"endpoint\":\"" + server.url("/media/a.flac") + "\"," + part + "}",
            "{\"identifier\":\"path\",\"source\":\"server://abc/"
            "x\",\"ratingKey\":\"7\",\"connections\":[{\"uri\":\""
                + server.url() + "\",\"local\":true}],\"parts\":[{\"endpoint\":\"/media/a.flac\"," + part
                + "}",
            "{}",
        };
    }
    LoopbackHttpServer server;
};

// The callback of the first case: every line it is handed, it asks for the
// state and the cache's hard-link answer (a bounded number of times: the
// exports log too, and a line that makes a line would never end).
std::atomic<int> g_reentries {0};
std::atomic<int> g_lines {0};

void CallBackIn(int, const char*, void*)
{
    ++g_lines;
    if (g_reentries.fetch_add(1) < 400) {
        HostLibrary& T = HostLibrary::Get();
        T.free(T.get_state());
        T.offline_filesystem_supports_hardlinks();
        T.free(T.get_queue());
    }
}

TEST(HostLog, ACallbackMayCallExportsDuringInitAndEnqueues)
{
    HostLibrary& T = HostLibrary::Get();
    // Left alive when the engine hangs: its threads would wait for it.
    auto& media = *new MediaServer;
    T.set_logger_callback(CallBackIn, nullptr);
    if (!FinishesWithin(60, [&] {
            T.init();
            for (const std::string& item : media.items()) {
                T.enqueue(item.c_str());
            }
            T.free(T.get_state());
            T.stop();
        })) {
        FailAndExit("an export called from the log callback deadlocked the engine");
    }
    EXPECT_GT(g_lines.load(), 0);
    T.set_logger_callback(nullptr, nullptr);
    delete &media;
}

// An ordinary host: its log sink takes the UI lock, and its UI thread calls
// the engine with that lock held.
std::mutex g_uiLock;
std::atomic<int> g_uiLines {0};

void UiSink(int, const char*, void*)
{
    std::lock_guard<std::mutex> lock(g_uiLock);
    ++g_uiLines;
}

TEST(HostLog, ASinkMayTakeALockThatAThreadCallingTheEngineHolds)
{
    HostLibrary& T = HostLibrary::Get();
    auto& media = *new MediaServer; // left alive when the engine hangs
    T.set_logger_callback(UiSink, nullptr);
    std::atomic<bool> stop {false};
    std::atomic<int> uiCalls {0};
    std::thread ui([&] {
        while (!stop) {
            std::lock_guard<std::mutex> lock(g_uiLock);
            T.free(T.get_state());
            ++uiCalls;
        }
    });
    const bool finished = FinishesWithin(60, [&] {
        // The UI thread's first call makes the player, with the lock held.
        while (uiCalls == 0) {
            std::this_thread::yield();
        }
        T.init();
        for (int round = 0; round < 5; ++round) {
            for (const std::string& item : media.items()) {
                T.enqueue(item.c_str());
            }
            T.stop();
        }
    });
    stop = true;
    if (!finished) {
        FailAndExit("the engine waited on the host's lock while it held its own");
    }
    ui.join();
    T.set_logger_callback(nullptr, nullptr);
    EXPECT_GT(g_uiLines.load(), 0);
    delete &media;
}

// Lines from several threads: each thread's lines arrive in its order, with
// their text and level, and every one of them before tavrin_destroy returns.
struct Heard {
    std::mutex mutex;
    std::vector<std::pair<int, std::string>> lines; // guarded by mutex
};
Heard& g_heard = *new Heard;

// A host whose sink takes its time (it writes to a slow terminal, say).
void Record(int level, const char* message, void*)
{
    std::this_thread::sleep_for(std::chrono::microseconds(100));
    std::lock_guard<std::mutex> lock(g_heard.mutex);
    g_heard.lines.emplace_back(level, message);
}

TEST(HostLog, LinesKeepTheirOrderAndTextAndAllArriveBeforeDestroyReturns)
{
    HostLibrary& T = HostLibrary::Get();
    T.init();
    T.set_logger_callback(Record, nullptr);
    constexpr int kThreads = 4;
    constexpr int kLines = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&T, t] {
            for (int i = 0; i < kLines; ++i) {
                const std::string text
                    = "line " + std::to_string(t) + " " + std::to_string(i) + " \xC3\xA9\t\"x\"";
                T.send_log(i % 4, text.c_str());
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    T.destroy();

    std::vector<std::pair<int, std::string>> lines;
    {
        std::lock_guard<std::mutex> lock(g_heard.mutex);
        lines = g_heard.lines;
    }
    std::map<int, int> next;
    for (const auto& [level, text] : lines) {
        int t = 0;
        int i = 0;
        if (std::sscanf(text.c_str(), "line %d %d", &t, &i) != 2) {
            continue; // the engine's own lines
        }
        ASSERT_EQ(i, next[t]) << "thread " << t << " out of order";
        EXPECT_EQ(level, i % 4);
        EXPECT_EQ(text, "line " + std::to_string(t) + " " + std::to_string(i) + " \xC3\xA9\t\"x\"");
        ++next[t];
    }
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(next[t], kLines) << "thread " << t;
    }
}

void ToStderr(int, const char* message, void*)
{
    std::fprintf(stderr, "%s\n", message);
}

// Lines still queued when the host exits reach its callback first.
TEST(HostLogDeathTest, LinesQueuedAtExitAreDelivered)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            HostLibrary& T = HostLibrary::Get();
            T.set_logger_callback(ToStderr, nullptr);
            for (int i = 0; i < 20000; ++i) {
                T.send_log(2, i + 1 < 20000 ? "filler" : "the last line before exit");
            }
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "the last line before exit");
}

} // namespace
