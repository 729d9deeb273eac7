// The exports as a host calls them through dlopen: hostile and malformed
// arguments are answered by a logged error (or, for JSON that does not
// parse, by nothing at all), never by a crash or a change.
//
// The player is made once per process and never destroyed; the cases that
// look for its creation come first, so the binary also passes run whole.
#include "tests/api/HostLibrary.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace {

// Runs the exports through one shared HostLibrary and judges them by their return values and by
// the lines HostLog collects. The fixture installs the log before each case; the table-driven case
// also clears it before each row, so that a count belongs to a single call. When the cases share a
// process their order matters: the first expects no player startup in the log, and the second
// brings it about with a text that parses.
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

class HostArguments : public ::testing::Test {
protected:
    void SetUp() override { HostLog::Install(); }
    // Bound while the fixture is constructed, so before SetUp runs. It is a reference, so the end
    // of a case tears nothing down and the next case works on the same library.
    HostLibrary& T = HostLibrary::Get();
};

// One row of the table. An export has a row for each way of misusing it, so names repeat; the log
// is cleared between rows, which keeps the expected count at one.
struct HostileCall {
    const char* name; // the export, named in its error line
    std::function<void(HostLibrary&)> call;
};

TEST_F(HostArguments, HostileArgumentsGetOneLoggedErrorEach)
{
    const int frequencies[] = {60, 250};
    // The second gain is the only fault in the row that passes both arrays with a count of 2:
    // pointers and counts are valid there, so the refusal must come from looking at the values.
    const float gains[] = {1.0f, kNaN};
    const float loudness[] = {-20.0f};
    const std::vector<HostileCall> calls = {
        {"tavrin_set_plugin_path", [](HostLibrary& t) { t.set_plugin_path(nullptr); }},
        {"tavrin_set_cert_path", [](HostLibrary& t) { t.set_cert_path(nullptr); }},
        {"tavrin_set_player_info", [](HostLibrary& t) { t.set_player_info(nullptr); }},
        {"tavrin_send_log", [](HostLibrary& t) { t.send_log(2, nullptr); }},
        {"tavrin_initialize_file_logging", [](HostLibrary& t) { t.initialize_file_logging(nullptr); }},
        {"tavrin_network_fetch", [](HostLibrary& t) { t.network_fetch(nullptr); }},
        {"tavrin_network_fetch", [](HostLibrary& t) { t.network_fetch("{\"id\":5,\"offset\":-1}"); }},
        {"tavrin_http_send_file", [](HostLibrary& t) { t.http_send_file(1, nullptr, nullptr); }},
        {"tavrin_http_send_data", [](HostLibrary& t) { t.http_send_data(1, "x", -1); }},
        {"tavrin_http_send_data", [](HostLibrary& t) { t.http_send_data(1, nullptr, 5); }},
        {"tavrin_set_offline_media_paths", [](HostLibrary& t) { t.set_offline_media_paths(nullptr); }},
        {"tavrin_assimilate_offline_media_file",
            [](HostLibrary& t) { t.assimilate_offline_media_file(nullptr, "/tmp/x"); }},
        {"tavrin_promote_cached_media_file",
            [](HostLibrary& t) { t.promote_cached_media_file("a", nullptr); }},
        {"tavrin_hard_link_file", [](HostLibrary& t) { t.hard_link_file(nullptr, nullptr); }},
        {"tavrin_set_cache_max_size", [](HostLibrary& t) { t.set_cache_max_size(-1); }},
        {"tavrin_set_buffer_size", [](HostLibrary& t) { t.set_buffer_size(-4096); }},
        {"tavrin_set_caching_limit_wifi", [](HostLibrary& t) { t.set_caching_limit_wifi(-1); }},
        {"tavrin_set_caching_limit_cellular", [](HostLibrary& t) { t.set_caching_limit_cellular(-2); }},
        {"tavrin_set_equalizer_values",
            [&](HostLibrary& t) { t.set_equalizer_values(frequencies, -1, gains, 0); }},
        {"tavrin_set_equalizer_values",
            [&](HostLibrary& t) { t.set_equalizer_values(nullptr, 2, gains, 2); }},
        {"tavrin_set_equalizer_values",
            [&](HostLibrary& t) { t.set_equalizer_values(frequencies, 2, gains, 2); }},
        {"tavrin_set_equalizer_preamp", [](HostLibrary& t) { t.set_equalizer_preamp(kNaN); }},
        {"tavrin_set_preamp", [](HostLibrary& t) { t.set_preamp(-kInf); }},
        {"tavrin_set_dsd_gain", [](HostLibrary& t) { t.set_dsd_gain(kNaN); }},
        {"tavrin_set_dsd_gain", [](HostLibrary& t) { t.set_dsd_gain(1e20f); }},
        {"tavrin_set_visualizer", [](HostLibrary& t) { t.set_visualizer(1, 1, 1, kInf); }},
        {"tavrin_send_visualizer_loudness",
            [&](HostLibrary& t) { t.send_visualizer_loudness(loudness, -1); }},
        {"tavrin_send_visualizer_palette", [](HostLibrary& t) { t.send_visualizer_palette(nullptr, 3); }},
        {"tavrin_analyze_image",
            [](HostLibrary& t) { EXPECT_EQ(TakeText(t.analyze_image(nullptr, -1, 4)), "[]"); }},
        {"tavrin_analyze_image",
            [](HostLibrary& t) { EXPECT_EQ(TakeText(t.analyze_image(nullptr, 4, 4)), "[]"); }},
        {"tavrin_analyze_image_circular_gradient",
            [](HostLibrary& t) {
                // A refused image still answers with the text "[]". The image rows check that
                // inside the call, and the loop below checks the logged error.
                EXPECT_EQ(TakeText(t.analyze_image_circular_gradient(nullptr, 2, -2)), "[]");
            }},
    };
    for (const auto& hostile : calls) {
        HostLog::Clear();
        hostile.call(T);
        // An exact count fails for a silent refusal and for an error logged twice. The check is
        // not fatal, so the remaining rows still run, and the name tells which row failed.
        EXPECT_EQ(HostLog::Errors(hostile.name), 1u) << hostile.name;
    }
    // A port outside 0-65535 is no port.
    EXPECT_EQ(T.http_start(70000), -1);
    EXPECT_EQ(T.http_start(-1), -1);
    // Neither call above yielded a port, so this also checks that stopping is accepted when this
    // case has started nothing.
    T.http_stop();
    // None of these made the player.
    EXPECT_FALSE(HostLog::Contains("BASS: Starting up."));
}

TEST_F(HostArguments, PlayerInfoThatDoesNotParseChangesNothingAndLogsNothing)
{
    // Three ways not to parse: an object cut off after its colon, a complete object followed by
    // stray text, and 1,048,576 opening braces, wrong from the second character because a key must
    // follow the first. The middle one would show a reader that applies the object before it has
    // seen the end of the text.
    T.set_player_info("{\"product\":");
    T.set_player_info("{\"product\":\"P\"} x");
    T.set_player_info(std::string(1 << 20, '{').c_str());
    EXPECT_TRUE(HostLog::Lines().empty());
    // A text that parses reaches the player, which is made for it.
    T.set_player_info("[]");
    // Waits instead of looking once, so the startup line may arrive after set_player_info has
    // returned.
    EXPECT_TRUE(HostLog::WaitFor("BASS: Starting up."));
}

TEST_F(HostArguments, InitReturnsOneStableValue)
{
    const long long first = T.init();
    EXPECT_NE(first, 0);
    // A second init must hand back the first value and not make a new one.
    EXPECT_EQ(T.init(), first);
    T.free(nullptr);
}

TEST_F(HostArguments, LongTextsAreTakenAsTheyAre)
{
    const std::string megabyte(1 << 20, 'a');
    T.set_plugin_path(megabyte.c_str());
    T.set_cert_path(megabyte.c_str());
    T.set_offline_media_paths(("[\"" + megabyte + "\"]").c_str());
    // The path is 1,048,576 characters long, far beyond what the system accepts for a file name,
    // so the link cannot be made and the answer is a plain 0.
    EXPECT_EQ(T.hard_link_file(megabyte.c_str(), megabyte.c_str()), 0);
    // Letters alone contain no path separator, so the answer is 0 and not the 3 that HostCacheTest
    // expects for "../../etc/passwd".
    EXPECT_EQ(T.promote_cached_media_file(megabyte.c_str(), megabyte.c_str()), 0);
    T.send_log(2, megabyte.c_str());
    // Searches for the whole megabyte, so a message cut short on its way to the log would fail
    // here.
    EXPECT_TRUE(HostLog::Contains(megabyte));
    T.set_cert_path("");
}

} // namespace
