#include "core/Logger.h"
#include "core/FileLogger.h"
#include "core/FileUtils.h"
#include "core/LogItem.h"
#include "core/Utils.h"
#include "tests/core/TempDir.h"

#include <gtest/gtest.h>

#include <cctype>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr auto kWriteWait = 60s; // bounded, but generous for sanitizer builds on a loaded machine

struct SinkLine {
    LogLevel level;
    std::string message;
};

std::mutex g_sinkMutex;
std::vector<SinkLine> g_sinkLines;

void RecordingSink(LogLevel level, const std::string& message)
{
    std::lock_guard<std::mutex> lock(g_sinkMutex);
    g_sinkLines.push_back({level, message});
}

std::vector<SinkLine> SinkLines()
{
    std::lock_guard<std::mutex> lock(g_sinkMutex);
    return g_sinkLines;
}

std::string ReadFile(const std::string& path)
{
    std::string content;
    FileUtils::ReadWholeFile(path, content);
    return content;
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return lines;
}

// Whether a line starts with a time such as "Dec 18, 2026 01:07:24.123".
bool HasTimePrefix(const std::string& line)
{
    const std::string shape = "Aaa 00, 0000 00:00:00.000";
    if (line.size() < shape.size()) {
        return false;
    }
    for (size_t i = 0; i < shape.size(); ++i) {
        const char c = line[i];
        const bool ok = shape[i] == '0' ? std::isdigit(static_cast<unsigned char>(c)) != 0
            : shape[i] == 'A'           ? std::isupper(static_cast<unsigned char>(c)) != 0
            : shape[i] == 'a'           ? std::islower(static_cast<unsigned char>(c)) != 0
                                        : c == shape[i];
        if (!ok) {
            return false;
        }
    }
    return true;
}

// The line after its time: " [" thread column "] " level " - " message.
std::string AfterTime(const std::string& line)
{
    return HasTimePrefix(line) ? line.substr(25) : "<no time>";
}

// Replaces an engine thread column ("0x" and at least eight lower-case hex
// digits) by "<thread>", so the rest can be compared exactly.
std::string MaskThread(const std::string& rest)
{
    if (rest.compare(0, 4, " [0x") != 0) {
        return rest;
    }
    size_t end = 4;
    while (end < rest.size() && std::isxdigit(static_cast<unsigned char>(rest[end]))
        && !std::isupper(static_cast<unsigned char>(rest[end]))) {
        ++end;
    }
    if (end - 4 < 8 || end >= rest.size() || rest[end] != ']') {
        return rest;
    }
    return " [<thread>" + rest.substr(end);
}

// Every case runs in a process of its own, so the singleton starts fresh here.
std::shared_ptr<FileLogger> StartFileLogging(const std::string& basePath)
{
    Logger::Get().initializeFileLogging(basePath);
    return Logger::Get().fileLogger();
}

} // namespace

TEST(LoggerRedaction, ReplacesTokenAndPasswordValues)
{
    const struct {
        const char* input;
        const char* expected;
    } cases[] = {
        {"GET /a?X-Zuno-Token=abc123&x=1", "GET /a?X-Zuno-Token=<token>&x=1"},
        {"url(token%3Dsecret) done", "url(token=<token>) done"},
        {"password=my secret words", "password=<token>"},
        {"Password=abc TOKEN=def", "Password=abc TOKEN=def"},
        {"accessToken=abc&b=2", "accessToken=<token>&b=2"},
        {"X-Zuno-token=a&token=b&Token=c", "X-Zuno-token=<token>&token=<token>&Token=<token>"},
        {"token=&x token= token)", "token=&x token=<token>)"},
        {"token%3d=abc X-Zuno-Token%3Dv)", "token%3d=abc X-Zuno-Token=<token>)"},
        {"tokentoken=abc", "tokentoken=<token>"},
        {"X-Zuno-Device=Mac&X-Zuno-Token", "X-Zuno-Device=Mac&X-Zuno-Token"},
        {"password=a\nb)c", "password=<token>)c"},
        {"", ""},
        {"token", "token"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Logger::FilterMessage(c.input), c.expected) << c.input;
    }
}

TEST(LoggerRedaction, LongValuesAndLongTextStayLinear)
{
    const std::string value(1 << 20, 'a');
    EXPECT_EQ(Logger::FilterMessage("?token=" + value + "&x=1"), "?token=<token>&x=1");

    std::string almost;
    while (almost.size() < (1u << 20)) {
        almost += "X-Zuno-Toke token%3 password";
    }
    EXPECT_EQ(Logger::FilterMessage(almost), almost);
}

TEST(Logger, LevelNames)
{
    EXPECT_STREQ(Logger::ToString(LogLevel::Error), "ERROR");
    EXPECT_STREQ(Logger::ToString(LogLevel::Warning), "WARNING");
    EXPECT_STREQ(Logger::ToString(LogLevel::Info), "INFO");
    EXPECT_STREQ(Logger::ToString(LogLevel::Debug), "DEBUG");
    EXPECT_STREQ(Logger::ToString(static_cast<LogLevel>(7)), "?");
}

TEST(LogItem, TimeIsTheMomentOfLoggingInLocalTime)
{
    setenv("TZ", "UTC", 1);
    tzset();
    LogItem item(LogLevel::Info, 1, "", "m");
    long now = 0;
    int millis = 0;
    Utils::GetMilliTime(now, millis);
    EXPECT_LE(item.m_seconds, now);
    EXPECT_GE(item.m_seconds, now - 5);

    item.m_seconds = 1797556044;
    item.m_millis = 7;
    EXPECT_STREQ(item.getTime(), "Dec 18, 2026 01:07:24.007");
    EXPECT_EQ(item.getTimeSize(), 25u);
}

TEST(Logger, HostSinkGetsFormattedUnredactedLines)
{
    Logger::Get().setCallback(&RecordingSink);
    Logger::output(
        LogLevel::Info, "", "a %d %s %.1f %zu %lld %x", 5, std::string("s"), 1.25, size_t(7), 9LL, 255u);
    Logger::output(LogLevel::Debug, "", "flag %d", true);
    Logger::output(LogLevel::Warning, "", "BASS: Error [%s] - %d", "BASS_ChannelPlay(handle, FALSE)", 5);
    Logger::output(static_cast<LogLevel>(7), "", "x?token=secret");
    const auto lines = SinkLines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].message, "a 5 s 1.2 7 9 ff");
    EXPECT_EQ(lines[0].level, LogLevel::Info);
    EXPECT_EQ(lines[1].message, "flag 1");
    EXPECT_EQ(lines[2].message, "BASS: Error [BASS_ChannelPlay(handle, FALSE)] - 5");
    EXPECT_EQ(static_cast<int>(lines[3].level), 7);
    EXPECT_EQ(lines[3].message, "x?token=secret");

    Logger::Get().setCallback(nullptr);
    Logger::output(LogLevel::Info, "", "not seen");
    EXPECT_EQ(SinkLines().size(), 4u);
}

TEST(Logger, FormattingErrorDropsTheLine)
{
    TempDir dir;
    Logger::Get().setCallback(&RecordingSink);
    auto fileLogger = StartFileLogging(dir / "base");
    Logger::output(LogLevel::Info, "", "%d %d", 1);
    Logger::output(LogLevel::Info, "", "after");
    ASSERT_TRUE(fileLogger->waitUntilIdle(kWriteWait));
    const auto lines = SinkLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, "after");
    EXPECT_EQ(Lines(ReadFile(dir / "base.log")).size(), 1u);
}

TEST(Logger, IgnoresSigpipe)
{
    Logger::Get();
    struct sigaction action;
    ASSERT_EQ(sigaction(SIGPIPE, nullptr, &action), 0);
    EXPECT_EQ(action.sa_handler, SIG_IGN);
}

TEST(FileLogging, LineFormatRedactionAndTags)
{
    TempDir dir;
    Logger::Get().setCallback(&RecordingSink);
    auto fileLogger = StartFileLogging(dir / "base");
    ASSERT_NE(fileLogger, nullptr);
    Logger::output(LogLevel::Info, "", "hello %d", 42);
    Logger::output(LogLevel::Warning, "Tavrin", "%s", "from the host");
    Logger::output(static_cast<LogLevel>(7), "", "GET /p?X-Zuno-Token=abc&x=1");
    Logger::output(LogLevel::Error, "AVeryLongTag", "long");
    ASSERT_TRUE(fileLogger->waitUntilIdle(kWriteWait));

    const std::string content = ReadFile(dir / "base.log");
    ASSERT_FALSE(content.empty());
    EXPECT_EQ(content.back(), '\n');
    const auto lines = Lines(content);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(MaskThread(AfterTime(lines[0])), " [<thread>] INFO - hello 42");
    EXPECT_EQ(AfterTime(lines[1]), " [  Tavrin] WARNING - from the host");
    EXPECT_EQ(MaskThread(AfterTime(lines[2])), " [<thread>] ? - GET /p?X-Zuno-Token=<token>&x=1");
    EXPECT_EQ(AfterTime(lines[3]), " [AVeryLongTag] ERROR - long");

    const auto sink = SinkLines();
    ASSERT_EQ(sink.size(), 4u);
    EXPECT_EQ(sink[2].message, "GET /p?X-Zuno-Token=abc&x=1");
}

TEST(FileLogging, StartRotatesTheFiveKeptFiles)
{
    TempDir dir;
    const std::string base = dir / "base";
    FileUtils::WriteWholeFile(base + ".log", "old0");
    for (int n = 1; n <= 5; ++n) {
        FileUtils::WriteWholeFile(base + "." + std::to_string(n) + ".log", "old" + std::to_string(n));
    }
    auto fileLogger = StartFileLogging(base);
    Logger::output(LogLevel::Info, "", "fresh");
    ASSERT_TRUE(fileLogger->waitUntilIdle(kWriteWait));

    EXPECT_EQ(fileLogger->getLogPath(0), base + ".log");
    EXPECT_EQ(fileLogger->getLogPath(3), base + ".3.log");
    for (int n = 1; n <= 5; ++n) {
        EXPECT_EQ(ReadFile(base + "." + std::to_string(n) + ".log"), "old" + std::to_string(n - 1));
    }
    const auto lines = Lines(ReadFile(base + ".log"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("INFO - fresh"), std::string::npos);
}

TEST(FileLogging, RotatesAfterTheLineThatCrossesTheLimit)
{
    TempDir dir;
    const std::string base = dir / "base";
    auto fileLogger = StartFileLogging(base);
    const std::string big(FileLogger::kMaxFileSize, 'x');
    Logger::output(LogLevel::Info, "", "%s", big);
    Logger::output(LogLevel::Info, "", "next file");
    ASSERT_TRUE(fileLogger->waitUntilIdle(kWriteWait));

    const std::string previous = ReadFile(base + ".1.log");
    EXPECT_GT(previous.size(), FileLogger::kMaxFileSize);
    EXPECT_EQ(previous.substr(previous.size() - 4), "xxx\n");
    const auto lines = Lines(ReadFile(base + ".log"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("next file"), std::string::npos);
}

TEST(FileLogging, OnlyTheFirstNonEmptyPathCounts)
{
    TempDir dir;
    Logger::Get().setCallback(&RecordingSink);
    Logger::Get().initializeFileLogging("");
    EXPECT_EQ(Logger::Get().fileLogger(), nullptr);
    Logger::output(LogLevel::Info, "", "still reaches the host");
    EXPECT_EQ(SinkLines().size(), 1u);

    auto fileLogger = StartFileLogging(dir / "first");
    Logger::Get().initializeFileLogging(dir / "second");
    EXPECT_EQ(Logger::Get().fileLogger(), fileLogger);
    Logger::output(LogLevel::Info, "", "line");
    ASSERT_TRUE(fileLogger->waitUntilIdle(kWriteWait));
    EXPECT_TRUE(FileUtils::Exists(dir / "first.log"));
    EXPECT_FALSE(FileUtils::Exists(dir / "second.log"));
}

TEST(FileLogging, AFileThatCannotBeOpenedIsTriedAgain)
{
    TempDir dir;
    const std::string folder = dir / "later";
    // Kept for the life of the process, as the logger's own file logger is.
    static FileLogger* fileLogger = new FileLogger(folder + "/base", 0ms);
    fileLogger->log(LogLevel::Info, "", "lost: no folder yet");
    ASSERT_TRUE(fileLogger->waitUntilIdle(kWriteWait));
    ASSERT_TRUE(FileUtils::MakeDirectory(folder));
    fileLogger->log(LogLevel::Info, "", "written once the folder exists");
    ASSERT_TRUE(fileLogger->waitUntilIdle(kWriteWait));
    const auto lines = Lines(ReadFile(folder + "/base.log"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("written once the folder exists"), std::string::npos);
}

TEST(FileLogging, ManyThreadsLoseNoLine)
{
    TempDir dir;
    auto fileLogger = StartFileLogging(dir / "base");
    constexpr int kThreads = 4;
    constexpr int kLinesEach = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kLinesEach; ++i) {
                Logger::output(LogLevel::Debug, "", "thread %d line %d", t, i);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    ASSERT_TRUE(fileLogger->waitUntilIdle(kWriteWait));
    EXPECT_EQ(Lines(ReadFile(dir / "base.log")).size(), static_cast<size_t>(kThreads * kLinesEach));
}
