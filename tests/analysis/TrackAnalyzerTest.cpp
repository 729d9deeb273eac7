/*
 * Drives a TrackAnalyzer with generated WAV files and checks the order of jobs, the handling of
 * repeats, cancellation, failures and destruction. The worker is made predictable by holding it at
 * the log line that starts a chosen job: holdAt comes first, then the submit, then waitUntilHeld,
 * and release lets the worker go on once the queue is in the wanted state. Results arrive on the
 * worker thread and are collected under a mutex, so a test waits for a number of them and compares
 * the uuids in order. The captured log shows what the results can't: which jobs started, were
 * cancelled or were skipped.
 */
#include "AnalysisTestSupport.h"

#include "analysis/TrackAnalyzer.h"
#include "core/ThreadUtils.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

namespace {

// What the analyzer handed to its callback, and on which thread.
class Results {
public:
    TrackAnalyzer::ResultCallback callback()
    {
        // The lambda keeps a bare pointer to this object, so the object must outlive the analyzer.
        // The fixture member does, as each analyzer is a local of a test body.
        return [this](const std::string& uuid, const AnalysisResult& result) {
            // Linux thread names take at most 15 characters and a terminator; "tavrin-analyzer"
            // has exactly 15.
            char name[16];
            ThreadUtils::CurrentThreadName(name);
            // On Linux the nice value belongs to the thread, so asking with the thread id gives
            // the worker's own value and not that of the main thread.
            const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
            std::lock_guard<std::mutex> lock(m_mutex);
            m_uuids.push_back(uuid);
            m_threadNames.push_back(name);
            m_nice.push_back(nice);
            // Once false it stays false, so a single check at the end covers every result recorded
            // until then.
            m_valid = m_valid && result.valid && result.analysisVersion == 1 && !result.seekprint.empty();
            m_changed.notify_all();
        };
    }

    // Waits (up to a minute) for `count` results.
    std::vector<std::string> waitFor(size_t count)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // A timeout isn't reported: the uuids that did arrive are returned, and the caller's
        // comparison fails and shows which are missing.
        m_changed.wait_for(lock, std::chrono::minutes(1), [&] { return m_uuids.size() >= count; });
        return m_uuids;
    }

    std::vector<std::string> threadNames()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_threadNames;
    }
    std::vector<int> niceValues()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_nice;
    }
    bool allValid()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_valid;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_uuids;
    std::vector<std::string> m_threadNames;
    std::vector<int> m_nice;
    bool m_valid = true;
};

std::string Starting(const std::string& uuid)
{
    return "Analyzer: Starting analysis of " + uuid + ".";
}

class TrackAnalyzerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_path = WriteWav16((m_dir / "tone.wav"), Tone(44100, 1, 1.0, -20.0), 44100, 1);
        // A fatal failure in SetUp keeps the test body from running, so no test submits an empty
        // path.
        ASSERT_FALSE(m_path.empty());
    }

    TempDir m_dir {"tavrin-analysis"};
    LogCapture m_log; // outlives the analyzer, so a held worker is let go first
    std::string m_path;
    Results m_results;
};

} // namespace

TEST_F(TrackAnalyzerTest, RunsJobsInOrderOnceEachOnItsOwnThread)
{
    TrackAnalyzer analyzer(m_results.callback());
    // The hold must be in place before the submit; otherwise the worker could pass the line before
    // anyone waits for it.
    m_log.holdAt(Starting("a"));
    analyzer.submit("a", m_path);
    ASSERT_TRUE(m_log.waitUntilHeld(1));
    // "a" is running and "b" queued: both are pending and not queued again.
    analyzer.submit("b", m_path);
    analyzer.submit("c", m_path);
    analyzer.submit("b", m_path);
    analyzer.submit("a", m_path);
    m_log.release();

    // Submitted were a, b, c, b, a. The last two repeat pending uuids, which leaves a, b, c in the
    // order of their first submit.
    EXPECT_EQ(m_results.waitFor(3), (std::vector<std::string> {"a", "b", "c"}));
    EXPECT_TRUE(m_results.allValid());
    for (const std::string& name : m_results.threadNames()) {
        EXPECT_EQ(name, "tavrin-analyzer");
    }
    for (int nice : m_results.niceValues()) {
        // A higher nice value means a lower priority, so the analysis has to yield to threads
        // running at the default of 0.
        EXPECT_GE(nice, 10);
    }
    EXPECT_EQ(m_log.count(Starting("a")), 1u);
    EXPECT_EQ(m_log.count(Starting("b")), 1u);
}

TEST_F(TrackAnalyzerTest, CancelDropsAQueuedJobAndIgnoresAnUnknownOne)
{
    TrackAnalyzer analyzer(m_results.callback());
    m_log.holdAt(Starting("a"));
    analyzer.submit("a", m_path);
    ASSERT_TRUE(m_log.waitUntilHeld(1));
    analyzer.submit("b", m_path);
    analyzer.submit("c", m_path);
    analyzer.cancel("b");
    analyzer.cancel("unknown");
    m_log.release();
    // "b" was still queued when it was cancelled, so it leaves no trace, not even a start line in
    // the log.
    EXPECT_EQ(m_results.waitFor(2), (std::vector<std::string> {"a", "c"}));
    EXPECT_EQ(m_log.count(Starting("b")), 0u);

    // No longer pending, so it can be submitted again.
    analyzer.submit("b", m_path);
    // The list keeps growing over the test, so the third entry is the resubmitted "b" behind the
    // two earlier results.
    EXPECT_EQ(m_results.waitFor(3), (std::vector<std::string> {"a", "c", "b"}));
}

TEST_F(TrackAnalyzerTest, CancelOfTheRunningJobDeliversNothing)
{
    TrackAnalyzer analyzer(m_results.callback());
    m_log.holdAt(Starting("a"));
    analyzer.submit("a", m_path);
    ASSERT_TRUE(m_log.waitUntilHeld(1));
    // The worker is stopped at the start line here, so the cancel is certain to hit a running job
    // and not a queued one.
    analyzer.cancel("a");
    m_log.release();
    // "b" marks the end of "a": jobs run in order, so a result wrongly delivered for "a" would
    // stand before "b" in the list.
    analyzer.submit("b", m_path);

    EXPECT_EQ(m_results.waitFor(1), (std::vector<std::string> {"b"}));
    const long cancelled = m_log.find("Analyzer: Cancelled during analysis of " + m_path + ".");
    // The run was cut short and has no valid result, hence valid=0 beside cancelled=1. The
    // positions checked below require the cancellation to be logged before the skip.
    const long skipped = m_log.find("Analyzer: Skipped result for a (cancelled=1 valid=0).");
    EXPECT_GE(cancelled, 0);
    EXPECT_GT(skipped, cancelled);
    EXPECT_EQ(m_log.count(Starting("a")), 1u);
}

TEST_F(TrackAnalyzerTest, AUuidAskedForAgainAfterItsRunWasCancelledIsAnalysedAgain)
{
    TrackAnalyzer analyzer(m_results.callback());
    m_log.holdAt(Starting("a"));
    analyzer.submit("a", m_path);
    ASSERT_TRUE(m_log.waitUntilHeld(1));
    analyzer.cancel("a");
    analyzer.submit("a", m_path); // the cancelled run gives nothing: queued again
    analyzer.submit("a", m_path); // already queued again: ignored
    m_log.release();
    // The hold stays armed after a release, and the count includes earlier stops: 2 means that the
    // second run of "a" has reached its start line.
    ASSERT_TRUE(m_log.waitUntilHeld(2));
    m_log.release();

    // Two runs started but one result is delivered, since the first run was cancelled before it
    // could finish.
    EXPECT_EQ(m_results.waitFor(1), (std::vector<std::string> {"a"}));
    EXPECT_EQ(m_log.count("Analyzer: Skipped result for a (cancelled=1 valid=0)."), 1u);
    EXPECT_EQ(m_log.count(Starting("a")), 2u);
}

TEST_F(TrackAnalyzerTest, CancelAllStopsEverythingAndAResubmitRunsOnce)
{
    TrackAnalyzer analyzer(m_results.callback());
    m_log.holdAt(Starting("a"));
    analyzer.submit("a", m_path);
    ASSERT_TRUE(m_log.waitUntilHeld(1));
    analyzer.submit("b", m_path);
    // Hits both kinds of job at once: "a" is running and held, "b" is still queued.
    analyzer.cancelAll();
    analyzer.submit("a", m_path); // queued behind the cancelled run of itself
    m_log.release();
    // The new run of "a" has started: the cancelled one has finished.
    ASSERT_TRUE(m_log.waitUntilHeld(2));
    analyzer.submit("a", m_path); // running: ignored
    analyzer.submit("c", m_path);
    m_log.release();

    // Of the submits a, b, a, a, c the first was cancelled, "b" was dropped and the third "a" was
    // ignored, which leaves a, c.
    EXPECT_EQ(m_results.waitFor(2), (std::vector<std::string> {"a", "c"}));
    EXPECT_EQ(m_log.count("Analyzer: Skipped result for a (cancelled=1 valid=0)."), 1u);
    EXPECT_EQ(m_log.count(Starting("a")), 2u);
    EXPECT_EQ(m_log.count(Starting("b")), 0u);
}

TEST_F(TrackAnalyzerTest, FailedAnalysesAndFailingCallbacksLeaveTheWorkerRunning)
{
    // Written on the worker thread without a lock of its own. Reading it below is ordered by the
    // mutex in Results, because "throws" is handled before "b" is recorded.
    bool thrown = false;
    TrackAnalyzer analyzer([&](const std::string& uuid, const AnalysisResult& result) {
        if (uuid == "throws") {
            thrown = true;
            throw std::runtime_error("host failure");
        }
        m_results.callback()(uuid, result);
    });
    // Nothing creates this file, so opening it fails and the job ends with an invalid result.
    const std::string missing = (m_dir / "missing.wav");
    analyzer.submit("missing", missing);
    analyzer.submit("throws", m_path);
    analyzer.submit("b", m_path);

    // "missing" doesn't reach the callback, and "throws" leaves it before anything is recorded.
    // That "b" arrives proves that the worker survived both.
    EXPECT_EQ(m_results.waitFor(1), (std::vector<std::string> {"b"}));
    EXPECT_TRUE(thrown);
    const long failed = m_log.find("Analyzer: Failed to open file " + missing + " for analysis (BASS error ");
    const long skipped = m_log.find("Analyzer: Skipped result for missing (cancelled=0 valid=0).");
    EXPECT_GE(failed, 0);
    EXPECT_GT(skipped, failed);
}

TEST_F(TrackAnalyzerTest, DestructionStopsWorkInFlight)
{
    const std::string longer = WriteWav16((m_dir / "long.wav"), Tone(44100, 2, 20.0, -20.0), 44100, 2);
    {
        // An empty std::function throws when called, so the analyzer must check for it before
        // delivering a result.
        TrackAnalyzer analyzer(TrackAnalyzer::ResultCallback {}); // no callback at all
        analyzer.submit("first", m_path);
        ASSERT_TRUE(m_log.waitFor("Analyzer: Done " + m_path));
        m_log.holdAt(Starting("long"));
        analyzer.submit("long", longer);
        analyzer.submit("queued", m_path);
        ASSERT_TRUE(m_log.waitUntilHeld(1));
        // Let go right before the block ends, so the destructor meets the worker at the beginning
        // of the longer file with another job still waiting.
        m_log.release();
    }
    // Either cancelled mid-decode or done just before; the queued job is dropped.
    EXPECT_EQ(m_log.count(Starting("queued")), 0u);
    EXPECT_EQ(m_log.count(Starting("long")), 1u);
}
