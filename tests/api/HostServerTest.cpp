// Items streamed from a media server (the loopback test server) through
// dlopen: the client identity on the server's requests, the cache-completion
// and analysis reports of a fully cached item, and its promotion into the
// host's offline storage.
#include "tests/api/HostTestSupport.h"
#include "tests/support/LoopbackHttpServer.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The engine names an item's cache entry by the SHA-256 of the source's host,
// "-" and the item's rating key.
std::string Uuid(const std::string& host, const std::string& ratingKey)
{
    // For host "abc" and rating key "42" the hashed text is "abc-42".
    const std::string text = host + "-" + ratingKey;
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    std::string hex;
    for (const unsigned char byte : digest) {
        static const char kDigits[] = "0123456789abcdef";
        // The high half goes first: 0xA7 gives index 10, "a", then index 7, "7". The 32 digest
        // bytes make 64 characters.
        hex += kDigits[byte >> 4];
        hex += kDigits[byte & 15];
    }
    return hex;
}

// Filled by the two callbacks below and read by the cases through the fixture's m_reports. Every
// change is made under the mutex; the callbacks then notify the waiting case.
struct Reports {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> cached; // guarded by mutex
    std::vector<std::string> analyses; // guarded by mutex
};

// Reports may come from engine threads after a case has ended, so the record
// lives as long as the process.
Reports& g_reports = *new Reports;

void OnCacheComplete(const char* uuid, void*)
{
    Reports* reports = &g_reports;
    std::lock_guard<std::mutex> lock(reports->mutex);
    reports->cached.emplace_back(uuid);
    reports->changed.notify_all();
}

void OnAnalysis(const char* json, void*)
{
    Reports* reports = &g_reports;
    std::lock_guard<std::mutex> lock(reports->mutex);
    reports->analyses.emplace_back(json);
    reports->changed.notify_all();
}

class HostServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        HostLog::Install();
        m_states.install(T);
        // Kept so that the promoted file can be compared with the very bytes that were served.
        m_media = ReadAll(FlacFile(8.0));
        m_server.serve(
            "/library/parts/42/file.flac", LoopbackHttpServer::Response::Text(200, m_media, "audio/flac"));
    }
    void TearDown() override
    {
        // Playback ends first, then the callbacks and sets are withdrawn, and only then are the
        // lists emptied. They outlive the fixture, so entries left here would be counted by the
        // next case in the same process.
        StopAndWait(T);
        T.set_cache_complete_callback(nullptr, nullptr);
        T.set_analysis_callback(nullptr, nullptr);
        T.set_analysis_set("[]");
        T.set_cache_completion_set("[]");
        std::lock_guard<std::mutex> lock(m_reports.mutex);
        m_reports.cached.clear();
        m_reports.analyses.clear();
    }

    // Only the identifier varies. The source's host is "abc" and the rating key "42" in each item,
    // so they all share the cache entry Uuid("abc", "42"). The connection points at this fixture's
    // own server.
    std::string item(const std::string& identifier) const
    {
        return "{\"identifier\":\"" + identifier
            + "\",\"source\":\"server://abc/com.example\",\"sourceVersion\":\"1.0\",\"token\":\"secret\","
              "\"ratingKey\":\"42\",\"key\":\"/library/metadata/42\",\"connections\":[{\"uri\":\""
            + m_server.url()
            + "\",\"local\":true}],\"parts\":[{\"endpoint\":\"/library/parts/42/file.flac\",\"bitrate\":900,"
              "\"container\":\"flac\",\"codec\":\"flac\",\"sampleRate\":44100,\"channels\":2}]}";
    }

    // The predicate runs with the reports' mutex held, so it must not lock it again; the result is
    // false when the time runs out first.
    bool waitFor(const std::function<bool()>& done, int ms = 20000)
    {
        std::unique_lock<std::mutex> lock(m_reports.mutex);
        return m_reports.changed.wait_for(lock, std::chrono::milliseconds(ms), done);
    }

    HostLibrary& T = HostLibrary::Get();
    StateReports m_states;
    LoopbackHttpServer m_server;
    std::string m_media;
    // The callbacks are registered without user data and write to the global record; this is the
    // fixture's name for the same object.
    Reports& m_reports = g_reports;
};

TEST_F(HostServer, RequestsCarryTheClientIdentity)
{
    // Three oddities are checked through the query below: "product" comes twice and the first
    // value, P, counts; "platform" is a number instead of a string; "other" is a key outside the
    // expected identity.
    T.set_player_info("{\"clientIdentifier\":\"client-1\",\"platform\":5,\"product\":\"P\",\"product\":\"Q\","
                      "\"version\":\"20\",\"deviceName\":\"Desk\",\"username\":\"someone\",\"other\":1}");
    T.enqueue(item("s1").c_str());
    ASSERT_FALSE(m_states.waitForPlaying("s1").empty());
    // The state report and the server's record come from different sides, so the request is waited
    // for before front() is used on the list.
    ASSERT_TRUE(m_server.waitForRequests(1));
    const auto request = m_server.requests().front();
    EXPECT_EQ(request.path, "/library/parts/42/file.flac");
    for (const char* argument : {"X-Zuno-Client-Identifier=client-1", "X-Zuno-Product=P", "X-Zuno-Version=20",
             "X-Zuno-Device-Name=Desk", "X-Zuno-Token=secret"}) {
        EXPECT_NE(request.query.find(argument), std::string::npos) << argument << " in " << request.query;
    }
    // A member of another type clears its field; the user name is never sent.
    EXPECT_NE(request.query.find("X-Zuno-Platform=&"), std::string::npos) << request.query;
    EXPECT_EQ(request.query.find("someone"), std::string::npos);
}

TEST_F(HostServer, ACachedItemIsReportedAnalysedAndPromoted)
{
    const std::string uuid = Uuid("abc", "42");
    T.set_cache_complete_callback(OnCacheComplete, nullptr);
    T.set_analysis_callback(OnAnalysis, nullptr);
    // The 7 is not a uuid. It must neither spoil the entry beside it nor lead to a report of its
    // own.
    T.set_cache_completion_set(("[\"" + uuid + "\",7]").c_str());
    T.set_analysis_set(("[\"" + uuid + "\"]").c_str());
    T.enqueue(item("s1").c_str());

    // The two reports come through separate callbacks and in no fixed order, so the wait is for
    // both.
    ASSERT_TRUE(waitFor([&] { return !m_reports.cached.empty() && !m_reports.analyses.empty(); }, 30000));
    {
        std::lock_guard<std::mutex> lock(m_reports.mutex);
        // Comparing the whole list also shows that the uuid was reported once so far, with nothing
        // beside it.
        EXPECT_EQ(m_reports.cached, std::vector<std::string> {uuid});
        const std::string analysis = m_reports.analyses.front();
        EXPECT_EQ(JsonKeys(analysis),
            (std::vector<std::string> {"uuid", "startRamp", "endRamp", "seekprint", "analysisVersion"}))
            << analysis;
        const rapidjson::Document document = ParseJson(analysis);
        EXPECT_EQ(document["uuid"].GetString(), uuid);
        EXPECT_TRUE(document["startRamp"].IsArray());
        EXPECT_TRUE(document["seekprint"].IsArray());
        EXPECT_EQ(document["analysisVersion"].GetInt(), 1);
    }

    // Given again, a uuid already reported is not reported again; taken out
    // and put back, it is.
    T.set_cache_completion_set(("[\"" + uuid + "\"]").c_str());
    // Emptying the set makes the engine forget that it reported this uuid, so the next call brings
    // a second report although the cached item has not changed.
    T.set_cache_completion_set("[]");
    T.set_cache_completion_set(("[\"" + uuid + "\"]").c_str());
    // Waits for at least two; that there are exactly two is checked at the end of the case, once
    // late extra reports have had time to arrive.
    ASSERT_TRUE(waitFor([&] { return m_reports.cached.size() >= 2; }));
    // Null, an unclosed array and an object in place of an array: none of these may bring another
    // completion report.
    T.set_cache_completion_set(nullptr);
    T.set_cache_completion_set("[\"x\"");
    T.set_analysis_set(nullptr);
    T.set_analysis_set("{}");

    // The complete entry moves into the offline storage.
    const fs::path offline = fs::path(T.cacheRoot) / "offline";
    fs::create_directories(offline);
    const fs::path destination = offline / uuid;
    // 1 means that the entry was promoted; the comparison below then shows that the file is whole.
    EXPECT_EQ(T.promote_cached_media_file(uuid.c_str(), destination.c_str()), 1);
    EXPECT_EQ(ReadAll(destination.string()), m_media);
    {
        std::lock_guard<std::mutex> lock(m_reports.mutex);
        // One report from the first caching and one from taking the uuid out and putting it back.
        // Had giving the same set again counted, there would be three.
        EXPECT_EQ(m_reports.cached.size(), 2u);
    }
}

TEST_F(HostServer, InjectedRampsNeedBothTexts)
{
    const std::string uuid = Uuid("abc", "42");
    T.enqueue(item("s1").c_str());
    // The item has to be in flight for the last injection, which looks for it by its uuid.
    ASSERT_FALSE(m_states.waitForPlaying("s1").empty());
    // Cleared after playback has begun, so that the log checks see only what comes after this
    // point.
    HostLog::Clear();
    T.inject_track_analysis(nullptr, "{}");
    T.inject_track_analysis(uuid.c_str(), nullptr);
    // With either text null the call ends without a line from the analyser, not even the one about
    // malformed JSON.
    EXPECT_FALSE(HostLog::Contains("Analyzer:"));
    T.inject_track_analysis(uuid.c_str(), "{\"startRamp\":");
    EXPECT_TRUE(HostLog::Contains("injectTrackAnalysis got malformed JSON"));
    // An end ramp alone is enough: the start ramp is left out and the injection still reaches the
    // item.
    T.inject_track_analysis(uuid.c_str(), "{\"endRamp\":[{\"t\":1.0,\"db\":-20.0}]}");
    EXPECT_TRUE(HostLog::Contains("Injecting ramps into in-flight item"));
}

} // namespace
