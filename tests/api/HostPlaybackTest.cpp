// Queue, transport and state through dlopen, playing local files to the
// "No sound" device (no sound server answers in these processes).
//
// The player is made once per process and never destroyed; each case runs in
// a process of its own under CTest, and the cases leave the queue empty so the
// binary also passes run whole.
#include "tests/api/HostTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

class HostPlayback : public HostPlayerTest {
protected:
    HostPlayback()
        : HostPlayerTest(5)
    {
    }
};

TEST_F(HostPlayback, EveryExportResolvesByName)
{
    EXPECT_EQ(T.exportCount, 86u);
    EXPECT_TRUE(T.missing.empty()) << T.missing.size() << " missing, the first " << T.missing.front();
}

TEST_F(HostPlayback, NothingQueuedReadsStoppedWithEveryKey)
{
    const std::string state = TakeText(T.get_state());
    EXPECT_EQ(JsonKeys(state), StateKeys()) << state;
    const rapidjson::Document document = ParseJson(state);
    EXPECT_STREQ(document["state"].GetString(), "stopped");
    EXPECT_STREQ(document["identifier"].GetString(), "");
    EXPECT_EQ(document["time"].GetDouble(), -1.0);
    EXPECT_NE(state.find("\"time\":-1.0,\"duration\":0.0,"), std::string::npos) << state;
    EXPECT_NE(state.find("\"buffered\":0.0,\"rate\":0.0,"), std::string::npos) << state;
    EXPECT_EQ(TakeText(T.get_queue()), "[]");
}

TEST_F(HostPlayback, AQueuePlaysThroughWithAReportForEachChange)
{
    const std::string file = FlacFile(1.0);
    T.set_state_change_max_interval(1);
    T.enqueue(LocalItem("q1", file).c_str());
    T.enqueue(LocalItem("q2", file).c_str());
    T.enqueue(LocalItem("q3", file).c_str());
    // The current item and the next one.
    EXPECT_EQ(TakeText(T.get_queue()), "[\"q1\",\"q2\"]");

    // The first reports may come while the item still opens (no duration yet).
    const std::string first = m_reports.waitFor([](const rapidjson::Document& report) {
        return report["identifier"].GetString() == std::string("q1") && report["duration"].GetDouble() > 0.0;
    });
    ASSERT_FALSE(first.empty());
    const rapidjson::Document playing = ParseJson(first);
    EXPECT_STREQ(playing["state"].GetString(), "playing");
    EXPECT_GT(playing["bitrate"].GetInt(), 0);
    EXPECT_STREQ(playing["container"].GetString(), "flac");
    EXPECT_STREQ(playing["codec"].GetString(), "flac");
    EXPECT_NEAR(playing["duration"].GetDouble(), 1.0, 0.05) << first;
    EXPECT_EQ(playing["rate"].GetDouble(), 1.0);
    ASSERT_FALSE(m_reports.waitForPlaying("q3").empty());
    ASSERT_FALSE(m_reports.waitFor("stopped", "").empty());
    EXPECT_EQ(TakeText(T.get_queue()), "[]");

    // Every report has the fourteen keys in order and a whole buffered share;
    // the items follow each other in order, each with a closing report before
    // the next one's first.
    std::vector<std::string> order;
    for (const auto& report : m_reports.all()) {
        EXPECT_EQ(JsonKeys(report), StateKeys()) << report;
        const rapidjson::Document document = ParseJson(report);
        const double buffered = document["buffered"].GetDouble();
        EXPECT_EQ(buffered, std::round(buffered));
        EXPECT_NE(report.find("\"buffered\":"), std::string::npos);
        const std::string identifier = document["identifier"].GetString();
        if (order.empty() || order.back() != identifier) {
            order.push_back(identifier);
        }
    }
    EXPECT_EQ(order, (std::vector<std::string> {"q1", "q2", "q3", ""}));
    EXPECT_EQ(HostLog::Errors("tavrin_"), 0u);
}

TEST_F(HostPlayback, ItemJsonThatDoesNotParseQueuesNothingAndLogsNothing)
{
    HostLog::Clear();
    for (const std::string& text : {std::string("{"), std::string("{\"identifier\":\"x\",}"),
             std::string("{\"identifier\":\"x\"} {}"), std::string(1 << 20, '['), std::string("NaN")}) {
        T.enqueue(text.c_str());
    }
    // Nothing is queued and nothing is logged about them.
    EXPECT_FALSE(HostLog::Contains("Queueing stream"));
    EXPECT_FALSE(HostLog::Contains("tavrin_enqueue"));
    EXPECT_EQ(TakeText(T.get_queue()), "[]");

    // JSON of another kind queues an item of defaults (no identifier, no
    // parts), which cannot play and stays until the host removes it.
    T.enqueue("[1,2]");
    EXPECT_EQ(TakeText(T.get_queue()), "[\"\"]");
    T.remove("");
    EXPECT_EQ(TakeText(T.get_queue()), "[]");
}

TEST_F(HostPlayback, ItemsRemovedWhileTheyOpenHoldUpNothing)
{
    // Items that can never play (no parts, no server), each taken out while
    // its open may just be starting; the item after them still plays.
    for (int i = 0; i < 20; ++i) {
        T.enqueue("{}");
        T.remove("");
    }
    T.enqueue(LocalItem("after", FlacFile(3.0)).c_str());
    EXPECT_FALSE(m_reports.waitForPlaying("after").empty());
}

TEST_F(HostPlayback, TransportFollowsTheHost)
{
    const std::string file = FlacFile(20.0);
    T.enqueue(LocalItem("long", file).c_str());
    ASSERT_FALSE(m_reports.waitForPlaying("long").empty());

    T.pause(0);
    ASSERT_FALSE(m_reports.waitFor("paused", "long", 5000).empty()) << TakeText(T.get_state());
    T.resume();
    ASSERT_FALSE(m_reports.waitForPlaying("long").empty());
    T.seek_time(12000);
    ASSERT_FALSE(m_reports
                     .waitFor([](const rapidjson::Document& report) {
                         return report["time"].GetDouble() >= 12.0 && report["time"].GetDouble() < 18.0;
                     })
                     .empty());
    T.seek_relative(-10000);
    ASSERT_FALSE(
        m_reports.waitFor([](const rapidjson::Document& report) { return report["time"].GetDouble() < 6.0; })
            .empty());
    T.set_volume(40.0f);
    ASSERT_FALSE(
        m_reports
            .waitFor([](const rapidjson::Document& report) { return report["volume"].GetDouble() == 40.0; })
            .empty());
    T.play_pause();
    ASSERT_FALSE(m_reports.waitFor("paused", "long").empty());
    T.play_pause();
    ASSERT_FALSE(m_reports.waitForPlaying("long").empty());
    T.set_looping(1);
    T.set_rate(1.5f);
    T.set_output_is_bluetooth(1);
    T.on_interruption(1, 0, 0);
    ASSERT_FALSE(m_reports.waitFor("paused", "long").empty());
    T.on_interruption(0, 1, 0);
    ASSERT_FALSE(m_reports.waitForPlaying("long").empty());
    const rapidjson::Document state = ParseJson(TakeText(T.get_state()));
    EXPECT_TRUE(state["looping"].GetBool());
    EXPECT_EQ(state["rate"].GetDouble(), 1.5);
    EXPECT_EQ(state["volume"].GetDouble(), 40.0);

    T.stop();
    ASSERT_FALSE(m_reports.waitFor("stopped", "").empty());
    EXPECT_EQ(TakeText(T.get_queue()), "[]");
    EXPECT_EQ(HostLog::Errors("tavrin_"), 0u);
}

// The state while the first item is held from its enqueue on: "paused" in
// the getter and in every report, opened or not, until the host resumes.
TEST_F(HostPlayback, TheFirstItemEnqueuedPausedReadsPausedUntilResumed)
{
    T.enqueue(LocalItem("held", FlacFile(5.0), ",\"paused\":true").c_str());
    std::string state;
    for (int waited = 0; waited < 15000; waited += 10) {
        state = TakeText(T.get_state());
        // Its duration comes from the decoder: it has opened.
        if (ParseJson(state)["duration"].GetDouble() > 0.0)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const rapidjson::Document opened = ParseJson(state);
    ASSERT_GT(opened["duration"].GetDouble(), 0.0) << "it did not open: " << state;
    EXPECT_STREQ(opened["state"].GetString(), "paused") << state;
    ASSERT_FALSE(m_reports.waitFor("paused", "held").empty());
    for (const std::string& report : m_reports.all())
        EXPECT_EQ(report.find("\"state\":\"playing\""), std::string::npos) << report;

    T.resume();
    ASSERT_FALSE(m_reports.waitForPlaying("held").empty());
}

// The rate the host set, as it set it, not as the float it is kept in.
TEST_F(HostPlayback, TheStateReportsTheRateAsTheHostSetIt)
{
    T.enqueue(LocalItem("rate", FlacFile(10.0)).c_str());
    ASSERT_FALSE(m_reports.waitForPlaying("rate").empty());
    for (const auto& [rate, text] :
        {std::pair {0.8f, "0.8"}, std::pair {1.1f, "1.1"}, std::pair {1.25f, "1.25"}}) {
        T.set_rate(rate);
        const std::string state = TakeText(T.get_state());
        EXPECT_NE(state.find(std::string("\"rate\":") + text + ","), std::string::npos) << state;
    }
    // A report that another change sends carries it the same way.
    T.set_volume(50.0f);
    EXPECT_NE(
        m_reports
            .waitFor([](const rapidjson::Document& report) { return report["volume"].GetDouble() == 50.0; })
            .find("\"rate\":1.25,"),
        std::string::npos);
}

TEST_F(HostPlayback, HostileValuesAreRefusedAndTheStateStaysValidJson)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Long enough to be still queued at the end however slowly a loaded machine gets there.
    const std::string file = FlacFile(30.0);
    T.enqueue(LocalItem("item", file).c_str());
    ASSERT_FALSE(m_reports.waitForPlaying("item").empty());
    HostLog::Clear();

    T.set_volume(nan);
    T.set_volume(-inf);
    T.set_rate(nan);
    T.set_rate(inf);
    T.enqueue(nullptr);
    T.remove(nullptr);
    T.set_play_queue(nullptr, "1", "/pq", "t", "[]");
    T.set_state_change_max_interval(-1);
    T.set_state_change_max_interval(3000000);
    T.set_audio_device(nullptr);
    EXPECT_EQ(HostLog::Errors("tavrin_set_volume"), 2u);
    EXPECT_EQ(HostLog::Errors("tavrin_set_rate"), 2u);
    EXPECT_EQ(HostLog::Errors("tavrin_enqueue"), 1u);
    EXPECT_EQ(HostLog::Errors("tavrin_remove"), 1u);
    EXPECT_EQ(HostLog::Errors("tavrin_set_play_queue"), 1u);
    EXPECT_EQ(HostLog::Errors("tavrin_set_state_change_max_interval"), 2u);
    EXPECT_EQ(HostLog::Errors("tavrin_set_audio_device"), 1u);

    const std::string state = TakeText(T.get_state());
    EXPECT_EQ(JsonKeys(state), StateKeys()) << state;
    const rapidjson::Document document = ParseJson(state);
    EXPECT_EQ(document["rate"].GetDouble(), 1.0);
    EXPECT_EQ(document["volume"].GetDouble(), 100.0);

    // A megabyte of identifier is taken as it is.
    const std::string big(1 << 20, 'i');
    T.enqueue(LocalItem(big, file).c_str());
    EXPECT_EQ(TakeText(T.get_queue()), "[\"item\",\"" + big + "\"]");
}

TEST_F(HostPlayback, ReportsStopWhileSwitchedOffAndOneComesWhenOn)
{
    const std::string file = FlacFile(20.0);
    T.set_state_change_max_interval(0); // a report on every pass
    T.enqueue(LocalItem("item", file).c_str());
    ASSERT_FALSE(m_reports.waitForPlaying("item").empty());
    T.disable_state_changes();
    const size_t before = m_reports.count();
    T.set_volume(30.0f);
    T.pause(1);
    // Reading the state still works; the next report comes only when switched
    // on again, and comes at once, carrying what changed meanwhile.
    EXPECT_NE(TakeText(T.get_state()).find("\"state\":\"paused\""), std::string::npos);
    EXPECT_EQ(m_reports.count(), before);
    T.enable_state_changes();
    const std::string report = m_reports.waitFor(
        [](const rapidjson::Document& r) { return r["volume"].GetDouble() == 30.0; }, 5000);
    ASSERT_FALSE(report.empty());
    EXPECT_NE(report.find("\"state\":\"paused\""), std::string::npos);
    T.set_state_change_max_interval(5);
}

TEST_F(HostPlayback, DestroyStopsPlaybackAndSwitchesTheHostCallbacksOff)
{
    const std::string file = FlacFile(20.0);
    T.enqueue(LocalItem("item", file).c_str());
    ASSERT_FALSE(m_reports.waitForPlaying("item").empty());
    T.destroy();
    // A report already under way may still arrive; once reports are switched
    // off and on again, none reaches the old callback.
    T.disable_state_changes();
    const size_t reports = m_reports.count();
    T.enable_state_changes();
    T.send_log(2, "after destroy");
    EXPECT_FALSE(HostLog::Contains("after destroy"));
    // The engine goes on: the host registers again and keeps using it.
    HostLog::Install();
    T.send_log(2, "registered again");
    EXPECT_TRUE(HostLog::Contains("registered again"));
    const std::string state = TakeText(T.get_state());
    EXPECT_NE(state.find("\"state\":\"stopped\""), std::string::npos) << state;
    StateReports again;
    again.install(T);
    T.enable_state_changes();
    ASSERT_FALSE(again.waitFor("stopped", "").empty());
    EXPECT_EQ(m_reports.count(), reports);
}

TEST_F(HostPlayback, PlayQueueIsSetWhateverTheConnectionsSay)
{
    T.set_play_queue(
        "server://abc/com.example", "1.0", "/playQueues/1", "token", "[{\"uri\":\"http://127.0.0.1:1\"}]");
    T.set_play_queue("server://abc/com.example", "1.0", "/playQueues/2", "token", "[{\"uri\":");
    T.set_play_queue("server://abc/com.example", "1.0", "/playQueues/3", "token", "{}");
    EXPECT_TRUE(HostLog::WaitFor("PQCache: Setting play queue to server://abc/com.example/playQueues/1"));
    EXPECT_TRUE(HostLog::WaitFor("PQCache: Setting play queue to server://abc/com.example/playQueues/2"));
    EXPECT_TRUE(HostLog::WaitFor("PQCache: Setting play queue to server://abc/com.example/playQueues/3"));
    EXPECT_EQ(HostLog::Errors("tavrin_"), 0u);
}

} // namespace
