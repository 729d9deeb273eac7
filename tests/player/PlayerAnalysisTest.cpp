// The player's analysis and cache-completion bridge: the two sets, results
// as JSON checked against the analyzer's own result for the same file,
// cache-completion reports, and injected ramps.
//
// The player is a process-wide singleton that is never destroyed: each case
// runs in a process of its own (as CTest runs them); the binary run whole
// does not pass.

#include "analysis/AnalysisResult.h"
#include "analysis/LoudnessAnalyzer.h"
#include "core/ThreadUtils.h"
#include "streams/CachingAudioStream.h"
#include "tests/player/PlaybackTestSupport.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <atomic>

namespace {

// The host's analysis and cache-completion callbacks.
class Reports {
public:
    // The player hands back the context pointer given in SetUp, so it must be a live Reports. The
    // lock is needed because the player may call from a thread of its own while the test thread
    // reads.
    static void Analysis(void* context, const std::string& json)
    {
        auto* self = static_cast<Reports*>(context);
        std::lock_guard<std::mutex> guard(self->m_mutex);
        self->m_analyses.push_back(json);
        self->m_changed.notify_all();
    }
    static void Cached(void* context, const std::string& uuid)
    {
        auto* self = static_cast<Reports*>(context);
        // The name is taken on the calling thread, before the lock, and stored as a std::string,
        // so the copy outlives this stack buffer.
        char name[16];
        ThreadUtils::CurrentThreadName(name);
        std::lock_guard<std::mutex> guard(self->m_mutex);
        // The uuid and the thread name are pushed under one lock, so equal indexes in the two
        // vectors belong to the same report.
        self->m_cached.push_back(uuid);
        self->m_cachedThreads.push_back(name);
        self->m_changed.notify_all();
    }
    // The analyses received so far for a uuid.
    std::vector<std::string> analysesOf(const std::string& uuid)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        std::vector<std::string> found;
        // A plain text search, not a parse: it relies on the JSON having no space after the colon.
        // The closing quote in the pattern keeps a uuid from matching a longer one that starts
        // with it.
        for (const auto& json : m_analyses)
            if (json.find("\"uuid\":\"" + uuid + "\"") != std::string::npos)
                found.push_back(json);
        return found;
    }
    bool waitForAnalysis(const std::string& uuid, int ms = 20000)
    {
        std::unique_lock<std::mutex> guard(m_mutex);
        // The predicate looks through the whole history, so a result that came before the call
        // counts too, and the wait then returns at once. On timeout it gives false.
        return m_changed.wait_for(guard, std::chrono::milliseconds(ms), [&] {
            for (const auto& json : m_analyses)
                if (json.find("\"uuid\":\"" + uuid + "\"") != std::string::npos)
                    return true;
            return false;
        });
    }
    size_t cachedCount(const std::string& uuid)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return size_t(std::count(m_cached.begin(), m_cached.end(), uuid));
    }
    // Here n is the total received since the test began, not the number of new reports, because
    // the history is not cleared. A test that expects a second report must therefore ask for 2.
    bool waitForCached(const std::string& uuid, size_t n, int ms = 10000)
    {
        std::unique_lock<std::mutex> guard(m_mutex);
        return m_changed.wait_for(guard, std::chrono::milliseconds(ms),
            [&] { return size_t(std::count(m_cached.begin(), m_cached.end(), uuid)) >= n; });
    }
    std::vector<std::string> cachedThreads()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_cachedThreads;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_analyses;
    std::vector<std::string> m_cached;
    std::vector<std::string> m_cachedThreads;
};

// The analysis JSON matches the analyzer's own result for the same file.
void ExpectResultOf(const std::string& json, const std::string& uuid, const std::string& path)
{
    // The flag stays false, so the reference analysis runs to its end, on the test's own thread.
    std::atomic<bool> cancel {false};
    const AnalysisResult expected = LoudnessAnalyzer().analyzeFile(path, cancel);
    ASSERT_TRUE(expected.valid);
    rapidjson::Document document;
    // Full precision makes the parser return the nearest double for each number. The default parse
    // may be off in the last digit, which would break the exact comparisons below.
    document.Parse<rapidjson::kParseFullPrecisionFlag>(json.c_str());
    ASSERT_TRUE(document.IsObject()) << json;
    std::vector<std::string> keys;
    for (const auto& member : document.GetObject())
        keys.push_back(member.name.GetString());
    // The comparison is of ordered lists, and rapidjson keeps members in document order, so a
    // renamed, added, missing or moved key fails here.
    EXPECT_EQ(
        keys, (std::vector<std::string> {"uuid", "startRamp", "endRamp", "seekprint", "analysisVersion"}));
    EXPECT_EQ(document["uuid"].GetString(), uuid);
    EXPECT_EQ(document["analysisVersion"].GetInt(), int(expected.analysisVersion));
    // The ASSERT macros need a function that returns void, and a failure in here leaves just this
    // lambda: the checks after the call still run.
    auto expectRamp = [](const rapidjson::Value& ramp, const std::vector<RampPoint>& points) {
        ASSERT_TRUE(ramp.IsArray());
        ASSERT_EQ(ramp.Size(), points.size());
        for (rapidjson::SizeType i = 0; i < ramp.Size(); ++i) {
            // Compared without tolerance: this holds when the JSON is written with enough digits
            // to read back the very same value.
            EXPECT_EQ(ramp[i]["t"].GetDouble(), double(points[i].t));
            EXPECT_EQ(ramp[i]["db"].GetDouble(), double(points[i].db));
        }
    };
    expectRamp(document["startRamp"], expected.startRamp);
    expectRamp(document["endRamp"], expected.endRamp);
    const rapidjson::Value& seekprint = document["seekprint"];
    // Fatal on a size mismatch, so that the loop below cannot index past the end of the expected
    // values.
    ASSERT_EQ(seekprint.Size(), expected.seekprint.size());
    for (rapidjson::SizeType i = 0; i < seekprint.Size(); ++i)
        EXPECT_EQ(seekprint[i].GetDouble(), double(expected.seekprint[i]));
}

// Fixture that points both player callbacks at its own Reports and makes items whose files can be
// analysed again for comparison.
class PlayerAnalysis : public PlaybackTest {
protected:
    void SetUp() override
    {
        PlaybackTest::SetUp();
        player().setAnalysisCompleteCallback(&Reports::Analysis, &m_reports);
        player().setCacheCompleteCallback(&Reports::Cached, &m_reports);
    }
    void TearDown() override
    {
        // The player outlives the fixture while m_reports is destroyed with it, so the player must
        // drop the pointer before the test object goes.
        player().setAnalysisCompleteCallback(nullptr, nullptr);
        player().setCacheCompleteCallback(nullptr, nullptr);
        PlaybackTest::TearDown();
    }

    // A local WAVE of a loud and a quiet half, so it has ramps.
    std::shared_ptr<MediaItem> toneItem(const std::string& id, double seconds, int rate = 44100)
    {
        const std::string path = m_root + "/" + id + ".wav";
        const int frames = int(seconds * rate);
        std::vector<float> samples = AudioFixtures::Sine(rate, 2, frames, 440.0, 0.5);
        // Samples are interleaved stereo, so half the vector is half the time: 3 s at 44100 Hz
        // gives 264600 samples, and the level drops from sample 132300, which is 1.5 s in. The
        // peak goes from 0.5 to 0.05, 20 dB lower.
        for (size_t i = samples.size() / 2; i < samples.size(); ++i)
            samples[i] *= 0.1f;
        AudioFixtures::WriteWav(path, samples, rate, 2, 16);
        // Kept so that a test can run the analyzer on the same file, or hand its path straight to
        // the player.
        m_paths[id] = path;
        auto part = std::make_shared<MediaPart>("file://" + path, 1411, "wav", "pcm", rate, 2, false);
        return makeItem(id, part, int(seconds * 1000));
    }
    static std::string Uuid(const std::string& id)
    {
        // Must be built from the same source string and "rk-" key that makeItem uses by default.
        // If one changes without the other, the tests wait for a uuid that no item has.
        return MediaItem::ComputeMediaUuid("server://test", "rk-" + id);
    }

    // Waits until the stream of the item is open and fully cached.
    void waitCached(const std::string& id)
    {
        // Polls until the player can resolve a cached file for the uuid. A timeout ends this
        // helper and marks the test failed, but the caller's next statements still run.
        ASSERT_TRUE(WaitUntil([&] {
            std::string path;
            return player().resolveCachedPath(Uuid(id), path);
        })) << id;
    }

    Reports m_reports;
    std::map<std::string, std::string> m_paths;
};

TEST_F(PlayerAnalysis, AnItemOfTheSetIsAnalysedOnceItIsCachedAndTheResultMatchesTheAnalyzer)
{
    // Asked for before it exists: submitted when its caching completes.
    player().setAnalysisSet({Uuid("a")});
    player().enqueue(toneItem("a", 3.0), false);
    ASSERT_TRUE(m_reports.waitForAnalysis(Uuid("a")));
    ExpectResultOf(m_reports.analysesOf(Uuid("a"))[0], Uuid("a"), m_paths["a"]);

    // The same set again changes nothing; a uuid already cached is submitted at once.
    player().setAnalysisSet({Uuid("a")});
    // Item b is cached while it is outside the set, so its analysis can't come from cache
    // completion and must be started by the setAnalysisSet call below.
    player().enqueue(toneItem("b", 3.0), false);
    waitCached("b");
    player().setAnalysisSet({Uuid("a"), Uuid("b"), Uuid("b")});
    ASSERT_TRUE(m_reports.waitForAnalysis(Uuid("b")));
    ExpectResultOf(m_reports.analysesOf(Uuid("b"))[0], Uuid("b"), m_paths["b"]);
    // The log shows starts and the reports show results, so a repeated run of a is noticed even if
    // it delivered nothing. Both are checked after b's result, which gives a repeat time to
    // appear.
    EXPECT_EQ(LogCapture::Count("Analyzer: Starting analysis of " + Uuid("a") + "."), 1u);
    EXPECT_EQ(m_reports.analysesOf(Uuid("a")).size(), 1u);
}

// A long file keeps the analyzer busy; the item queued behind it is taken
// out of the set (its job goes), put back later, and analysed then.
TEST_F(PlayerAnalysis, AUuidTakenOutWhileQueuedIsDroppedAndAnalysedWhenPutBack)
{
    // The length is what keeps the analyzer busy. The low rate keeps the file small: 600 s at 8000
    // Hz is 4.8 million frames, about 19 MB, against some 106 MB at 44100 Hz.
    player().enqueue(toneItem("long", 600.0, 8000), false);
    player().enqueue(toneItem("short", 3.0), false);
    // Both items are cached first, so both jobs are submitted by the first setAnalysisSet call and
    // the second call finds the short one still waiting.
    waitCached("long");
    waitCached("short");
    player().setAnalysisSet({Uuid("long"), Uuid("short")});
    player().setAnalysisSet({Uuid("long")});
    ASSERT_TRUE(m_reports.waitForAnalysis(Uuid("long"), 60000));
    // Nothing may follow: a job still queued would start at once after the
    // long one's result, well within this.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(m_reports.analysesOf(Uuid("short")).empty()) << "the dropped job ran";
    // An empty result list alone would also fit a job that started and was cancelled; the log
    // count shows that it did not start.
    EXPECT_EQ(LogCapture::Count("Analyzer: Starting analysis of " + Uuid("short") + "."), 0u);

    // The long uuid stays in the set throughout, so the short one is the sole newcomer here.
    player().setAnalysisSet({Uuid("long"), Uuid("short")});
    ASSERT_TRUE(m_reports.waitForAnalysis(Uuid("short")));
    ExpectResultOf(m_reports.analysesOf(Uuid("short"))[0], Uuid("short"), m_paths["short"]);
}

TEST_F(PlayerAnalysis, TakingARunningAnalysisOutOfTheSetStopsItWithoutAResult)
{
    player().enqueue(toneItem("long", 600.0, 8000), false);
    waitCached("long");
    player().setAnalysisSet({Uuid("long")});
    // Waiting for the start makes sure that the removal meets a running job. Without it the job
    // might still be queued, which is the case of the previous test.
    ASSERT_TRUE(LogCapture::WaitFor("Analyzer: Starting analysis of " + Uuid("long") + "."));
    player().setAnalysisSet({});
    // The text stops after "cancelled=1" so that whatever the log line says next doesn't matter.
    // Once it is logged the job's outcome is settled, and the check below needs no further wait.
    ASSERT_TRUE(LogCapture::WaitFor("Analyzer: Skipped result for " + Uuid("long") + " (cancelled=1"));
    EXPECT_TRUE(m_reports.analysesOf(Uuid("long")).empty());
}

TEST_F(PlayerAnalysis, ALongFormItemIsSkippedAtCacheCompletionButNotWhenAskedForLater)
{
    player().setAnalysisSet({Uuid("book")});
    auto book = toneItem("book", 3.0);
    // Set before enqueue, because caching of a local file may complete soon after it and the flag
    // is looked at then.
    book->longFormAudio = true;
    player().enqueue(book, false);
    ASSERT_TRUE(LogCapture::WaitFor("Analyzer: Skipping long-form item " + Uuid("book") + "."));
    // Setting the same set again changes nothing, so the uuid has to leave the set before it can
    // count as newly asked for.
    player().setAnalysisSet({});
    player().setAnalysisSet({Uuid("book")});
    ASSERT_TRUE(m_reports.waitForAnalysis(Uuid("book")));
    ExpectResultOf(m_reports.analysesOf(Uuid("book"))[0], Uuid("book"), m_paths["book"]);
}

TEST_F(PlayerAnalysis, CacheCompletionsAreReportedOnceWhileInTheSet)
{
    player().enqueue(toneItem("a", 3.0), false);
    waitCached("a");
    EXPECT_EQ(m_reports.cachedCount(Uuid("a")), 0u) << "not in the set";

    player().setCacheCompletionSet({Uuid("a")});
    ASSERT_TRUE(m_reports.waitForCached(Uuid("a"), 1));
    char name[16];
    // The reporting thread's name must differ from that of this test thread, which made the
    // setCacheCompletionSet call: the report is not delivered from inside the call.
    EXPECT_NE(m_reports.cachedThreads()[0], ThreadUtils::CurrentThreadName(name))
        << "on a worker-pool thread";
    player().setCacheCompletionSet({Uuid("a")});
    // A repeated report would be a job in the pool. Draining lets it run before the count is read,
    // so the count of 1 isn't just read too early.
    ASSERT_TRUE(DrainWorkerPool());
    EXPECT_EQ(m_reports.cachedCount(Uuid("a")), 1u) << "reported again";

    // Out and back in: reported again.
    player().setCacheCompletionSet({});
    player().setCacheCompletionSet({Uuid("a")});
    ASSERT_TRUE(m_reports.waitForCached(Uuid("a"), 2));

    // Without a callback nothing is recorded as reported: it comes later.
    player().setCacheCompleteCallback(nullptr, nullptr);
    player().setCacheCompletionSet({});
    player().setCacheCompletionSet({Uuid("a")});
    // The attempt made without a callback must be over before the callback is restored. Otherwise
    // a late job could find the new callback and report on its own, and the last call would prove
    // nothing.
    ASSERT_TRUE(DrainWorkerPool());
    player().setCacheCompleteCallback(&Reports::Cached, &m_reports);
    // The same set as before, yet this time it does lead to a report, since the earlier attempt
    // was not recorded as one. The total then goes from 2 to 3.
    player().setCacheCompletionSet({Uuid("a")});
    ASSERT_TRUE(m_reports.waitForCached(Uuid("a"), 3));
}

// A finished pre-cache of the play queue is analysed, not reported.
TEST_F(PlayerAnalysis, APreCacheIsAnalysedButNotReported)
{
    // The returned item is dropped on purpose: the call is made for the file it writes and the
    // path it records. Nothing is enqueued, so the player has no stream for this uuid.
    toneItem("pre", 3.0);
    player().setAnalysisSet({Uuid("pre")});
    player().setCacheCompletionSet({Uuid("pre")});
    player().onTrackCachedForAnalysis(Uuid("pre"), m_paths["pre"]);
    ASSERT_TRUE(m_reports.waitForAnalysis(Uuid("pre")));
    EXPECT_EQ(m_reports.cachedCount(Uuid("pre")), 0u);
    player().onTrackCachedForAnalysis(Uuid("pre"), ""); // no file: nothing
}

TEST_F(PlayerAnalysis, TheResultJsonAlwaysHoldsBothRamps)
{
    AnalysisResult result;
    result.valid = true;
    result.analysisVersion = 1;
    // The uuids u, v and w are in no analysis set, and the results are passed in by hand. The
    // checks below don't wait, so they also require the callback to run within this call.
    player().onAnalysisComplete("u", result);
    result.startRamp = {{0.5f, -3.0f}};
    result.seekprint = {-20.0f, -18.25f};
    player().onAnalysisComplete("v", result);
    result.valid = false;
    player().onAnalysisComplete("w", result);
    ASSERT_EQ(m_reports.analysesOf("u").size(), 1u);
    EXPECT_EQ(m_reports.analysesOf("u")[0],
        R"({"uuid":"u","startRamp":[],"endRamp":[],"seekprint":[],"analysisVersion":1})");
    // The numbers 0.5, -3, -20 and -18.25 are exact in binary, so their printed form is short and
    // the whole text can be compared.
    EXPECT_EQ(m_reports.analysesOf("v")[0],
        R"({"uuid":"v","startRamp":[{"t":0.5,"db":-3.0}],"endRamp":[],"seekprint":[-20.0,-18.25],"analysisVersion":1})");
    EXPECT_TRUE(m_reports.analysesOf("w").empty()) << "an invalid result never reaches the host";
}

TEST_F(PlayerAnalysis, InjectedRampsRewriteTheCurrentAndNextItemsOnly)
{
    auto a = toneItem("a", 4.0);
    auto b = toneItem("b", 2.0);
    auto c = toneItem("c", 2.0);
    player().enqueue(a, false);
    player().enqueue(b, false);
    player().enqueue(c, false);
    waitCached("b");
    // The next stream must exist and have a channel before ramps are injected, or there would be
    // no transition to time again for b.
    ASSERT_TRUE(WaitUntil([&] { return player().nextStream() && player().nextStream()->channel() != 0; }));

    player().injectTrackAnalysis(Uuid("a"), "not json");
    EXPECT_TRUE(
        LogCapture::Contains("Analyzer: injectTrackAnalysis got malformed JSON for " + Uuid("a") + "."));
    player().injectTrackAnalysis(Uuid("a"), "[1, 2]");
    // An array is valid JSON but not an object, and it is turned down with the same message, so
    // the count reaches 2.
    EXPECT_EQ(LogCapture::Count("injectTrackAnalysis got malformed JSON"), 2u);

    // Only an end ramp, with points that cannot be: the start ramp empties,
    // the unusable points are skipped.
    LogCapture::Clear();
    player().injectTrackAnalysis(Uuid("a"),
        R"({"endRamp":[{"t":1.5,"db":-6},{"t":"x","db":1},{"db":2},{"t":-1,"db":2},3,{"t":0.25,"db":-12,"t":9}]})");
    EXPECT_TRUE(LogCapture::Contains("Analyzer: Injecting ramps into in-flight item " + Uuid("a") + "."));
    EXPECT_EQ(a->startRamp, "");
    // Each point is written as level, then time, with four decimals, in the order given and not
    // sorted by time. Of the six entries two survive: the first, and the last, where the first of
    // its two "t" members (0.25, not 9) is used.
    EXPECT_EQ(a->endRamp, "-6.0000 1.5000;-12.0000 0.2500");

    // The next item gets ramps too; the transition is timed again.
    LogCapture::Clear();
    player().injectTrackAnalysis(Uuid("b"), R"({"startRamp":[{"t":0.5,"db":-20},{"t":1.0,"db":-3}]})");
    EXPECT_EQ(b->startRamp, "-20.0000 0.5000;-3.0000 1.0000");
    // Either message will do: the first kind or the failure to go gapless both show that the
    // transition was worked out again. The log was cleared just before, so neither can be left
    // over from the enqueue.
    EXPECT_TRUE(LogCapture::Contains("BASS: We're") || LogCapture::Contains("BASS: Couldn't gaplessly"))
        << "no new schedule";

    // An item further back is not touched.
    LogCapture::Clear();
    // Item c comes two places after the current one, so the call must leave its ramp empty and log
    // no injection.
    player().injectTrackAnalysis(Uuid("c"), R"({"startRamp":[{"t":0.5,"db":-20}]})");
    EXPECT_EQ(c->startRamp, "");
    EXPECT_FALSE(LogCapture::Contains("Analyzer: Injecting"));
}

TEST_F(PlayerAnalysis, InjectingIntoACurrentItemWithoutANextOneSchedulesNothing)
{
    auto a = toneItem("a", 3.0);
    player().enqueue(a, false);
    waitCached("a");
    LogCapture::Clear();
    player().injectTrackAnalysis(
        Uuid("a"), R"({"startRamp":[{"t":0.5,"db":-20}],"endRamp":[{"t":0.5,"db":-20}]})");
    EXPECT_EQ(a->startRamp, "-20.0000 0.5000");
    EXPECT_EQ(a->endRamp, "-20.0000 0.5000");
    // These are the two messages that the previous test accepts as a new schedule. With no next
    // item there is no transition to time, though both ramps of the current item are still
    // rewritten.
    EXPECT_FALSE(LogCapture::Contains("BASS: We're"));
    EXPECT_FALSE(LogCapture::Contains("BASS: Couldn't gaplessly"));
}

} // namespace
