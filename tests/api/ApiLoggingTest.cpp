/*
 * Checks where log lines sent through the C interface end up: in the registered callback and in
 * the log file. Both are served on other threads, so nothing may be expected right after a send.
 * The callback test registers again, which hands over what is queued, and then reads the recorded
 * lines; the file test reads the file repeatedly until its last line shows up.
 */
#include <tavrin/tavrin.h>

#include "tests/api/ApiTestSupport.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// The two vectors grow together: entry i of userData belongs to entry i of lines.
struct Lines {
    std::vector<std::pair<int, std::string>> lines;
    std::vector<void*> userData;
};
Recorder<Lines> g_lines;

void OnLog(int level, const char* message, void* userData)
{
    g_lines.with([&](Lines& r) {
        r.lines.emplace_back(level, message);
        r.userData.push_back(userData);
    });
}

// Looks for a part of a line, so text that the engine puts around it doesn't matter.
bool Seen(const std::string& text)
{
    for (const auto& [level, line] : g_lines.snapshot().lines) {
        if (line.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

std::string ReadFile(const std::filesystem::path& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The log file is written on the logger's own thread.
std::string WaitForFileLine(const std::filesystem::path& path, const std::string& text)
{
    // 1000 rounds of 5 ms give the writer at least five seconds. After that the content is
    // returned as it is, and the caller's checks fail on what is missing.
    for (int i = 0; i < 1000; ++i) {
        std::string content = ReadFile(path);
        if (content.find(text) != std::string::npos) {
            return content;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return ReadFile(path);
}

TEST(ApiLogging, HostLinesReachTheCallbackUnchangedAndNullsAreRefused)
{
    int tag = 0;
    g_lines.reset();
    tavrin_set_logger_callback(OnLog, &tag);
    // The callback gets level 7 as the number it was sent with.
    tavrin_send_log(7, "x");
    tavrin_send_log(1, "a \"quoted\" line");
    // Null arguments are answered with a log line that names the function, which is checked
    // further down.
    tavrin_send_log(2, nullptr);
    tavrin_initialize_file_logging(nullptr);
    // Registering again hands over every line queued until then.
    tavrin_set_logger_callback(OnLog, &tag);

    const Lines seen = g_lines.snapshot();
    // Fatal, because the first two entries are read by index. The engine's own lines about the
    // refused calls follow them.
    ASSERT_GE(seen.lines.size(), 2u);
    EXPECT_EQ(seen.lines[0], std::make_pair(7, std::string("x")));
    EXPECT_EQ(seen.lines[1], std::make_pair(1, std::string("a \"quoted\" line")));
    for (void* userData : seen.userData) {
        EXPECT_EQ(userData, &tag);
    }
    EXPECT_TRUE(Seen("tavrin_send_log: no message"));
    EXPECT_TRUE(Seen("tavrin_initialize_file_logging: no path"));

    tavrin_set_logger_callback(nullptr, nullptr);
    tavrin_send_log(2, "after switching off");
    // A line sent while no callback is registered must not reach the earlier one.
    EXPECT_FALSE(Seen("after switching off"));
}

TEST(ApiLogging, FileLoggingStartsOnceAndTagsHostLines)
{
    const TempDir temp("tavrin-api-log");
    ASSERT_FALSE(temp.path().empty());
    const std::filesystem::path folder = temp.path();
    const auto base = folder / "engine";
    const auto other = folder / "other";

    tavrin_send_log(2, "before file logging");
    tavrin_initialize_file_logging(base.c_str());
    // File logging is already running, so this call must neither move the output nor create
    // other.log.
    tavrin_initialize_file_logging(other.c_str());
    tavrin_send_log(2, "hello file");
    tavrin_send_log(9, "odd level line");

    // Waits for the line sent last; lines are written in order, so the earlier ones are in the
    // file by then. The engine adds ".log" to the given path.
    const std::string content = WaitForFileLine(folder / "engine.log", "odd level line");
    EXPECT_NE(content.find("hello file"), std::string::npos);
    EXPECT_EQ(content.find("before file logging"), std::string::npos);
    std::istringstream lines(content);
    for (std::string line; std::getline(lines, line);) {
        // Lines of the engine itself can be in the file too, so the tag is checked on host lines
        // alone.
        if (line.find("hello file") != std::string::npos
            || line.find("odd level line") != std::string::npos) {
            EXPECT_NE(line.find("Tavrin"), std::string::npos) << line;
        }
        // Level 9 has no name, so the file shows "?" in its place.
        if (line.find("odd level line") != std::string::npos) {
            EXPECT_NE(line.find("?"), std::string::npos) << line;
        }
    }
    EXPECT_FALSE(std::filesystem::exists(folder / "other.log"));
    tavrin_free(nullptr);
}

} // namespace
