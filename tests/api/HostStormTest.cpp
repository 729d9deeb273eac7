// The host-call storm: eight host threads call random exports with random and
// hostile arguments (NULL where the header allows it, negative and huge sizes,
// NaN, malformed JSON, ids of finished requests) for 30 seconds, while a queue
// plays from the loopback server through the "No sound" device and that server
// drops, stalls and refuses connections. Nothing may crash, hang or trip a
// sanitizer, every JSON the engine hands out must be valid, and afterwards the
// state still reads as the fourteen keys of a state JSON.
//
// A long run (label "long"): TAVRIN_STORM_SECONDS sets its length (default 30);
// with TAVRIN_STORM_HOLD set, a hung process waits ten minutes for a debugger.
// The player is made once per process: this binary holds this one case.
#include "tests/api/HostTestSupport.h"
#include "tests/support/LoopbackHttpServer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Response = LoopbackHttpServer::Response;

// The callbacks and the threads of the run share this one library and call it without a lock of
// their own, since overlapping calls are what the test is after.
HostLibrary& T = HostLibrary::Get();

// What the engine's callbacks saw; checked once the storm is over (a failed
// expectation on an engine thread would not stop the test).
struct Observed {
    // Callbacks may arrive on several threads at once, so plain counts are atomic, while the
    // string and the vectors below need the mutex.
    std::atomic<int> badJson {0};
    std::atomic<int> states {0};
    std::atomic<int> playing {0};
    std::atomic<int> logLines {0};
    std::atomic<int> fetchCompletions {0};
    std::atomic<int> httpRequests {0};
    std::mutex mutex;
    std::string firstBadJson; // guarded by mutex
    // Filling stops at 4096 ids and nothing is ever removed, so a random pick can also hit a
    // request that was finished long ago.
    std::vector<long long> httpIds; // guarded by mutex: every id the server gave
    std::vector<int> fetchIds; // guarded by mutex: ids of finished fetches
};
// Never destroyed: engine threads may still call back while the process exits.
Observed& g_seen = *new Observed;

// The post-increment lets exactly one caller see 0, so the first problem is kept as text and later
// ones are just counted. It takes g_seen.mutex, so a caller must not hold that mutex already.
void NoteBadJson(const char* where, const std::string& json)
{
    if (g_seen.badJson++ == 0) {
        std::lock_guard<std::mutex> lock(g_seen.mutex);
        g_seen.firstBadJson = std::string(where) + ": " + json;
    }
}

// Parsing alone is not enough, because a bare 3 or null is valid JSON too. The root type must
// match as well: "[]" passes as an array and fails as an object.
bool ValidJson(const std::string& json, rapidjson::Type type)
{
    const rapidjson::Document document = ParseJson(json);
    return !document.HasParseError() && document.GetType() == type;
}

// The engine's callbacks. They check what they are given and return quickly.
void OnState(const char* json, void*)
{
    g_seen.states++;
    // The key comparison comes first because the lookups below need "state" and "time" to exist;
    // rapidjson asserts on a missing member.
    if (JsonKeys(json) != StateKeys()) {
        NoteBadJson("state callback", json);
        return;
    }
    const rapidjson::Document document = ParseJson(json);
    // A report counts as playing once the position has moved past zero, so an item that says
    // "playing" but never advances does not satisfy the check at the end of the test.
    if (std::string(document["state"].GetString()) == "playing" && document["time"].GetDouble() > 0.0)
        g_seen.playing++;
}

// The newest log lines, printed when a thread hangs.
constexpr size_t kKeptLines = 400;
// Allocated and never freed for the same reason as g_seen: a log line may still arrive while the
// process exits.
std::mutex& g_logMutex = *new std::mutex;
std::vector<std::string>& g_lastLines = *new std::vector<std::string>(kKeptLines); // guarded by g_logMutex
// Counts the lines logged so far rather than a slot; the slot is this value modulo kKeptLines.
// Line number 400, counted from zero, lands in slot 0 again.
size_t g_nextLine = 0; // guarded by g_logMutex

void OnLog(int, const char* message, void*)
{
    g_seen.logLines++;
    std::lock_guard<std::mutex> lock(g_logMutex);
    // Once the buffer is full, this replaces the oldest line.
    g_lastLines[g_nextLine++ % kKeptLines] = message;
}

void PrintLastLines()
{
    std::lock_guard<std::mutex> lock(g_logMutex);
    // Starting at g_nextLine prints the oldest line first. After 405 lines the loop begins at slot
    // 5 and ends at slot 4; after 3 lines it passes the empty slots 3 to 399 and then prints 0, 1
    // and 2.
    for (size_t i = 0; i < kKeptLines; ++i) {
        const std::string& line = g_lastLines[(g_nextLine + i) % kKeptLines];
        if (!line.empty())
            std::fprintf(stderr, "  log: %s\n", line.c_str());
    }
}

void OnDeviceChanged(const char* name, const char* detail, void*)
{
    if (name == nullptr || detail == nullptr)
        NoteBadJson("device callback", "NULL text");
}

void OnAnalysis(const char* json, void*)
{
    if (!ValidJson(json, rapidjson::kObjectType))
        NoteBadJson("analysis callback", json);
}

void OnCacheComplete(const char* uuid, void*)
{
    if (uuid == nullptr)
        NoteBadJson("cache-complete callback", "NULL uuid");
}

void OnProgress(int, unsigned long long, unsigned long long, void*) { }

void OnFetchComplete(int id, int, const char* headersJson, const char* body, unsigned long long bodyLength,
    const char* responseType, unsigned long long, void*)
{
    g_seen.fetchCompletions++;
    if (!ValidJson(headersJson, rapidjson::kObjectType))
        NoteBadJson("fetch completion", headersJson);
    // The body pointer must be set even for an empty body, and a body with content must be
    // followed by a NUL, which is why the byte one past the length is read.
    if (body == nullptr || responseType == nullptr || (bodyLength > 0 && body[bodyLength] != '\0'))
        NoteBadJson("fetch completion", "body not as documented");
    // Locked after the checks above, because NoteBadJson takes the same mutex and std::mutex
    // cannot be locked twice by one thread.
    std::lock_guard<std::mutex> lock(g_seen.mutex);
    if (g_seen.fetchIds.size() < 4096)
        g_seen.fetchIds.push_back(id);
}

void OnEvent(int, const char* event, const char* data, void*)
{
    if (event == nullptr || data == nullptr)
        NoteBadJson("event callback", "NULL text");
}

void OnCost(int constrained, int expensive, void*)
{
    // The flags travel as int, so anything but exactly 0 or 1 is noted, not just negative values.
    if ((constrained != 0 && constrained != 1) || (expensive != 0 && expensive != 1))
        NoteBadJson("cost callback", "not 0 or 1");
}

// The local server's requests: some answered at once, the rest left to the
// storm threads (which also answer ids long finished).
void OnHttpRequest(const char* json, void*)
{
    g_seen.httpRequests++;
    const rapidjson::Document document = ParseJson(json);
    // The order matters: HasMember may be asked of an object only, and the id may be read as a
    // 64-bit number only once its type is known. The first failing test ends the chain.
    if (document.HasParseError() || !document.IsObject() || !document.HasMember("id")
        || !document["id"].IsInt64()) {
        NoteBadJson("HTTP request callback", json);
        return;
    }
    const long long id = document["id"].GetInt64();
    {
        // The inner scope lets go of the mutex before the export below is called, so no engine
        // code runs while it is held.
        std::lock_guard<std::mutex> lock(g_seen.mutex);
        if (g_seen.httpIds.size() < 4096)
            g_seen.httpIds.push_back(id);
    }
    // Ids such as 3, 6 and 9 are answered from inside the callback itself, which also tests
    // calling back into the library from there. Ids 4 and 5 wait for a "local server" action or
    // get no answer at all.
    if (id % 3 == 0)
        T.http_complete_request(id, 200, "{\"Content-Type\":\"text/plain\"}", "at once", 0, 0);
}

// Runs once before the storm and again after each destroy() in the "lifecycle" action, so it may
// run on several threads at a time. The user pointers are null because the callbacks keep what
// they see in globals.
void RegisterCallbacks()
{
    T.set_state_callback(OnState, nullptr);
    T.set_logger_callback(OnLog, nullptr);
    T.set_audio_device_change_callback(OnDeviceChanged, nullptr);
    T.set_analysis_callback(OnAnalysis, nullptr);
    T.set_cache_complete_callback(OnCacheComplete, nullptr);
    T.network_set_request_callbacks(OnProgress, OnFetchComplete, OnEvent, nullptr);
    T.network_set_cost_change_callback(OnCost, nullptr);
    T.http_set_request_callback(OnHttpRequest, nullptr);
}

// Makes a JSON string by escaping quotes and backslashes: a"b becomes "a\"b". Control characters
// are passed through, so use it for URLs and paths that have none.
std::string Quote(const std::string& text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

// Everything a storm thread needs: a random source and the fixtures.
struct Storm {
    std::string media; // a FLAC file's bytes, served by the loopback server
    std::string localFile; // the same on disk
    std::string folder; // scratch space for offline paths, downloads and logs
    // Holds -1 while the local server is stopped; LocalClient connects to positive values only.
    std::atomic<int> httpPort {-1};
    // Gives out item numbers that are unique across threads. It also serves as the upper bound
    // when "remove" and "analysis" guess an existing item.
    std::atomic<int> nextItem {0};
    // Fetch ids start at 1, so the 0 that a random cancel may pick does not come from this
    // counter.
    std::atomic<int> nextFetch {1};
    std::atomic<bool> running {true};
    // Last, so that it goes first: its connection threads read the media
    // above until its destructor has joined them.
    LoopbackHttpServer server;

    // Identifiers are unique but the media is shared: n % 5 chooses one of the five routes set up
    // in ServeEverything. Item s12 gets rating key 2 and /library/parts/2/file.flac, the same file
    // as s2 and s7, so several queue items can ask for the same part at once.
    std::string serverItem(int n, bool paused = false) const
    {
        return "{\"identifier\":\"s" + std::to_string(n) + "\",\"source\":\"server://storm/com.example\","
            + "\"sourceVersion\":\"1.0\",\"token\":\"secret\",\"ratingKey\":\"" + std::to_string(n % 5)
            + "\",\"key\":\"/library/metadata/" + std::to_string(n % 5)
            + "\",\"connections\":[{\"uri\":" + Quote(server.url())
            + ",\"local\":true}],\"parts\":[{\"endpoint\":\"/library/parts/" + std::to_string(n % 5)
            + "/file.flac\",\"bitrate\":900,\"container\":\"flac\",\"codec\":\"flac\",\"sampleRate\":44100,"
              "\"channels\":2}],\"duration\":2000,\"startRamp\":\"-30 0.2;-16 0.5\",\"endRamp\":\"-30 "
              "0.3;-16 "
              "0.1\",\"paused\":"
            + (paused ? "true" : "false") + "}";
    }
};

// Has no lock, so each storm thread owns one. A fixed seed repeats the numbers a thread draws, but
// how the threads interleave still differs from run to run.
class Rng {
public:
    explicit Rng(uint32_t seed)
        : m_engine(seed)
    {
    }
    // Both ends are included, and low must not be above high, so code that picks from a container
    // has to rule out an empty one before asking for range(0, size - 1).
    int range(int low, int high) { return std::uniform_int_distribution<int>(low, high)(m_engine); }
    // range(0, 99) has 100 outcomes, so chance(30) is true for 0 to 29, chance(0) never and
    // chance(100) always.
    bool chance(int percent) { return range(0, 99) < percent; }
    // Here T is the value type and hides the library reference of the same name. The result is a
    // copy, because the list and its elements are gone once the call returns. The list must not be
    // empty.
    template <typename T> T pick(std::initializer_list<T> values)
    {
        return *(values.begin() + range(0, int(values.size()) - 1));
    }
    // Sizes and positions as a hostile host gives them.
    int anyInt()
    {
        // The whole list is built before one entry is chosen, so the inner range() uses up a draw
        // each time, even when another entry wins.
        return pick<int>({0, 1, -1, 2, 5, 100, 1000, 30000, INT_MAX, INT_MIN, range(-100000, 100000)});
    }
    float anyFloat()
    {
        // NaN and both infinities are in the list because they get past ordinary comparisons and
        // clamps. The last entry covers -200.0 to 200.0 in steps of 0.1.
        return pick<float>({0.0f, 1.0f, -1.0f, 0.5f, 2.0f, 100.0f, 1e30f, -1e30f,
            std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
            -std::numeric_limits<float>::infinity(), float(range(-2000, 2000)) / 10.0f});
    }
    std::string junk()
    {
        return pick<std::string>(
            {"", "{", "}", "[", "null", "true", "3", "\"x\"", "{\"a\":", "[1,2,", "{\"id\":1e999}",
                std::string(2000, '['), "{\"\\u0000\":\"\\ud800\"}", "\xff\xfe", "[\"a\",3,{}]"});
    }

private:
    std::mt19937 m_engine;
};

using Action = std::function<void(Storm&, Rng&)>;

// The name must be a string literal: the storm threads publish the bare pointer, and the hang
// report prints it later. The weight is relative to the sum of all weights, so 8 out of 71 makes
// "enqueue" about one call in nine.
struct NamedAction {
    const char* name;
    int weight;
    Action run;
};

// The text belongs to the caller and goes back through the library's own free, not the C
// library's. NoteBadJson copies what it keeps, so freeing afterwards is fine.
void FreeText(char* text, rapidjson::Type type, const char* where)
{
    if (text == nullptr)
        return; // out of memory is allowed to give NULL
    if (!ValidJson(text, type))
        NoteBadJson(where, text);
    T.free(text);
}

// Builds the table the storm threads draw from. The lambdas in it capture nothing and get the
// shared Storm and the thread's own Rng as arguments, so one constant table can be used by all
// threads at once.
std::vector<NamedAction> Actions()
{
    std::vector<NamedAction> actions = {
        {"enqueue", 8,
            [](Storm& s, Rng& r) {
                // A number is taken even when the chosen case sends junk, so the sequence of real
                // items has gaps.
                const int n = s.nextItem++;
                // Cases 0 to 2 take one draw in six each and the default takes the other half, so
                // most of what enters the queue is playable and comes over the network.
                switch (r.range(0, 5)) {
                case 0:
                    T.enqueue(LocalItem(
                        "l" + std::to_string(n), s.localFile, r.chance(30) ? ",\"paused\":true" : "")
                                  .c_str());
                    break;
                case 1:
                    T.enqueue(r.junk().c_str());
                    break;
                case 2:
                    // Offsets and sizes past any range, a part that is no file.
                    T.enqueue(("{\"identifier\":\"h" + std::to_string(n)
                        + "\",\"startOffset\":2147483647,\"endOffset\":-2147483648,\"displayOffset\":"
                          "2147483647,"
                          "\"gain\":1e308,\"duration\":-5,\"parts\":[{\"endpoint\":\"file:///nonexistent\","
                          "\"sampleRate\":-1,\"channels\":2147483647}],\"startRamp\":\"x;;1 2;nan nan\"}")
                                  .c_str());
                    break;
                default:
                    T.enqueue(s.serverItem(n, r.chance(20)).c_str());
                    break;
                }
            }},
        {"remove", 3,
            [](Storm& s, Rng& r) {
                // The upper bound is a number not yet given out, and the prefix is drawn
                // separately, so many of these removals name no item. Item 12, for example, exists
                // under at most one of s12, l12 and h12.
                const int n = r.range(0, s.nextItem.load());
                T.remove(r.pick<std::string>({"s", "l", "h", ""}).append(std::to_string(n)).c_str());
            }},
        {"set_play_queue", 2,
            [](Storm& s, Rng& r) {
                // Kept in a named string so that the text outlives the call that gets its c_str().
                const std::string connections
                    = r.chance(50) ? "[{\"uri\":" + Quote(s.server.url()) + ",\"local\":true}]" : r.junk();
                T.set_play_queue(
                    "server://storm/com.example", "1.0", "/playQueues/1", "secret", connections.c_str());
            }},
        {"transport", 10,
            [](Storm&, Rng& r) {
                // The weights inside the switch keep music going: resume has two of the nine
                // values, while stop has one and then happens only one time in five, about 2% of
                // these turns.
                switch (r.range(0, 8)) {
                case 0:
                    T.seek_time(r.anyInt());
                    break;
                case 1:
                    T.seek_relative(r.anyInt());
                    break;
                case 2:
                    T.pause(r.range(0, 1));
                    break;
                case 3:
                case 4:
                    T.resume();
                    break;
                case 5:
                    T.play_pause();
                    break;
                case 6:
                    if (r.chance(20))
                        T.stop();
                    break;
                case 7:
                    T.on_interruption(r.range(0, 1), r.range(0, 1), r.range(0, 1));
                    break;
                default:
                    T.set_looping(r.chance(20) ? 1 : 0);
                    break;
                }
            }},
        {"volume and rate", 4,
            [](Storm&, Rng& r) {
                // Seven times in ten the values are ordinary, a volume of 0 to 100 and a rate of
                // 0.5 to 2.0, so playback goes on between the extreme ones.
                T.set_volume(r.chance(70) ? float(r.range(0, 100)) : r.anyFloat());
                T.set_rate(r.chance(70) ? float(r.range(5, 20)) / 10.0f : r.anyFloat());
            }},
        {"state", 8,
            [](Storm&, Rng& r) {
                FreeText(T.get_state(), rapidjson::kObjectType, "get_state");
                FreeText(T.get_queue(), rapidjson::kArrayType, "get_queue");
                if (r.chance(10))
                    T.set_state_change_max_interval(r.anyInt());
                // Off and on again within one turn, so that this action does not end with the
                // reports switched off.
                if (r.chance(10)) {
                    T.disable_state_changes();
                    T.enable_state_changes();
                }
                // A null callback stays until another turn or RegisterCallbacks sets it again. The
                // final check asks for at least one report, so such gaps do no harm.
                if (r.chance(5))
                    T.set_state_callback(r.chance(50) ? OnState : nullptr, nullptr);
            }},
        {"settings", 8,
            [](Storm&, Rng& r) {
                std::vector<int> frequencies(size_t(r.range(0, 12)));
                // One time in five the gain count is drawn on its own and usually differs from the
                // frequency count. Each count passed below is still the true size of its array, so
                // a mismatch is a legal call and not a read past the end.
                std::vector<float> gains(r.chance(80) ? frequencies.size() : size_t(r.range(0, 12)));
                for (auto& f : frequencies)
                    f = r.anyInt();
                for (auto& g : gains)
                    g = r.anyFloat();
                switch (r.range(0, 11)) {
                case 0:
                    T.set_equalizer_values(frequencies.empty() ? nullptr : frequencies.data(),
                        int(frequencies.size()), gains.empty() ? nullptr : gains.data(), int(gains.size()));
                    break;
                case 1:
                    T.set_equalizer_preamp(r.anyFloat());
                    T.set_preamp(r.anyFloat());
                    break;
                case 2:
                    T.set_dynamic_boost(r.range(0, 1));
                    T.set_silence_compression(r.range(0, 1));
                    T.set_limiter(r.range(0, 1));
                    break;
                case 3:
                    T.set_dsd_gain(r.anyFloat());
                    T.set_sample_rate_quality(r.anyInt());
                    break;
                case 4:
                    T.set_mixdown_to_stereo(r.range(0, 1));
                    T.set_conversion_mixdown_to_stereo(r.range(0, 1));
                    T.set_conversion_bitrate(r.anyInt());
                    break;
                case 5:
                    T.set_high_quality_visualizers(r.range(0, 1));
                    T.set_source_matching_mode(r.pick<int>({0, 1, 2, -1, 99}));
                    break;
                case 6:
                    // Kept rare because a changed implementation resets the device, and resetting
                    // all the time would leave little playback to disturb.
                    if (r.chance(20))
                        T.set_preferred_audio_implementation(
                            r.pick<const char*>({nullptr, "", "pulse", "x"}));
                    break;
                case 7:
                    if (r.chance(20))
                        T.set_exclusive_mode(r.range(0, 1));
                    T.set_buffer_size(r.pick<int>({0, -1, 50, 500, 5000, INT_MAX}));
                    break;
                case 8:
                    T.set_transcode_bitrate_threshold_wifi(r.anyInt());
                    T.set_transcode_bitrate_threshold_cellular(r.anyInt());
                    T.set_caching_limit_wifi(r.anyInt());
                    T.set_caching_limit_cellular(r.anyInt());
                    break;
                case 9:
                    T.set_prefer_downloaded_media(r.anyInt());
                    T.set_precache_network_speed(r.anyInt());
                    T.on_network_changed(r.pick<int>({-1, 1, 2, 3, 0, 99}));
                    break;
                case 10:
                    T.set_output_is_bluetooth(r.range(0, 1));
                    T.set_audio_session_id(r.anyInt());
                    break;
                default:
                    // The temporary string from junk() lives until the end of the full expression,
                    // so its c_str() stays valid for the call.
                    T.set_player_info(
                        r.chance(50) ? "{\"clientIdentifier\":\"storm\",\"platform\":5}" : r.junk().c_str());
                    break;
                }
            }},
        {"cache", 3,
            [](Storm& s, Rng& r) {
                // The values cover an empty name, one that climbs out of its directory, and one of
                // 300 characters, longer than the 255 bytes common filesystems allow for a file
                // name.
                const std::string uuid
                    = r.pick<std::string>({"", "0123", "../escape", std::string(300, 'a')});
                // Only four base names exist, so threads often meet on the same target path,
                // including ones that an earlier call has already created.
                const std::string inside = s.folder + "/offline/" + std::to_string(r.range(0, 3));
                switch (r.range(0, 6)) {
                case 0:
                    // Clearing happens in about one cache turn in seventy, so cached media has
                    // time to build up and be used in between.
                    if (r.chance(10))
                        T.clear_cache();
                    break;
                case 1:
                    T.set_cache_max_size(r.pick<int>({0, -1, 1, 100, INT_MAX}));
                    break;
                case 2:
                    T.set_offline_media_paths(r.chance(50)
                            ? ("[" + Quote(s.folder + "/offline") + ",3,null]").c_str()
                            : r.junk().c_str());
                    break;
                case 3:
                    (void)T.assimilate_offline_media_file(uuid.c_str(), (inside + "-cache").c_str());
                    break;
                case 4:
                    (void)T.promote_cached_media_file(uuid.c_str(), (inside + "-promoted").c_str());
                    break;
                case 5:
                    (void)T.hard_link_file(s.localFile.c_str(), (inside + "-link").c_str());
                    break;
                default:
                    (void)T.offline_filesystem_supports_hardlinks();
                    break;
                }
            }},
        {"devices", 3,
            [](Storm&, Rng& r) {
                FreeText(T.get_audio_devices(), rapidjson::kArrayType, "get_audio_devices");
                if (r.chance(30))
                    T.set_audio_device(r.pick<const char*>({"", "no-such-device"}));
                if (r.chance(10))
                    T.set_audio_device_change_callback(r.chance(50) ? OnDeviceChanged : nullptr, nullptr);
            }},
        {"analysis", 3,
            [](Storm& s, Rng& r) {
                // A null set, an empty one, one with an entry of the wrong type, and text that
                // does not parse. Each of the two setters draws its own.
                const char* sets[] = {nullptr, "[]", "[\"x\",3]", "{"};
                T.set_analysis_set(sets[r.range(0, 3)]);
                T.set_cache_completion_set(sets[r.range(0, 3)]);
                const std::string ramps = r.chance(50) ? "{\"startRamp\":[{\"t\":0.5,\"db\":-20},{\"t\":1,"
                                                         "\"db\":-10}],\"endRamp\":[{\"t\":1e300,\"db\":1}]}"
                                                       : r.junk();
                // The prefix is always s, but the number may belong to an item queued under l or
                // h, or to none, so results for unknown items are sent as well.
                const std::string uuid = "s" + std::to_string(r.range(0, s.nextItem.load()));
                T.inject_track_analysis(
                    r.chance(20) ? nullptr : uuid.c_str(), r.chance(20) ? nullptr : ramps.c_str());
                if (r.chance(10)) {
                    T.set_analysis_callback(r.chance(50) ? OnAnalysis : nullptr, nullptr);
                    T.set_cache_complete_callback(r.chance(50) ? OnCacheComplete : nullptr, nullptr);
                }
            }},
        {"images", 2,
            [](Storm&, Rng& r) {
                const int width = r.pick<int>({0, 1, 2, 7, 40, -3});
                const int height = r.pick<int>({0, 1, 3, 40, -1});
                // The host's buffer holds width x height pixels whenever both are positive.
                std::vector<unsigned char> pixels(
                    size_t(std::max(width, 0)) * size_t(std::max(height, 0)) * 4);
                for (auto& byte : pixels)
                    byte = static_cast<unsigned char>(r.range(0, 255));
                // Each side is clamped to zero before the multiplication, so -3 by -1 gives no
                // pixels rather than a buffer for three. A size of 7 by 3 gives 84 bytes, and any
                // side of zero or less gives an empty vector and a null pointer here.
                const unsigned char* data = pixels.empty() ? nullptr : pixels.data();
                FreeText(T.analyze_image(data, width, height), rapidjson::kArrayType, "analyze_image");
                FreeText(T.analyze_image_circular_gradient(data, width, height), rapidjson::kArrayType,
                    "analyze_image_circular_gradient");
            }},
        {"visualizer", 4,
            [](Storm&, Rng& r) {
                if (r.chance(20))
                    T.set_visualizer(r.range(0, 1), r.range(0, 1), r.range(0, 1), r.anyFloat());
                // A single drawn value fills the whole array, so when it is NaN, every element is
                // NaN.
                std::vector<float> loudness(size_t(r.range(0, 300)), r.anyFloat());
                if (r.chance(20))
                    T.send_visualizer_loudness(
                        loudness.empty() ? nullptr : loudness.data(), int(loudness.size()));
                std::vector<int> palette(size_t(r.range(0, 40)), r.anyInt());
                if (r.chance(20))
                    T.send_visualizer_palette(
                        palette.empty() ? nullptr : palette.data(), int(palette.size()));
                std::array<int, 4> lengths;
                std::array<std::vector<unsigned char>, 4> buffers;
                for (size_t i = 0; i < 4; ++i) {
                    // Each buffer is made exactly as long as the length passed with it, so a write
                    // past that length is a heap overflow that AddressSanitizer reports. A length
                    // of -5 goes along with a null pointer.
                    lengths[i] = r.pick<int>({0, -5, 4, 512, 1024, 8192, 9000});
                    buffers[i].resize(size_t(std::max(lengths[i], 0)));
                }
                auto buffer = [&](size_t i) { return buffers[i].empty() ? nullptr : buffers[i].data(); };
                // The outputs are optional: each pointer below is null half of the time,
                // independently of the others.
                float crossfade = 0.0f;
                int index = 0;
                float progress = 0.0f;
                (void)T.tick_visualizer(buffer(0), lengths[0], buffer(1), lengths[1], buffer(2), lengths[2],
                    buffer(3), lengths[3], r.chance(50) ? &crossfade : nullptr,
                    r.chance(50) ? &index : nullptr, r.chance(50) ? &progress : nullptr);
            }},
        {"fetch", 5,
            [](Storm& s, Rng& r) {
                // One id in five comes from anyInt(), so ids can be negative or repeat one that is
                // still in use.
                const int id = r.chance(80) ? s.nextFetch++ : r.anyInt();
                std::string path = r.pick<std::string>({"/api/json", "/events", "/nothing", "/slow"});
                // Put together by hand so that single fields can be wrong while the whole still
                // parses: an empty verb, a timeout of 0 or -1, a number among the headers, "yes"
                // where a boolean belongs.
                std::string json = "{\"id\":" + std::to_string(id) + ",\"verb\":\""
                    + r.pick<std::string>({"GET", "POST", "DELETE", ""})
                    + "\",\"uri\":" + Quote(s.server.url(path))
                    + ",\"timeout\":" + std::to_string(r.pick<int>({2000, 0, -1, 1}))
                    + ",\"headers\":{\"X-A\":\"1\",\"X-N\":5,\"X-B\":true}";
                if (path == "/events")
                    json += ",\"eventSource\":true";
                // Six target paths serve all threads, so two downloads may aim at the same file at
                // the same time.
                if (r.chance(20))
                    json += ",\"file\":"
                        + Quote(s.folder + "/downloads/" + std::to_string(r.range(0, 5)) + "/f");
                // An offset of 1LL << 40 lies far past the end of every body the loopback server
                // holds.
                if (r.chance(20))
                    json += ",\"offset\":" + std::to_string(r.pick<long long>({-1, 10, 1LL << 40}));
                json += ",\"progress\":" + std::string(r.chance(50) ? "true" : "\"yes\"")
                    + ",\"responseType\":\"" + r.pick<std::string>({"arraybuffer", "text", ""}) + "\"}";
                T.network_fetch(r.chance(85) ? json.c_str() : r.junk().c_str());
                if (r.chance(30)) {
                    // A running fetch, one finished long ago, or one that never was.
                    int cancel = r.range(0, s.nextFetch.load());
                    {
                        std::lock_guard<std::mutex> lock(g_seen.mutex);
                        // The emptiness test must come first, since range(0, -1) is not a valid
                        // range.
                        if (!g_seen.fetchIds.empty() && r.chance(50))
                            cancel = g_seen.fetchIds[size_t(r.range(0, int(g_seen.fetchIds.size()) - 1))];
                    }
                    // Called after the mutex is released: OnFetchComplete takes the same one, and
                    // a cancel that waited for a running completion would otherwise deadlock.
                    T.network_cancel(cancel);
                }
                if (r.chance(2))
                    T.network_initialize();
                // The completion callback stays in place here, while progress and events come and
                // go.
                if (r.chance(3))
                    T.network_set_request_callbacks(r.chance(50) ? OnProgress : nullptr, OnFetchComplete,
                        r.chance(50) ? OnEvent : nullptr, nullptr);
                if (r.chance(3))
                    T.network_set_cost_change_callback(r.chance(50) ? OnCost : nullptr, nullptr);
            }},
        {"local server", 5,
            [](Storm& s, Rng& r) {
                // A restart is rare, three turns in a hundred, so that requests have time to
                // arrive and be answered. The turn ends there without answering anything.
                if (r.chance(3)) {
                    if (r.chance(50)) {
                        s.httpPort = T.http_start(0);
                    } else {
                        T.http_stop();
                        s.httpPort = -1;
                    }
                    return;
                }
                // An edge value is the starting point and stays if no request has come in yet, or
                // one time in ten after that. Otherwise an id the server gave replaces it,
                // finished or not.
                long long id = r.pick<long long>({0, -1, LLONG_MAX});
                {
                    std::lock_guard<std::mutex> lock(g_seen.mutex);
                    if (!g_seen.httpIds.empty() && r.chance(90))
                        id = g_seen.httpIds[size_t(r.range(0, int(g_seen.httpIds.size()) - 1))];
                }
                const std::string chunk(size_t(r.range(0, 3000)), 'c');
                switch (r.range(0, 4)) {
                case 0:
                    T.http_complete_request(id, r.pick<int>({200, 404, -1, 999999}),
                        r.pick<const char*>({nullptr, "{\"X\":\"a\\r\\nInjected: 1\"}", "{", "[]"}),
                        r.pick<const char*>({nullptr, "", "body"}), r.range(0, 1), r.range(0, 1));
                    break;
                case 1:
                // A chunk can go to a request that has had no response started, or to one already
                // completed, as nothing here keeps track of the order.
                case 2:
                    (void)T.http_send_data(
                        id, chunk.empty() ? nullptr : chunk.data(), r.chance(10) ? -1 : int(chunk.size()));
                    break;
                case 3:
                    T.http_send_file(id, r.pick<const char*>({nullptr, "{}", "{"}),
                        r.chance(50) ? s.localFile.c_str() : "/nonexistent/file");
                    break;
                default:
                    // With the callback set to null, new requests get no handler until another
                    // turn or RegisterCallbacks puts it back.
                    if (r.chance(5))
                        T.http_set_request_callback(r.chance(80) ? OnHttpRequest : nullptr, nullptr);
                    break;
                }
            }},
        {"logging", 2,
            [](Storm& s, Rng& r) {
                T.send_log(r.anyInt(), r.chance(50) ? "storm line token=secret&x" : "");
                if (r.chance(5))
                    T.set_logger_callback(r.chance(50) ? OnLog : nullptr, nullptr);
                if (r.chance(2))
                    T.initialize_file_logging((s.folder + "/log/storm").c_str());
                // Null must be accepted, just as the C library's free accepts it.
                T.free(nullptr);
            }},
        {"lifecycle", 1,
            [](Storm&, Rng& r) {
                // Usually a repeated init() on a player that already runs. The rarer destroy()
                // comes while the other threads go on calling exports, so each of them has to cope
                // with a player that has just gone.
                if (r.chance(80)) {
                    (void)T.init();
                } else {
                    // Forgets most callbacks: the storm registers them again.
                    T.destroy();
                    RegisterCallbacks();
                }
            }},
    };
    return actions;
}

// Serves the media with the faults of a bad network, picked per request.
Response MediaResponse(Storm& storm, std::mt19937& engine)
{
    // Starts as a complete answer, and the switch then spoils it. Values 0 to 5 bring one fault
    // each and 6 to 9 leave it whole, so four requests in ten are served without trouble.
    Response response = Response::Text(200, storm.media, "audio/flac");
    switch (std::uniform_int_distribution<int>(0, 9)(engine)) {
    case 0:
        // The cut can fall anywhere, from before the first byte of the body to after the last one.
        response.dropAfter = std::uniform_int_distribution<uint64_t>(0, storm.media.size())(engine);
        break;
    case 1:
        response.stallAfter = std::uniform_int_distribution<uint64_t>(0, storm.media.size())(engine);
        break;
    case 2:
        response = Response::Text(503, "busy");
        break;
    case 3:
        response.throttleBytesPerSecond = 64 * 1024;
        break;
    case 4:
        response.honourRanges = false;
        break;
    case 5:
        // Without a length the client needs another way to find the end of the body, so chunked
        // encoding is switched on with it.
        response.sendContentLength = false;
        response.chunked = true;
        break;
    default:
        break;
    }
    return response;
}

void ServeEverything(Storm& storm)
{
    // Shared pointers, because the handlers outlive this function. The fixed seed repeats the
    // sequence of faults, though which request gets which one depends on timing.
    auto engine = std::make_shared<std::mt19937>(7);
    auto mutex = std::make_shared<std::mutex>();
    for (int n = 0; n < 5; ++n) {
        storm.server.handle("/library/parts/" + std::to_string(n) + "/file.flac",
            [&storm, engine, mutex](const LoopbackHttpServer::Request&) {
                // Handlers may run on several connection threads at once and a random engine is
                // not made for that, so the draws take turns. The body is sent after the handler
                // returns, so a slow transfer does not hold the lock.
                std::lock_guard<std::mutex> lock(*mutex);
                return MediaResponse(storm, *engine);
            });
    }
    // The bytes c3 28 are not valid UTF-8, so this answer is good HTTP and nearly good JSON.
    storm.server.serve(
        "/api/json", Response::Text(200, "{\"a\":[1,2,3],\"b\":\"\xc3\x28\"}", "application/json"));
    // A comment, two complete events with different line endings, and a last one cut off before
    // the blank line that would end it.
    Response events
        = Response::Text(200, ": hi\n\nevent: a\ndata: 1\n\ndata: 2\r\n\r\ndata: cut", "text/event-stream");
    // Pieces of seven bytes split the fields across reads: the first holds the comment, its two
    // line ends and the e of "event".
    events.chunkSize = 7;
    storm.server.serve("/events", events);
    Response slow = Response::Text(200, std::string(200000, 's'));
    // 200000 bytes at 20000 a second take ten seconds, long enough for a cancel to find the fetch
    // still running.
    slow.throttleBytesPerSecond = 20000;
    storm.server.serve("/slow", slow);
    // The path matches the one "set_play_queue" passes. The entries point at parts 1 and 2, which
    // are served above, and the second leaves out the format fields.
    storm.server.serve("/playQueues/1",
        Response::Text(200,
            "{\"MediaContainer\":{\"Metadata\":[{\"playQueueItemID\":1,\"ratingKey\":\"1\",\"Media\":[{"
            "\"container\":"
            "\"flac\",\"audioCodec\":\"flac\",\"bitrate\":900,\"Part\":[{\"key\":\"/library/parts/1/"
            "file.flac\"}]}]},"
            "{\"playQueueItemID\":2,\"ratingKey\":\"2\",\"Media\":[{\"Part\":[{\"key\":\"/library/parts/2/"
            "file.flac\"}]}]}]}}",
            "application/json"));
}

// A client of the local server: requests that are answered, cut short or never read.
void LocalClient(Storm& storm)
{
    // Runs on a single thread with an engine of its own, so it needs no lock.
    std::mt19937 engine(11);
    while (storm.running) {
        const int port = storm.httpPort.load();
        // The port is polled because the "local server" action starts and stops the server during
        // the run.
        if (port <= 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0)
            break;
        const timeval timeout {0, 300000};
        // Receiving gives up after 0.3 seconds. Many requests get no answer, and without this
        // limit recv could block for good, the loop would not see running turn false, and the
        // final join would hang.
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            // The second entry holds two requests in one send: the three bytes abc are the body,
            // and GET /b follows directly. The last one stops in the middle of a header and never
            // completes.
            const std::string requests[] = {"GET /a?b=1 HTTP/1.1\r\nHost: x\r\n\r\n",
                "POST /p HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcGET /b HTTP/1.1\r\n\r\n", "GARBAGE\r\n\r\n",
                "GET /cut HTTP/1.1\r\nHost:"};
            // MSG_NOSIGNAL below matters because the server may already have closed the
            // connection: sending then fails with an error instead of raising SIGPIPE, which would
            // end the test process.
            const std::string& request = requests[std::uniform_int_distribution<int>(0, 3)(engine)];
            (void)send(fd, request.data(), request.size(), MSG_NOSIGNAL);
            char buffer[4096];
            (void)recv(fd, buffer, sizeof buffer, 0);
        }
        // Closes after at most one read of 4096 bytes, so a longer response is abandoned while the
        // server may still be sending it.
        close(fd);
    }
}

// Keeps a queue playing and the stalls coming and going.
void Conductor(Storm& storm)
{
    std::mt19937 engine(3);
    while (storm.running) {
        char* queue = T.get_queue();
        // Null counts as an empty queue. The comparison copies what it needs, so the text can be
        // freed right after.
        const bool empty = queue == nullptr || std::string(queue) == "[]";
        T.free(queue);
        if (empty) {
            // One item over the network and one from disk, so playback has something to go on with
            // when the server fails. The resume undoes a pause or stop left behind by the storm
            // threads.
            T.enqueue(storm.serverItem(storm.nextItem++).c_str());
            T.enqueue(LocalItem("l" + std::to_string(storm.nextItem++), storm.localFile).c_str());
            T.resume();
        }
        // The gate is shut for 100 to 800 ms and then open for 100 to 400 ms, over and over until
        // the storm ends.
        storm.server.closeGate();
        std::this_thread::sleep_for(
            std::chrono::milliseconds(std::uniform_int_distribution<int>(100, 800)(engine)));
        storm.server.openGate();
        std::this_thread::sleep_for(
            std::chrono::milliseconds(std::uniform_int_distribution<int>(100, 400)(engine)));
    }
    storm.server.openGate();
}

// LeakSanitizer finds each thread's stack through its kernel thread id. Once
// the ids wrap around (pid_max is 32768 on some machines, and the storm starts
// thousands of engine threads), a live thread may get the id of an earlier
// thread of this process, whose stale record then hides the live thread's
// stack from the exit leak check: what only that stack holds is reported as
// leaked. Ids grow until they wrap, so a probe thread's id below the one before
// shows a wrap, and the exit check is left out for that run.
std::atomic<long> g_lastProbedId {0};
// Set once and never cleared, so a wrap seen early in the run still counts at exit.
std::atomic<bool> g_threadIdsWrapped {false};

void ProbeThreadIds()
{
    long id = 0;
    // Joined before the id is read, so the plain local variable needs no atomic.
    std::thread([&id] { id = syscall(SYS_gettid); }).join();
    // exchange() stores the new id and returns the one before in a single step. With 31990 before
    // and 450 now, the ids have wrapped. A wrap shows only if the new id is still below the last
    // one, so the test probes often while it waits.
    if (id < g_lastProbedId.exchange(id))
        g_threadIdsWrapped = true;
}

// atoi gives 0 for text that is not a number, so "abc", "0", "-5" and an unset variable all lead
// to 30 seconds.
int StormSeconds()
{
    const char* text = std::getenv("TAVRIN_STORM_SECONDS");
    const int seconds = text != nullptr ? std::atoi(text) : 0;
    return seconds > 0 ? seconds : 30;
}

} // namespace

// Asked by LeakSanitizer before its exit check.
extern "C" __attribute__((visibility("default"))) int __lsan_is_turned_off()
{
    // A nonzero result makes LeakSanitizer leave out its check. The runtime looks this function up
    // by its plain C name, which is why it has C linkage and default visibility and sits outside
    // the unnamed namespace.
    return g_threadIdsWrapped ? 1 : 0;
}

// Sets up the server and the callbacks, lets the storm threads run until a common end time, and
// waits for them with a limit, since a hang is one of the results it looks for. The checks come
// after the joins, while the library is still loaded and before destroy().
TEST(HostStorm, EightThreadsOfHostileCallsWhileAQueuePlays)
{
    // The process id is the main thread's id as well, so it gives the first probe something to
    // compare with.
    g_lastProbedId = getpid();
    ProbeThreadIds();
    // Lives on this stack while the threads hold references to it, so they must be joined before
    // the function returns. The hang branch below cannot join them and therefore ends the process
    // instead.
    Storm storm;
    storm.localFile = FlacFile(2.0);
    {
        std::ifstream in(storm.localFile, std::ios::binary);
        // The bytes are read before any route is served, and nothing changes them afterwards, so
        // the connection threads can read them without a lock.
        storm.media.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    ASSERT_FALSE(storm.media.empty());
    storm.folder = T.cacheRoot + "/storm";
    std::filesystem::create_directories(storm.folder + "/offline");
    ServeEverything(storm);
    // Registered before http_start(), so that the first request already finds its callback.
    RegisterCallbacks();
    storm.httpPort = T.http_start(0);
    T.enable_state_changes();
    // The smallest positive interval, so that many state reports pass through OnState. A "state"
    // turn may change it later.
    T.set_state_change_max_interval(1);

    const std::vector<NamedAction> actions = Actions();
    int totalWeight = 0;
    // The weights in the table add up to 71, the range that the draws below are taken from.
    for (const auto& action : actions)
        totalWeight += action.weight;

    constexpr int kThreads = 8;
    const auto end = Clock::now() + std::chrono::seconds(StormSeconds());
    // What each thread is doing, so a hang names its call.
    std::array<std::atomic<const char*>, kThreads> doing {};
    // The braces start each flag as false; the wait below relies on that.
    std::array<std::atomic<bool>, kThreads> finished {};
    std::atomic<long> calls {0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The index is captured by value, because the loop variable has moved on by the time the
        // thread runs.
        threads.emplace_back([&, t] {
            Rng rng(1000u + uint32_t(t));
            while (Clock::now() < end) {
                // A weighted draw: the number walks down the table, losing each weight it passes.
                // With 9, "enqueue" (8) is passed and 1 is left, which is below 3, so "remove"
                // runs. 0 to 7 pick "enqueue", 8 to 10 "remove", and 70 the last entry.
                int pick = rng.range(0, totalWeight - 1);
                const NamedAction* action = &actions.front();
                for (const auto& candidate : actions) {
                    if (pick < candidate.weight) {
                        action = &candidate;
                        break;
                    }
                    pick -= candidate.weight;
                }
                // Stored before the call, so that it still names the call when that never returns.
                doing[size_t(t)] = action->name;
                action->run(storm, rng);
                calls++;
            }
            doing[size_t(t)] = "done";
            // std::thread has no join with a time limit, so this flag tells the main thread that a
            // join will not block for long.
            finished[size_t(t)] = true;
        });
    }
    std::thread client(LocalClient, std::ref(storm));
    std::thread conductor(Conductor, std::ref(storm));

    // A thread still inside an export long after the end is hung.
    const auto deadline = end + std::chrono::seconds(60);
    bool hung = false;
    for (int t = 0; t < kThreads; ++t) {
        // The deadline is common to all threads, so the whole wait ends 60 seconds after the storm
        // and not 60 seconds per thread. The probe rides along here because this loop covers the
        // entire run.
        while (!finished[size_t(t)] && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            ProbeThreadIds();
        }
        if (!finished[size_t(t)]) {
            std::fprintf(stderr, "storm thread %d hangs in \"%s\"\n", t, doing[size_t(t)].load());
            hung = true;
        }
    }
    if (hung) {
        PrintLastLines();
        // Joining would hang as well: report and end the process.
        ADD_FAILURE() << "a storm thread hangs inside an export";
        if (std::getenv("TAVRIN_STORM_HOLD"))
            std::this_thread::sleep_for(std::chrono::seconds(600));
        // _Exit does not promise to write out buffered output, so the report is flushed by hand.
        std::fflush(nullptr);
        // Ends the process without running destructors or exit handlers, which could block on the
        // hung thread. The status of 1 marks the failure, as the test runner no longer gets to
        // report it.
        std::_Exit(1);
    }
    for (auto& thread : threads)
        thread.join();
    // Cleared after the storm threads are joined, so the client and the conductor keep the load up
    // until the last call has returned. Both loops look at it once a round and so end within about
    // a second.
    storm.running = false;
    conductor.join();
    client.join();

    // The engine still answers, with a valid state JSON.
    T.set_audio_stream_recording(0);
    // Read after thousands of random settings, so it shows that none of them left the state
    // impossible to write out as JSON.
    const std::string state = TakeText(T.get_state());
    EXPECT_EQ(JsonKeys(state), StateKeys()) << state;
    const std::string queue = TakeText(T.get_queue());
    EXPECT_TRUE(ValidJson(queue, rapidjson::kArrayType)) << queue;
    // The message holds just the first problem; the count tells how many there were.
    EXPECT_EQ(g_seen.badJson.load(), 0) << g_seen.firstBadJson;
    // Guards against a run that passes because its threads hardly called anything.
    EXPECT_GT(calls.load(), 1000);
    EXPECT_GT(g_seen.states.load(), 0);
    // Something played now and then, between the stops and the faults.
    EXPECT_GT(g_seen.playing.load(), 0);

    T.http_stop();
    T.network_initialize();
    StopAndWait(T);
    // The callbacks end with the test; engine threads go on until the process exits.
    T.destroy();
    // destroy() forgets most callbacks; these two are cleared by hand.
    T.set_analysis_callback(nullptr, nullptr);
    T.set_cache_complete_callback(nullptr, nullptr);
    // One last probe, for a wrap since the wait loop ended. LeakSanitizer asks for the flag at
    // exit, after this.
    ProbeThreadIds();
    if (g_threadIdsWrapped)
        std::printf("storm: thread ids wrapped around during the run; the exit leak check is left out\n");
    std::printf(
        "storm: %ld calls, %d state reports (%d playing), %d log lines, %d fetches completed, %d local "
        "requests\n",
        calls.load(), g_seen.states.load(), g_seen.playing.load(), g_seen.logLines.load(),
        g_seen.fetchCompletions.load(), g_seen.httpRequests.load());
}
