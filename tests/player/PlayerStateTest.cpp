// The player's state reports and spectrum feed: the report rule, the
// reports of a playing queue, the interval, enabling and disabling, and the
// frames the visualiser takes.
//
// The player is a process-wide singleton that is never destroyed: each case
// runs in a process of its own (as CTest runs them); the binary run whole
// does not pass.

#include "player/PlayerState.h"
#include "tests/player/PlaybackTestSupport.h"
#include "visuals/VisualizerHost.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

TEST(PlayerStateRule, WhatSendsAReportAndWhatDoesNot)
{
    PlayerState last;
    last.identifier = "a";
    last.state = "playing";
    last.time = 10.0;
    last.duration = 200.0;
    last.volume = 100.0;
    last.buffered = 40.0;
    last.rate = 1.0;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* what;
        std::function<void(PlayerState&)> change;
        bool forced;
        int32_t interval;
        int64_t sinceMs;
        bool sends;
    };
    const Case cases[] = {
        {"nothing changed", [](PlayerState&) {}, false, 5, 200, false},
        {"forced", [](PlayerState&) {}, true, 5, 200, true},
        {"another item", [](PlayerState& s) { s.identifier = "b"; }, false, 5, 200, true},
        {"another state", [](PlayerState& s) { s.state = "paused"; }, false, 5, 200, true},
        {"another duration", [](PlayerState& s) { s.duration = 201.0; }, false, 5, 200, true},
        {"a duration that is no number", [&](PlayerState& s) { s.duration = nan; }, false, 5, 200, true},
        {"another volume", [](PlayerState& s) { s.volume = 50.0; }, false, 5, 200, true},
        {"time moved 5 s", [](PlayerState& s) { s.time = 15.0; }, false, 5, 200, false},
        {"time moved more than 5 s", [](PlayerState& s) { s.time = 15.1; }, false, 5, 200, true},
        {"time went back more than 5 s", [](PlayerState& s) { s.time = 4.0; }, false, 5, 200, true},
        {"buffered by 2 points", [](PlayerState& s) { s.buffered = 42.0; }, false, 5, 200, false},
        {"buffered by 2.5 points", [](PlayerState& s) { s.buffered = 42.5; }, false, 5, 200, true},
        {"5000 ms since the last report", [](PlayerState&) {}, false, 5, 5000, false},
        {"5001 ms since the last report", [](PlayerState&) {}, false, 5, 5001, true},
        {"interval 0", [](PlayerState&) {}, false, 0, 1, true},
        {"dynamic boost", [](PlayerState& s) { s.dynamicBoost = true; }, false, 5, 200, true},
        {"silence compression", [](PlayerState& s) { s.silenceCompression = true; }, false, 5, 200, true},
        {"rate alone", [](PlayerState& s) { s.rate = 2.0; }, false, 5, 200, false},
        {"transcoding alone", [](PlayerState& s) { s.transcoding = true; }, false, 5, 200, false},
        {"part words alone", [](PlayerState& s) { s.codec = "flac", s.container = "flac", s.bitrate = 900; },
            false, 5, 200, false},
        {"looping alone", [](PlayerState& s) { s.looping = true; }, false, 5, 200, false},
    };
    for (const Case& c : cases) {
        PlayerState now = last;
        c.change(now);
        EXPECT_EQ(PlayerState::ReportDue(last, now, c.forced, c.interval, c.sinceMs), c.sends) << c.what;
    }
    PlayerState nanLast = last;
    nanLast.volume = nan;
    EXPECT_TRUE(PlayerState::ReportDue(nanLast, nanLast, false, 5, 200))
        << "a volume that is no number always sends";
}

class PlayerStateReports : public PlaybackTest { };

TEST_F(PlayerStateReports, APlayingQueueReportsItsItemsAndAClosingReportForEach)
{
    recordStates();
    player().enqueue(countingItem("a", 0, 44100), false);
    player().enqueue(countingItem("b", 0, 22050), false);
    ASSERT_TRUE(m_states.waitFor(
        [](const StateReport& r) { return r.state == "stopped" && r.identifier.empty(); }, 20000));
    const std::vector<StateReport> reports = m_states.reports();

    // The last report of a while it played (the first may come while it opens).
    const StateReport* playing = nullptr;
    for (const auto& report : reports)
        if (report.identifier == "a" && report.state == "playing")
            playing = &report;
    ASSERT_NE(playing, nullptr);
    EXPECT_DOUBLE_EQ(playing->duration, 1.0);
    EXPECT_DOUBLE_EQ(playing->volume, 100.0);
    EXPECT_DOUBLE_EQ(playing->buffered, 100.0);
    EXPECT_DOUBLE_EQ(playing->rate, 1.0);
    EXPECT_EQ(playing->container, "wav");
    EXPECT_EQ(playing->codec, "pcm");
    EXPECT_FALSE(playing->transcoding);
    EXPECT_FALSE(playing->looping);

    // Each change of item: the old identifier once more, then the new one.
    std::vector<std::string> order;
    for (const auto& report : reports)
        if (order.empty() || order.back() != report.identifier)
            order.push_back(report.identifier);
    EXPECT_EQ(order, (std::vector<std::string> {"a", "b", ""}));
    for (size_t i = 1; i < reports.size(); ++i) {
        if (reports[i].identifier == reports[i - 1].identifier)
            continue;
        // The closing report is the last one of the old item; its state is
        // the last one sent for it.
        EXPECT_EQ(reports[i - 1].state, "playing") << reports[i - 1].identifier;
    }
    const StateReport& stopped = reports.back();
    EXPECT_EQ(stopped.state, "stopped");
    EXPECT_EQ(stopped.time, -1.0);
    EXPECT_EQ(stopped.duration, 0.0);
    EXPECT_EQ(stopped.bitrate, 0);
    EXPECT_EQ(stopped.container, "");
}

// With an interval of 1 s a steady item sends a report whenever its time
// has moved on by more than a second, and no more.
TEST_F(PlayerStateReports, TheMaximumIntervalPacesASteadyItem)
{
    player().setStateChangeMaxInterval(1);
    recordStates();
    player().enqueue(countingItem("a", 0, 44100 * 5), false);
    ASSERT_TRUE(
        m_states.waitFor([](const StateReport& r) { return r.identifier == "a" && r.time > 3.5; }, 10000));
    std::vector<double> times;
    for (const auto& report : m_states.reports())
        if (report.identifier == "a" && report.state == "playing" && report.time > 0.2)
            times.push_back(report.time);
    ASSERT_GE(times.size(), 3u);
    for (size_t i = 1; i < times.size(); ++i) {
        EXPECT_GT(times[i] - times[i - 1], 0.9) << "report " << i;
        EXPECT_LT(times[i] - times[i - 1], 2.0) << "report " << i;
    }
}

TEST_F(PlayerStateReports, DisabledReportsStopAndEnablingSendsOneAtOnce)
{
    player().setStateChangeMaxInterval(0); // every pass would send
    recordStates();
    player().enqueue(countingItem("a", 0, 44100 * 4), false);
    ASSERT_TRUE(m_states.waitFor([](const StateReport& r) { return r.state == "playing"; }));
    ASSERT_TRUE(WaitUntil([&] { return m_states.reports().size() >= 4; })) << "interval 0 sends every pass";

    player().disableStateChanges();
    m_states.clear();
    // Nothing may come: three passes of the state thread would send three.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_TRUE(m_states.reports().empty());

    player().setStateChangeMaxInterval(60);
    // The thread keeps its rules: it still opens the next item when it is time.
    player().enqueue(countingItem("b", 0, 4410), false);
    ASSERT_TRUE(LogCapture::WaitFor("BASS: Pre-caching next stream b"));
    EXPECT_TRUE(m_states.reports().empty());
    player().enableStateChanges();
    EXPECT_TRUE(m_states.waitFor([](const StateReport& r) { return r.identifier == "a"; }, 2000));
    EXPECT_EQ(m_states.reports().size(), 1u);
}

TEST_F(PlayerStateReports, TheSnapshotWithoutAnItemIsStoppedAndKeepsTheCallersValues)
{
    std::string identifier = "kept", state, container = "x", codec = "y";
    double time = 1, duration = 1, volume = 0, buffered = 1, rate = 1;
    bool boost = true, silence = true, transcoding = true, looping = true;
    int bitrate = 5;
    player().setVolume(70.0f);
    player().state(identifier, state, time, duration, volume, buffered, rate, boost, silence, transcoding,
        container, codec, bitrate, looping);
    EXPECT_EQ(identifier, "kept");
    EXPECT_EQ(state, "stopped");
    EXPECT_EQ(time, -1.0);
    EXPECT_EQ(duration, 0.0);
    EXPECT_EQ(volume, 70.0);
    EXPECT_EQ(buffered, 0.0);
    EXPECT_EQ(rate, 0.0);
    EXPECT_FALSE(boost || silence || transcoding);
    EXPECT_EQ(container, "");
    EXPECT_EQ(codec, "");
    EXPECT_EQ(bitrate, 0);
    EXPECT_TRUE(looping) << "looping is left as passed";
}

// The visualiser's ticks take the player's frames: the first hand-out is
// empty, later ones hold 256 magnitudes; the progress moves with the item.
TEST_F(PlayerStateReports, TheVisualiserTakesSpectraAndProgressFromThePlayer)
{
    std::vector<float> values;
    player().getLatestFrequencyValues(values, true);
    EXPECT_TRUE(values.empty()) << "nothing computed before the first item";

    const std::string path = m_root + "/sine.wav";
    AudioFixtures::WriteWav(path, AudioFixtures::Sine(44100, 2, 44100 * 4, 1000.0, 0.5), 44100, 2, 32);
    player().enqueue(fileItem("s", path, "wav", "pcm", 44100, 2, 4000), false);
    ASSERT_TRUE(WaitUntil([&] { return player().progress() > 20.0; }));
    ASSERT_TRUE(WaitUntil([&] {
        player().getLatestFrequencyValues(values, true);
        return values.size() == 256 && *std::max_element(values.begin(), values.end()) > 0.0f;
    })) << "no spectrum while playing";
    EXPECT_EQ(player().getLatestSampleRate(), 44100u);

    VisualizerHost& host = VisualizerHost::Get();
    host.setVisualizer(std::make_shared<Visualizer>(true, true, true, 0.5f));
    ASSERT_TRUE(WaitUntil([&] {
        host.tick();
        host.tickComplete();
        return host.progress() > 20;
    })) << "the visualiser never saw the player's progress";
}

} // namespace
