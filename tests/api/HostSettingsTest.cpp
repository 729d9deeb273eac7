// The settings, network and device exports through dlopen, with no sound
// server (the engine plays to its "No sound" device).
#include "tests/api/HostTestSupport.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <string>
#include <vector>

namespace {

// Playback and its logs outlive a single call, so each case starts with the log capture and the
// state recorder in place and ends by stopping the player and waiting for that to finish.
class HostSettings : public ::testing::Test {
protected:
    void SetUp() override
    {
        HostLog::Install();
        m_reports.install(T);
    }
    void TearDown() override { StopAndWait(T); }
    HostLibrary& T = HostLibrary::Get();
    StateReports m_reports;
};

struct CostCall {
    int constrained;
    int expensive;
    pthread_t thread;
};
std::vector<CostCall> g_costCalls;

// The user pointer is the registering test's own vector, so the callback has to be unregistered
// before that vector goes out of scope.
void OnCost(int constrained, int expensive, void* user)
{
    static_cast<std::vector<CostCall>*>(user)->push_back({constrained, expensive, pthread_self()});
}

TEST_F(HostSettings, LongFormEffectsShowInTheState)
{
    // Twenty seconds keep the item playing while the two waits below run.
    const std::string file = FlacFile(20.0);
    T.enqueue(LocalItem("book", file, ",\"longFormAudio\":true").c_str());
    ASSERT_FALSE(m_reports.waitForPlaying("book").empty());
    T.set_dynamic_boost(1);
    T.set_silence_compression(1);
    // A report sent between the two setters may carry just the first flag, so the predicate asks
    // for both in the same report.
    ASSERT_FALSE(m_reports
                     .waitFor([](const rapidjson::Document& r) {
                         return r["dynamicBoost"].GetBool() && r["silenceCompression"].GetBool();
                     })
                     .empty());
    // Switching back is checked too, and it leaves both effects off for the cases that follow.
    T.set_dynamic_boost(0);
    T.set_silence_compression(0);
    ASSERT_FALSE(m_reports
                     .waitFor([](const rapidjson::Document& r) {
                         return !r["dynamicBoost"].GetBool() && !r["silenceCompression"].GetBool();
                     })
                     .empty());
}

TEST_F(HostSettings, EverySetterTakesItsValue)
{
    // The arrays pair up by index: 60 goes with 3.0 and 3600 with -1.5.
    const int frequencies[] = {60, 230, 910, 3600, 14000};
    const float gains[] = {3.0f, 1.5f, 0.0f, -1.5f, 2.0f};
    T.set_equalizer_values(frequencies, 5, gains, 5);
    T.set_equalizer_values(frequencies, 5, gains, 4); // counts that differ change nothing
    T.set_equalizer_values(nullptr, 0, nullptr, 0);
    T.set_equalizer_preamp(-3.0f);
    T.set_preamp(2.5f);
    T.set_limiter(1);
    T.set_dsd_gain(6.9f);
    T.set_sample_rate_quality(4);
    T.set_mixdown_to_stereo(1);
    T.set_conversion_bitrate(320);
    T.set_conversion_mixdown_to_stereo(1);
    T.set_high_quality_visualizers(1);
    T.set_source_matching_mode(1);
    // Switched on and straight off again, so that the item below plays without it.
    T.set_exclusive_mode(1);
    T.set_exclusive_mode(0);
    T.set_buffer_size(4096);
    T.set_transcode_bitrate_threshold_wifi(0);
    T.set_transcode_bitrate_threshold_cellular(256);
    T.set_caching_limit_wifi(10);
    T.set_caching_limit_cellular(2);
    T.set_prefer_downloaded_media(1);
    T.set_precache_network_speed(8);
    T.set_audio_session_id(7);
    T.set_audio_stream_recording(0);
    T.set_cert_path("");
    // And a short item still plays with all of them in place.
    T.enqueue(LocalItem("item", FlacFile(1.0)).c_str());
    ASSERT_FALSE(m_reports.waitForPlaying("item").empty());
    // No setter result is looked at, so the case rests on the item playing and on this error
    // count.
    EXPECT_EQ(HostLog::Errors("tavrin_"), 0u);
}

TEST_F(HostSettings, NetworkTypeAndCost)
{
    // The repeated type must log one line in total, while the move to -1 logs a line of its own.
    T.on_network_changed(1);
    T.on_network_changed(1);
    EXPECT_EQ(HostLog::Count("BASS: Network switched to 1."), 1u);
    T.on_network_changed(-1);
    EXPECT_EQ(HostLog::Count("BASS: Network switched to -1."), 1u);

    // The current cost is reported at once, on the registering thread.
    std::vector<CostCall> calls;
    T.network_set_cost_change_callback(OnCost, &calls);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].constrained, 0);
    EXPECT_TRUE(calls[0].expensive == 0 || calls[0].expensive == 1);
    EXPECT_TRUE(pthread_equal(calls[0].thread, pthread_self()));
    // Unregistering must not report again, and it ends the callback's hold on the local vector.
    T.network_set_cost_change_callback(nullptr, nullptr);
    EXPECT_EQ(calls.size(), 1u);
}

TEST_F(HostSettings, AChangedAudioImplementationResetsTheDevice)
{
    // The device is set up before the log is cleared, so the counts below come from the setter
    // calls alone.
    T.init();
    HostLog::Clear();
    T.set_preferred_audio_implementation(nullptr); // empty before, empty now
    T.set_preferred_audio_implementation("");
    EXPECT_FALSE(HostLog::Contains("BASS: Resetting device"));
    // Only a change of value resets: empty to "pulse" makes one, "pulse" again none, and back to
    // null the second.
    T.set_preferred_audio_implementation("pulse");
    EXPECT_EQ(HostLog::Count("BASS: Resetting device"), 1u);
    T.set_preferred_audio_implementation("pulse");
    EXPECT_EQ(HostLog::Count("BASS: Resetting device"), 1u);
    T.set_preferred_audio_implementation(nullptr);
    EXPECT_EQ(HostLog::Count("BASS: Resetting device"), 2u);
}

TEST_F(HostSettings, WithoutASoundServerThereIsNoDeviceToList)
{
    EXPECT_EQ(TakeText(T.get_audio_devices()), "[]");
    T.set_audio_device("");
    // A name that matches no device must not keep the next item from playing.
    T.set_audio_device("no-such-sink");
    T.enqueue(LocalItem("item", FlacFile(1.0)).c_str());
    ASSERT_FALSE(m_reports.waitForPlaying("item").empty());
}

} // namespace
