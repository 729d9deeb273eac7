// A host written from the public header alone crossfades two files with the
// header's example ramps, heard on a private PulseAudio server's sink.
//
// The header says its example ramp reaches the target loudness of -16 dB (no
// gain) after 1.5 s, so that an end ramp and a start ramp like it overlap the
// two items by 3 s; the ramp is read from the header itself.
#include "tests/api/HostTestSupport.h"
#include "tests/support/AudioFixtures.h"
#include "tests/support/PulseFixture.h"
#include "tests/support/TempDir.h"
#include "tests/support/ToneLevel.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr int kRate = 44100;

// The example ramp of the public header, as a host author reads it there.
std::string ExampleRamp()
{
    const std::string header = ReadAll(TAVRIN_HEADER_PATH);
    const std::string marker = " * Example: \"";
    const size_t start = header.find(marker);
    if (start == std::string::npos) {
        return "";
    }
    const size_t end = header.find('"', start + marker.size());
    return end == std::string::npos ? "" : header.substr(start + marker.size(), end - start - marker.size());
}

std::string Tone(const fs::path& folder, const std::string& name, double hz, double seconds)
{
    const std::string path = (folder / (name + ".wav")).string();
    EXPECT_TRUE(AudioFixtures::WriteWav(
        path, AudioFixtures::Sine(kRate, 2, static_cast<int>(seconds * kRate), hz, 0.3), kRate, 2, 16));
    return path;
}

std::string RampedItem(const std::string& identifier, const std::string& path, const std::string& ramp)
{
    return "{\"identifier\":\"" + identifier + "\",\"ratingKey\":\"" + identifier
        + "\",\"parts\":[{\"endpoint\":\"file://" + path
        + "\",\"container\":\"wav\",\"codec\":\"pcm_s16le\",\"sampleRate\":44100,\"channels\":2}],"
          "\"startRamp\":\""
        + ramp + "\",\"endRamp\":\"" + ramp + "\"}";
}

TEST(HostCrossfade, TheHeadersExampleRampsCrossfadeTwoFiles)
{
    PulseFixture pulse;
    ASSERT_TRUE(pulse.start());
    HostLibrary& T = HostLibrary::Get();
    HostLog::Install();
    const TempDir temp("tavrin-crossfade");
    ASSERT_FALSE(temp.path().empty());
    const fs::path folder = temp.path();
    const std::string a = Tone(folder, "a", 440.0, 5.0);
    const std::string b = Tone(folder, "b", 660.0, 4.0);

    StateReports reports;
    reports.install(T);
    T.set_state_change_max_interval(0);
    ASSERT_TRUE(pulse.startRecording("test_sink", kRate, 2));
    const std::string ramp = ExampleRamp();
    ASSERT_FALSE(ramp.empty()) << "no example ramp in " << TAVRIN_HEADER_PATH;
    T.enqueue(RampedItem("a", a, ramp).c_str());
    T.enqueue(RampedItem("b", b, ramp).c_str());
    // The state names the second item once the first has less than its end
    // length (1.5 s) left.
    const std::string switched = reports.waitFor(
        [](const rapidjson::Document& state) { return state["identifier"].GetString() == std::string("b"); },
        30000);
    ASSERT_FALSE(switched.empty());
    const double switchedAt = ParseJson(switched)["time"].GetDouble();
    // The switch goes by the decoded position; the reported time is what is
    // heard, behind it by what the output holds (its buffer and the server's).
    EXPECT_GE(switchedAt, 0.8) << switched;
    EXPECT_LT(switchedAt, 2.2) << switched; // reports come every 200 ms
    EXPECT_FALSE(reports.waitFor("stopped", "", 30000).empty());
    const std::vector<float> recording = pulse.stopRecording();
    EXPECT_TRUE(HostLog::Contains("Total overlap: 3.00")) << "the overlap of the two ramps";

    // 10 ms blocks of the left channel: where each tone sounds.
    constexpr size_t kBlock = kRate / 100;
    constexpr double kPresent = 0.01;
    const size_t frames = recording.size() / 2;
    int firstA = -1;
    int lastA = -1;
    int firstB = -1;
    int lastB = -1;
    for (size_t at = 0; at + kBlock <= frames; at += kBlock) {
        const int block = static_cast<int>(at / kBlock);
        const float* samples = recording.data() + at * 2;
        if (ToneLevel(samples, kBlock, 2, 440.0, kRate) > kPresent) {
            firstA = firstA < 0 ? block : firstA;
            lastA = block;
        }
        if (ToneLevel(samples, kBlock, 2, 660.0, kRate) > kPresent) {
            firstB = firstB < 0 ? block : firstB;
            lastB = block;
        }
    }
    ASSERT_GE(firstA, 0) << "the first file was not heard";
    ASSERT_GE(firstB, 0) << "the second file was not heard";
    // The second enters 3 s before the first ends (2 s into its 5 s), not
    // after it as a gapless join would, and the first is heard to its end.
    // (The recording stops with the last report, before the output has
    // played out the second.)
    EXPECT_NEAR(firstB - firstA, 200, 25);
    EXPECT_NEAR(lastA - firstA, 500, 25);
    EXPECT_GT(lastB - firstB, 250);
}

} // namespace
