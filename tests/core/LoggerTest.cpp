#include "core/Logger.h"
#include "core/FileLogger.h"
#include "core/FileUtils.h"
#include "core/LogItem.h"
#include "core/Utils.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cctype>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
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

// A file logger of the test's own, kept for the life of the process as the
// logger's own one is: its thread is never stopped.
FileLogger& KeptFileLogger(const std::string& basePath, std::chrono::milliseconds reopenInterval = 1000ms)
{
    static auto* kept = new std::vector<FileLogger*>;
    kept->push_back(new FileLogger(basePath, reopenInterval));
    return *kept->back();
}

// The logger's own file logging can be switched on once per process and then
// keeps its first path: every case that goes through it shares this one, so
// the binary passes whether its cases run in one process or each in its own.
struct ProcessFileLogging {
    ProcessFileLogging()
    {
        Logger::Get().initializeFileLogging(base);
        fileLogger = Logger::Get().fileLogger();
    }
    TempDir dir;
    std::string base = dir / "process";
    std::shared_ptr<FileLogger> fileLogger;
};

const ProcessFileLogging& SharedFileLogging()
{
    // Destroyed at exit, which removes the folder; the logger keeps its own
    // reference to the file logger.
    static ProcessFileLogging shared;
    return shared;
}

// How many lines the shared log file holds once everything queued is written.
size_t SharedFileMark()
{
    EXPECT_TRUE(SharedFileLogging().fileLogger->waitUntilIdle(kWriteWait));
    return Lines(ReadFile(SharedFileLogging().base + ".log")).size();
}

// The lines of the shared log file after `mark` that contain `text`.
std::vector<std::string> SharedFileLinesWith(size_t mark, const std::string& text)
{
    EXPECT_TRUE(SharedFileLogging().fileLogger->waitUntilIdle(kWriteWait));
    const auto lines = Lines(ReadFile(SharedFileLogging().base + ".log"));
    std::vector<std::string> found;
    for (size_t i = mark; i < lines.size(); ++i) {
        if (lines[i].find(text) != std::string::npos) {
            found.push_back(lines[i]);
        }
    }
    return found;
}

// Installs the recording sink, emptied, for one case.
class LoggerSinkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        {
            std::lock_guard<std::mutex> lock(g_sinkMutex);
            g_sinkLines.clear();
        }
        Logger::Get().setCallback(&RecordingSink);
    }
    void TearDown() override { Logger::Get().setCallback(nullptr); }
};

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

TEST_F(LoggerSinkTest, HostSinkGetsFormattedUnredactedLines)
{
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

// The host hears a line first, unredacted; the file gets the redacted copy.
TEST_F(LoggerSinkTest, FileLoggingGetsTheRedactedCopyOfEachLine)
{
    ASSERT_NE(SharedFileLogging().fileLogger, nullptr);
    const size_t mark = SharedFileMark();
    Logger::output(LogLevel::Info, "", "wiring %s?X-Zuno-Token=%s&x=1", "GET /p", "abc");
    const auto sink = SinkLines();
    ASSERT_EQ(sink.size(), 1u);
    EXPECT_EQ(sink[0].message, "wiring GET /p?X-Zuno-Token=abc&x=1");
    const auto lines = SharedFileLinesWith(mark, "wiring GET /p");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(MaskThread(AfterTime(lines[0])), " [<thread>] INFO - wiring GET /p?X-Zuno-Token=<token>&x=1");
}

// Formats are checked when the call is compiled, but an argument can still
// make formatting fail at run time (a "*" width out of range): the line then
// goes to both sinks as its raw format, marked, and the caller goes on.
TEST_F(LoggerSinkTest, ALineThatCannotBeFormattedGoesOutAsItsFormat)
{
    const size_t mark = SharedFileMark();
    Logger::output(LogLevel::Warning, "", "unformattable %*d token=%s", INT_MIN, 1, "secret");
    Logger::output(LogLevel::Info, "", "after the unformattable one");
    const auto sink = SinkLines();
    ASSERT_EQ(sink.size(), 2u);
    EXPECT_EQ(sink[0].level, LogLevel::Warning);
    EXPECT_EQ(sink[0].message.rfind(Logger::kUnformattedMarker, 0), 0u) << sink[0].message;
    EXPECT_NE(sink[0].message.find("] unformattable %*d token=%s"), std::string::npos) << sink[0].message;
    EXPECT_EQ(sink[0].message.find("secret"), std::string::npos) << "arguments stay out of it";
    EXPECT_EQ(sink[1].message, "after the unformattable one");
    const auto lines = SharedFileLinesWith(mark, "unformattable %*d");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("WARNING - [unformatted: "), std::string::npos) << lines[0];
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
    FileLogger& fileLogger = KeptFileLogger(dir / "base");
    fileLogger.log(LogLevel::Info, "", "hello 42");
    fileLogger.log(LogLevel::Warning, "Tavrin", "from the host");
    fileLogger.log(static_cast<LogLevel>(7), "", "GET /p?X-Zuno-Token=abc&x=1");
    fileLogger.log(LogLevel::Error, "AVeryLongTag", "long");
    ASSERT_TRUE(fileLogger.waitUntilIdle(kWriteWait));

    const std::string content = ReadFile(dir / "base.log");
    ASSERT_FALSE(content.empty());
    EXPECT_EQ(content.back(), '\n');
    const auto lines = Lines(content);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(MaskThread(AfterTime(lines[0])), " [<thread>] INFO - hello 42");
    EXPECT_EQ(AfterTime(lines[1]), " [  Tavrin] WARNING - from the host");
    EXPECT_EQ(MaskThread(AfterTime(lines[2])), " [<thread>] ? - GET /p?X-Zuno-Token=<token>&x=1");
    EXPECT_EQ(AfterTime(lines[3]), " [AVeryLongTag] ERROR - long");
}

TEST(FileLogging, StartRotatesTheFiveKeptFiles)
{
    TempDir dir;
    const std::string base = dir / "base";
    FileUtils::WriteWholeFile(base + ".log", "old0");
    for (int n = 1; n <= 5; ++n) {
        FileUtils::WriteWholeFile(base + "." + std::to_string(n) + ".log", "old" + std::to_string(n));
    }
    FileLogger& fileLogger = KeptFileLogger(base);
    fileLogger.log(LogLevel::Info, "", "fresh");
    ASSERT_TRUE(fileLogger.waitUntilIdle(kWriteWait));

    EXPECT_EQ(fileLogger.getLogPath(0), base + ".log");
    EXPECT_EQ(fileLogger.getLogPath(3), base + ".3.log");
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
    FileLogger& fileLogger = KeptFileLogger(base);
    fileLogger.log(LogLevel::Info, "", std::string(FileLogger::kMaxFileSize, 'x'));
    fileLogger.log(LogLevel::Info, "", "next file");
    ASSERT_TRUE(fileLogger.waitUntilIdle(kWriteWait));

    const std::string previous = ReadFile(base + ".1.log");
    EXPECT_GT(previous.size(), FileLogger::kMaxFileSize);
    EXPECT_EQ(previous.substr(previous.size() - 4), "xxx\n");
    const auto lines = Lines(ReadFile(base + ".log"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("next file"), std::string::npos);
}

TEST_F(LoggerSinkTest, OnlyTheFirstNonEmptyPathCounts)
{
    // An empty path changes nothing, whether file logging is already on or not.
    const auto before = Logger::Get().fileLogger();
    Logger::Get().initializeFileLogging("");
    EXPECT_EQ(Logger::Get().fileLogger(), before);
    Logger::output(LogLevel::Info, "", "still reaches the host");
    EXPECT_EQ(SinkLines().size(), 1u);

    // SharedFileLogging is the only first path in this binary.
    const auto& shared = SharedFileLogging();
    ASSERT_NE(shared.fileLogger, nullptr);
    EXPECT_EQ(shared.fileLogger->getLogPath(0), shared.base + ".log");
    TempDir dir;
    const size_t mark = SharedFileMark();
    Logger::Get().initializeFileLogging(dir / "second");
    EXPECT_EQ(Logger::Get().fileLogger(), shared.fileLogger);
    Logger::output(LogLevel::Info, "", "first path only");
    EXPECT_EQ(SharedFileLinesWith(mark, "first path only").size(), 1u);
    EXPECT_FALSE(FileUtils::Exists(dir / "second.log"));
}

TEST(FileLogging, AFileThatCannotBeOpenedIsTriedAgain)
{
    TempDir dir;
    const std::string folder = dir / "later";
    FileLogger& fileLogger = KeptFileLogger(folder + "/base", 0ms);
    fileLogger.log(LogLevel::Info, "", "lost: no folder yet");
    ASSERT_TRUE(fileLogger.waitUntilIdle(kWriteWait));
    ASSERT_TRUE(FileUtils::MakeDirectory(folder));
    fileLogger.log(LogLevel::Info, "", "written once the folder exists");
    ASSERT_TRUE(fileLogger.waitUntilIdle(kWriteWait));
    const auto lines = Lines(ReadFile(folder + "/base.log"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("written once the folder exists"), std::string::npos);
}

// Lines logged through the logger from several threads at once all reach the file.
TEST(FileLogging, ManyThreadsLoseNoLine)
{
    const size_t mark = SharedFileMark();
    constexpr int kThreads = 4;
    constexpr int kLinesEach = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kLinesEach; ++i) {
                Logger::output(LogLevel::Debug, "", "many threads: thread %d line %d", t, i);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(SharedFileLinesWith(mark, "many threads: ").size(), static_cast<size_t>(kThreads * kLinesEach));
}
