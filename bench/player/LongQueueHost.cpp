// A host that plays a long queue of network items one after the other through
// the exported functions only, and reports its resident memory after the
// first ten items and after all of them:
//
//   bench_long_queue [ITEMS]
//
// Each item is a FLAC of its own from the loopback server, whose connections
// drop once per item (past its first 64 KiB, which the reader always takes
// whole) so the reader resumes; each is fetched whole into the
// disk cache (a folder of its own under /tmp, removed at exit), then sought
// near its end and played out. Resident memory is read two seconds after
// the tenth and the last item stopped. Prints one line:
//
//   items N rss10 MiB rssN MiB peak MiB played P
//
// and exits non-zero when an item did not play through. TAVRIN_BENCH_TRACE
// prints the resident memory after every item to stderr.
#include "tests/support/AudioFixtures.h"
#include "tests/support/LoopbackHttpServer.h"

#include <tavrin/tavrin.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

std::string State()
{
    char* json = tavrin_get_state();
    std::string state = json ? json : "";
    tavrin_free(json);
    return state;
}

// The value of a key of the state JSON, as the text that follows it.
std::string Field(const std::string& state, const std::string& key)
{
    const std::string tag = "\"" + key + "\":";
    const size_t at = state.find(tag);
    if (at == std::string::npos)
        return "";
    const size_t begin = at + tag.size();
    return state.substr(begin, state.find_first_of(",}", begin) - begin);
}

// Waits (bounded) until the state satisfies the predicate.
template <typename Predicate> bool WaitForState(Predicate predicate, int seconds)
{
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < deadline) {
        if (predicate(State()))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// VmRSS or VmHWM of this process, MiB.
double StatusMiB(const char* key)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(key, 0) == 0)
            return std::strtod(line.c_str() + std::strlen(key) + 1, nullptr) / 1024.0;
    }
    return 0.0;
}

// What the host keeps once the engine has let go of the item that just
// ended: its last owners and the heap's release of what they freed follow
// the stop within about a second.
double SettledRssMiB()
{
    std::this_thread::sleep_for(std::chrono::seconds(2));
    return StatusMiB("VmRSS:");
}

std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void LogToStderr(int level, const char* message, void*)
{
    std::fprintf(stderr, "[%d] %s\n", level, message);
}

} // namespace

int main(int argc, char** argv)
{
    const int items = argc > 1 ? std::max(10, std::atoi(argv[1])) : 100;
    const std::filesystem::path cache
        = std::filesystem::temp_directory_path() / ("tavrin-long-queue-" + std::to_string(::getpid()));
    std::filesystem::create_directories(cache);
    // Read when the disk cache is first used, so before any export.
    ::setenv("XDG_CACHE_HOME", cache.c_str(), 1);

    constexpr int kRate = 44100;
    const std::string media = ReadAll(AudioFixtures::Make(AudioFixtures::Format::Flac, kRate, 2, kRate * 60));
    LoopbackHttpServer server;
    LoopbackHttpServer::Response response = LoopbackHttpServer::Response::Text(200, media, "audio/flac");
    response.dropAfter = media.size() / 2;
    server.setDefaultHandler([response](const LoopbackHttpServer::Request&) { return response; });

    if (std::getenv("TAVRIN_BENCH_LOG"))
        tavrin_set_logger_callback(LogToStderr, nullptr);
    tavrin_init();
    double rss10 = 0.0;
    int played = 0;
    for (int i = 0; i < items; ++i) {
        const std::string id = "item" + std::to_string(i);
        std::ostringstream json;
        json << R"({"identifier":")" << id << R"(","ratingKey":")" << id
             << R"(","source":"server://long-queue/library","connections":[{"uri":")" << server.url()
             << R"(","local":true}],"key":"/library/)" << id << R"(","parts":[{"endpoint":")"
             << server.url("/media/" + id + ".flac")
             << R"(","container":"flac","codec":"flac","sampleRate":44100,"channels":2}],"duration":60000})";
        tavrin_enqueue(json.str().c_str());
        const bool playing = WaitForState(
            [&](const std::string& s) {
                return Field(s, "identifier") == "\"" + id + "\""
                    && (Field(s, "state") == "\"error\""
                        || (Field(s, "state") == "\"playing\""
                            && std::strtod(Field(s, "time").c_str(), nullptr) > 0.0));
            },
            20);
        if (playing && Field(State(), "state") != "\"error\"") {
            if (!std::getenv("TAVRIN_BENCH_NOSEEK"))
                tavrin_seek_time(59700);
            if (WaitForState([](const std::string& s) { return Field(s, "state") == "\"stopped\""; }, 20))
                ++played;
        }
        if (!playing || played != i + 1) {
            std::fprintf(stderr, "item %d did not play through: %s\n", i, State().c_str());
            tavrin_stop();
        }
        if (i + 1 == 10)
            rss10 = SettledRssMiB();
        if (std::getenv("TAVRIN_BENCH_TRACE"))
            std::fprintf(stderr, "item %d rss %.1f\n", i + 1, StatusMiB("VmRSS:"));
    }
    const double rssEnd = SettledRssMiB();
    std::printf("items %d rss10 %.1f rss%d %.1f peak %.1f played %d\n", items, rss10, items, rssEnd,
        StatusMiB("VmHWM:"), played);
    std::fflush(stdout);
    tavrin_destroy();
    std::error_code ignored;
    std::filesystem::remove_all(cache, ignored);
    // The engine's singletons live until the process ends; leave without
    // running their destructors against threads that still run.
    std::_Exit(played == items ? 0 : 1);
}
