// tavrin-play as a user runs it: a queue of three tones recorded from a real
// sound server's sink, and Ctrl-C in the middle of a queue.
#include "tests/support/AudioFixtures.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/PulseFixture.h"
#include "tests/support/TempDir.h"
#include "tests/support/ToneLevel.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int kRate = 44100;

// A child process with its standard output (and, when asked, its standard
// error as well) read line by line.
class Child {
public:
    explicit Child(const std::vector<std::string>& arguments, bool withStderr = false)
    {
        int pipeFds[2];
        if (pipe(pipeFds) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
        if (withStderr) {
            posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
        }
        posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
        std::vector<char*> argv;
        for (const auto& argument : arguments) {
            argv.push_back(const_cast<char*>(argument.c_str()));
        }
        argv.push_back(nullptr);
        if (posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
            m_pid = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        close(pipeFds[1]);
        m_out = pipeFds[0];
    }
    ~Child()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        if (m_out >= 0) {
            close(m_out);
        }
    }

    bool running() const { return m_pid > 0; }

    // Reads output until a line contains text (true) or ms pass or the output ends.
    bool waitForLine(const std::string& text, int ms)
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        size_t checked = m_lines.size();
        while (std::chrono::steady_clock::now() < until) {
            splitLines();
            for (; checked < m_lines.size(); ++checked) {
                if (m_lines[checked].find(text) != std::string::npos) {
                    return true;
                }
            }
            if (!readSome(until)) {
                return false;
            }
        }
        return false;
    }

    // Waits for the exit; its status, or -1 after ms.
    int wait(int ms)
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < until) {
            readSome(std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
            int status = 0;
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                drain();
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
        }
        return -1;
    }

    void signal(int number) { kill(m_pid, number); }
    const std::vector<std::string>& lines() const { return m_lines; }

private:
    void splitLines()
    {
        for (size_t end; (end = m_pending.find('\n')) != std::string::npos;) {
            m_lines.push_back(m_pending.substr(0, end));
            m_pending.erase(0, end + 1);
        }
    }

    // Everything the child wrote before it ended.
    void drain()
    {
        char buffer[4096];
        for (ssize_t count; (count = read(m_out, buffer, sizeof buffer)) > 0;) {
            m_pending.append(buffer, static_cast<size_t>(count));
        }
        splitLines();
    }

    // False once the output has ended.
    bool readSome(std::chrono::steady_clock::time_point until)
    {
        const auto left
            = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd fd {m_out, POLLIN, 0};
        if (poll(&fd, 1, static_cast<int>(std::max<int64_t>(0, left.count()))) <= 0) {
            return true;
        }
        char buffer[4096];
        const ssize_t count = read(m_out, buffer, sizeof buffer);
        if (count <= 0) {
            return false;
        }
        m_pending.append(buffer, static_cast<size_t>(count));
        return true;
    }

    pid_t m_pid = -1;
    int m_out = -1;
    std::string m_pending;
    std::vector<std::string> m_lines;
};

std::string Tone(const fs::path& folder, const std::string& name, double hz, double seconds)
{
    const int frames = static_cast<int>(seconds * kRate);
    const std::string wav = (folder / (name + ".wav")).string();
    const std::string flac = (folder / (name + ".flac")).string();
    AudioFixtures::WriteWav(wav, AudioFixtures::Sine(kRate, 2, frames, hz, 0.3), kRate, 2, 16);
    EXPECT_TRUE(
        AudioFixtures::Run("flac -s -f -o " + AudioFixtures::Quote(flac) + " " + AudioFixtures::Quote(wav)));
    return flac;
}

std::string Item(const std::string& identifier, const std::string& path, const std::string& ramps)
{
    return "{\"identifier\":\"" + identifier + "\",\"ratingKey\":\"" + identifier
        + "\",\"parts\":[{\"endpoint\":\"file://" + path + "\",\"container\":\"flac\",\"codec\":\"flac\"}]"
        + ramps + "}";
}

class TavrinPlay : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_folder = m_temp.path();
        ASSERT_FALSE(m_folder.empty());
        fs::create_directories(m_folder / "cache");
        setenv("XDG_CACHE_HOME", (m_folder / "cache").c_str(), 1);
    }
    TempDir m_temp {"tavrin-play-test"};
    fs::path m_folder;
};

TEST_F(TavrinPlay, ThreeTonesPlayInOrderWithAGaplessJoinAndACrossfade)
{
    PulseFixture pulse;
    ASSERT_TRUE(pulse.start());
    // 440 Hz, then 660 Hz joined gaplessly (whole cycles, so the waveform goes
    // on unbroken), then 880 Hz overlapping the end of the second by 1 s: its
    // end ramp and the third's start ramp each reach -16 dB after 0.5 s.
    const std::string a = Tone(m_folder, "a", 440.0, 2.0);
    const std::string b = Tone(m_folder, "b", 660.0, 2.0);
    const std::string c = Tone(m_folder, "c", 880.0, 2.5);
    const fs::path queue = m_folder / "queue.json";
    std::ofstream(queue) << "[" << Item("tone-a", a, "") << ","
                         << Item("tone-b", b, ",\"endRamp\":\"-16.0 0.5\"") << ","
                         << Item("tone-c", c, ",\"startRamp\":\"-16.0 0.5\"") << "]";

    ASSERT_TRUE(pulse.startRecording("test_sink", kRate, 2));
    Child player({TAVRIN_PLAY_PATH, "--queue", queue.string()});
    ASSERT_TRUE(player.running());
    EXPECT_EQ(player.wait(60000), 0);
    const std::vector<float> recording = pulse.stopRecording();

    // Every state line is one JSON object; each tone was current in turn.
    std::vector<std::string> order;
    for (const auto& line : player.lines()) {
        EXPECT_EQ(line.front(), '{') << line;
        EXPECT_EQ(line.back(), '}') << line;
        for (const char* id : {"tone-a", "tone-b", "tone-c"}) {
            if (line.find(std::string("\"identifier\":\"") + id) != std::string::npos
                && line.find("\"state\":\"playing\"") != std::string::npos
                && (order.empty() || order.back() != id)) {
                order.push_back(id);
            }
        }
    }
    EXPECT_EQ(order, (std::vector<std::string> {"tone-a", "tone-b", "tone-c"}));

    // 10 ms blocks of the left channel: which tones sound in each.
    constexpr size_t kBlock = kRate / 100;
    constexpr double kPresent = 0.05;
    const size_t frames = recording.size() / 2;
    std::vector<int> tones; // bit 0: a, bit 1: b, bit 2: c
    for (size_t at = 0; at + kBlock <= frames; at += kBlock) {
        const float* block = recording.data() + at * 2;
        tones.push_back((ToneLevel(block, kBlock, 2, 440.0, kRate) > kPresent ? 1 : 0)
            | (ToneLevel(block, kBlock, 2, 660.0, kRate) > kPresent ? 2 : 0)
            | (ToneLevel(block, kBlock, 2, 880.0, kRate) > kPresent ? 4 : 0));
    }
    const auto first = std::find_if(tones.begin(), tones.end(), [](int t) { return t != 0; });
    ASSERT_NE(first, tones.end()) << "nothing was heard";
    const auto last = std::find_if(tones.rbegin(), tones.rend(), [](int t) { return t != 0; }).base();
    std::vector<int> heard(first, last);
    // Runs of the same set of tones, as (set, blocks).
    std::vector<std::pair<int, int>> runs;
    for (const int t : heard) {
        if (runs.empty() || runs.back().first != t) {
            runs.emplace_back(t, 0);
        }
        ++runs.back().second;
    }
    // The long runs, blocks at a change of tone aside: a alone about 2 s, b
    // alone about 1 s, b and c together about 1 s, c alone about 1.5 s. No
    // block of silence anywhere in between.
    std::vector<std::pair<int, int>> longRuns;
    for (const auto& run : runs) {
        EXPECT_NE(run.first, 0) << "a gap of " << run.second * 10 << " ms";
        if (run.second >= 10) {
            longRuns.push_back(run);
        }
    }
    std::ostringstream runsText;
    for (const auto& [set, blocks] : runs)
        runsText << ' ' << set << 'x' << blocks;
    ASSERT_EQ(longRuns.size(), 4u) << "runs (tone set x 10 ms blocks):" << runsText.str();
    EXPECT_EQ(longRuns[0].first, 1);
    EXPECT_NEAR(longRuns[0].second, 200, 10);
    EXPECT_EQ(longRuns[1].first, 2);
    EXPECT_NEAR(longRuns[1].second, 100, 15);
    EXPECT_EQ(longRuns[2].first, 2 | 4);
    EXPECT_NEAR(longRuns[2].second, 100, 15);
    EXPECT_EQ(longRuns[3].first, 4);
    EXPECT_NEAR(longRuns[3].second, 150, 15);

    // The gapless join, sample by sample: the waveform never rests between
    // the first tone and the second (a rest of 0.4 ms would show).
    const size_t joinStart = static_cast<size_t>(first - tones.begin() + 150) * kBlock;
    const size_t joinEnd = joinStart + static_cast<size_t>(kRate);
    int quiet = 0;
    int longestQuiet = 0;
    for (size_t i = joinStart; i < joinEnd && i < frames; ++i) {
        quiet = std::fabs(recording[i * 2]) < 0.002f ? quiet + 1 : 0;
        longestQuiet = std::max(longestQuiet, quiet);
    }
    EXPECT_LT(longestQuiet, 16);
}

TEST_F(TavrinPlay, CtrlCInTheMiddleOfTheQueueStopsCleanly)
{
    // No sound server: the engine plays to its "No sound" device.
    setenv("PULSE_SERVER", "unix:/nonexistent/tavrin-play-test.sock", 1);
    const std::string a = Tone(m_folder, "a", 440.0, 3.0);
    const std::string b = Tone(m_folder, "b", 660.0, 3.0);
    Child player({TAVRIN_PLAY_PATH, a, b});
    ASSERT_TRUE(player.running());
    ASSERT_TRUE(player.waitForLine("\"state\":\"playing\"", 30000));
    player.signal(SIGINT);
    // Exit status 0, also when built with AddressSanitizer, which fails the
    // exit on a leak.
    EXPECT_EQ(player.wait(20000), 0);
}

TEST_F(TavrinPlay, BadArgumentsAreReportedWithoutPlaying)
{
    setenv("PULSE_SERVER", "unix:/nonexistent/tavrin-play-test.sock", 1);
    Child usage({TAVRIN_PLAY_PATH});
    EXPECT_EQ(usage.wait(20000), 2);
    Child missing({TAVRIN_PLAY_PATH, (m_folder / "no-such-file.flac").string()});
    EXPECT_EQ(missing.wait(20000), 1);
    const fs::path queue = m_folder / "broken.json";
    std::ofstream(queue) << "[{\"identifier\":";
    Child broken({TAVRIN_PLAY_PATH, "--queue", queue.string()});
    EXPECT_EQ(broken.wait(20000), 1);
    Child devices({TAVRIN_PLAY_PATH, "--list-devices"});
    // Without a sound server there is no device to list.
    EXPECT_TRUE(devices.waitForLine("[]", 20000));
    EXPECT_EQ(devices.wait(20000), 0);
}

size_t LinesWith(const Child& child, const std::string& text)
{
    return static_cast<size_t>(std::count_if(child.lines().begin(), child.lines().end(),
        [&](const std::string& line) { return line.find(text) != std::string::npos; }));
}

TEST_F(TavrinPlay, AUrlPlaysFromItsServer)
{
    setenv("PULSE_SERVER", "unix:/nonexistent/tavrin-play-test.sock", 1);
    LoopbackHttpServer server;
    LoopbackHttpServer::Response response;
    std::ifstream file(Tone(m_folder, "a", 440.0, 1.0), std::ios::binary);
    response.body.assign(std::istreambuf_iterator<char>(file), {});
    response.headers = {{"Content-Type", "audio/flac"}};
    server.serve("/music/a.flac", response);

    Child player({TAVRIN_PLAY_PATH, server.url("/music/a.flac")});
    ASSERT_TRUE(player.running());
    EXPECT_EQ(player.wait(60000), 0);
    EXPECT_GE(server.requestCount(), 1u);
    EXPECT_GE(LinesWith(player, "\"state\":\"playing\""), 1u);
    for (const auto& request : server.requests()) {
        EXPECT_EQ(request.path, "/music/a.flac");
    }
}

TEST_F(TavrinPlay, FilesThatCannotBePlayedAreSkippedOnce)
{
    setenv("PULSE_SERVER", "unix:/nonexistent/tavrin-play-test.sock", 1);
    const std::string bad = (m_folder / "bad.flac").string();
    std::ofstream(bad) << std::string(20000, 'x');
    const std::string good = Tone(m_folder, "a", 440.0, 1.0);

    // One bad file among good ones: skipped with one line and one removal,
    // and the rest plays.
    Child mixed({TAVRIN_PLAY_PATH, bad, good}, true);
    EXPECT_EQ(mixed.wait(60000), 0);
    EXPECT_EQ(LinesWith(mixed, "could not be played; skipping it"), 1u);
    EXPECT_GE(LinesWith(mixed, "\"identifier\":\"item-2\""), 1u);

    // Nothing that could play: a failure.
    Child allBad({TAVRIN_PLAY_PATH, bad, bad}, true);
    EXPECT_EQ(allBad.wait(60000), 1);
    EXPECT_EQ(LinesWith(allBad, "could not be played; skipping it"), 2u);
}

TEST_F(TavrinPlay, OptionValuesThatMeanNothingAreReported)
{
    setenv("PULSE_SERVER", "unix:/nonexistent/tavrin-play-test.sock", 1);
    const std::string good = Tone(m_folder, "a", 440.0, 0.5);
    for (const char* value : {"abc", "-1", "2x", ""}) {
        Child crossfade({TAVRIN_PLAY_PATH, "--crossfade", value, good}, true);
        EXPECT_EQ(crossfade.wait(20000), 2) << value;
        EXPECT_EQ(LinesWith(crossfade, "--crossfade"), 1u) << value;
    }
    // An unknown device is named, and the default output plays.
    Child device({TAVRIN_PLAY_PATH, "--device", "no-such-sink", good}, true);
    EXPECT_EQ(device.wait(60000), 0);
    EXPECT_EQ(LinesWith(device, "no output device \"no-such-sink\""), 1u);
}

} // namespace
