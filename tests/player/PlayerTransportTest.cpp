// The player's transport on device 0: pause and resume with their fades,
// seeks, stop, the idle switch, interruptions and the resume retries.
//
// The player is a process-wide singleton that is never destroyed: each case
// runs in a process of its own (as CTest runs them); the binary run whole
// does not pass.

#include "core/Settings.h"
#include "core/ThreadPool.h"
#include "player/AudioSession.h"
#include "player/Mixer.h"
#include "streams/CachingAudioStream.h"
#include "tests/player/PlaybackTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>

namespace {

constexpr int kRate = 44100;

// Slides run in real time while the device output advances in samples; a
// sanitizer build paces the output less evenly, so a fade's length in samples
// gets more room there.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool kSlowBuild = true;
#else
constexpr bool kSlowBuild = false;
#endif
constexpr size_t kWindow = 441; // 10 ms of frames

// RMS of each 10 ms window of interleaved stereo samples.
std::vector<double> WindowRms(const std::vector<float>& samples)
{
    std::vector<double> rms;
    for (size_t start = 0; start + kWindow * 2 <= samples.size(); start += kWindow * 2) {
        double sum = 0.0;
        for (size_t i = start; i < start + kWindow * 2; ++i)
            sum += double(samples[i]) * double(samples[i]);
        rms.push_back(std::sqrt(sum / double(kWindow * 2)));
    }
    return rms;
}

// The first window at or after `from` that satisfies `match`, or -1.
long FirstWindow(const std::vector<double>& rms, size_t from, const std::function<bool(double)>& match)
{
    for (size_t i = from; i < rms.size(); ++i)
        if (match(rms[i]))
            return long(i);
    return -1;
}

class PlayerTransport : public PlaybackTest {
protected:
    static constexpr double kAmplitude = 0.5;
    const double kFull = kAmplitude / std::sqrt(2.0);

    std::shared_ptr<MediaItem> sineItem(const std::string& id, double seconds)
    {
        const std::string path = m_root + "/" + id + ".wav";
        const int frames = int(seconds * kRate);
        AudioFixtures::WriteWav(path, AudioFixtures::Sine(kRate, 2, frames, 441.0, kAmplitude), kRate, 2, 32);
        auto part = std::make_shared<MediaPart>("file://" + path, 1411, "wav", "pcm", kRate, 2, false);
        return makeItem(id, part, int(seconds * 1000));
    }

    // Waits until the output has played full level for `ms`.
    void waitForFullLevel(int ms)
    {
        ASSERT_TRUE(WaitUntil([&] {
            const std::vector<double> rms = WindowRms(m_capture.waitFor(0));
            const size_t need = size_t(ms) / 10;
            if (rms.size() < need)
                return false;
            for (size_t i = rms.size() - need; i < rms.size(); ++i)
                if (rms[i] < kFull * 0.95)
                    return false;
            return true;
        }));
    }
};

TEST_F(PlayerTransport, PauseFadesOutIn300MsAndResumeFadesIn)
{
    recordStates();
    player().enqueue(sineItem("s", 6.0), false);
    waitForFullLevel(300);
    player().pause(false);
    ASSERT_TRUE(LogCapture::WaitFor("BASS: Stream s is paused."));
    ASSERT_TRUE(m_states.waitFor([](const StateReport& r) { return r.state == "paused"; }));
    // Once paused, the item goes back to what was heard, and holds there.
    ASSERT_TRUE(LogCapture::WaitFor("BASS: Stream s holds at "));
    const double heldAt = player().currentStream()->position();
    m_capture.waitFor(m_capture.waitFor(0).size() / 2 + kRate / 5); // 200 ms more output
    EXPECT_EQ(player().currentStream()->position(), heldAt) << "the item went on while paused";

    player().play();
    ASSERT_TRUE(m_states.waitFor([](const StateReport& r) { return r.state == "playing"; }));
    waitForFullLevel(200);

    const std::vector<double> rms = WindowRms(m_capture.waitFor(0));
    const long fadeStart = FirstWindow(rms, 0, [&](double v) { return v > kFull * 0.95; });
    ASSERT_GE(fadeStart, 0);
    const long fading = FirstWindow(rms, size_t(fadeStart), [&](double v) { return v < kFull * 0.9; });
    // The fades are logarithmic: the level falls to silence (or rises from
    // it) in dB over the whole fade.
    const long silent = FirstWindow(rms, size_t(fading), [&](double v) { return v < 1e-6; });
    ASSERT_GE(fading, 0);
    ASSERT_GE(silent, 0);
    EXPECT_NEAR(double(silent - fading) * 10.0, 300.0, 50.0) << "the pause fade";
    const long rising = FirstWindow(rms, size_t(silent), [&](double v) { return v > 1e-6; });
    const long full = FirstWindow(rms, size_t(rising), [&](double v) { return v > kFull * 0.95; });
    ASSERT_GE(rising, 0);
    ASSERT_GE(full, 0);
    // No snatch of what was mixed before the pause, and no gap, on the way up.
    const long gap = FirstWindow(rms, size_t(rising), [&](double v) { return v < 1e-6; });
    EXPECT_TRUE(gap < 0 || gap > full) << "silence at " << gap << " before full level at " << full;
    EXPECT_TRUE(LogCapture::Contains("BASS: Sliding volume to 100.0 over 300 ms."));
    // The resume fade rises from silence over 300 ms.
    EXPECT_LT(rms[size_t(rising)], kFull * 0.01) << "the resume fade did not start from silence";
    EXPECT_NEAR(double(full - rising) * 10.0, 300.0, kSlowBuild ? 150.0 : 50.0) << "the resume fade";
    // Within 3 s the idle job finds the player awake: no flush, no reset.
    EXPECT_FALSE(LogCapture::Contains("BASS: Pausing audio output"));
}

// The runs of counting frames at full level in the output, as the first
// item frame of each and its length.
std::vector<std::pair<long, long>> CountingRuns(const std::vector<float>& out)
{
    std::vector<std::pair<long, long>> runs;
    long previous = -2;
    for (size_t f = 0; f * 2 + 1 < out.size(); ++f) {
        const double scaled = double(out[f * 2]) * 65536.0;
        const bool whole = out[f * 2] > 0.0f && out[f * 2 + 1] == -out[f * 2] && scaled == std::round(scaled);
        const long frame = whole ? long(scaled) - 1 : -2;
        if (whole && frame == previous + 1 && !runs.empty())
            ++runs.back().second;
        else if (whole)
            runs.push_back({frame, 1});
        previous = frame;
    }
    std::erase_if(runs, [](const auto& run) { return run.second < long(kWindow); });
    return runs;
}

// A long-form item goes back 0.9 s from where the listener was when its pause
// fade ended: the fade-out is heard, then the item comes back that much earlier.
TEST_F(PlayerTransport, APausedLongFormItemResumesNineTenthsOfASecondBeforeWhereItStopped)
{
    auto book = countingItem("book", 0, kRate * 4);
    book->longFormAudio = true;
    player().enqueue(book, false);
    ASSERT_TRUE(WaitUntil([&] { return HeardPosition(player()) > 1.5; }));
    player().pause(false);
    ASSERT_TRUE(LogCapture::WaitFor("BASS: Stream book is paused."));
    ASSERT_TRUE(player().play());
    // Past the fade-in, at full level again.
    ASSERT_TRUE(WaitUntil([&] {
        const auto runs = CountingRuns(m_capture.waitFor(0));
        return runs.size() >= 2 && runs.back().second > kRate / 10;
    }));
    const auto runs = CountingRuns(m_capture.waitFor(0));
    ASSERT_EQ(runs.size(), 2u);
    // From the last frame at full level: the 300 ms fade-out, back 0.9 s,
    // then the 300 ms fade-in up to the next frame at full level.
    const long fadeStart = runs[0].first + runs[0].second;
    const long expected = fadeStart + kRate * 3 / 10 - kRate * 9 / 10 + kRate * 3 / 10;
    EXPECT_GE(runs[1].first, expected - kRate / 50);
    EXPECT_LE(runs[1].first, expected + kRate / 10) << "not 0.9 s before where it stopped";
}

TEST_F(PlayerTransport, AnImmediatePauseIdlesTheOutputAtOnce)
{
    player().enqueue(sineItem("s", 4.0), false);
    waitForFullLevel(100);
    player().pause(true);
    ASSERT_TRUE(LogCapture::WaitFor("BASS: Pausing audio output (after delay: 0)", 2000));
    EXPECT_EQ(player().state(), "paused");
    EXPECT_TRUE(player().playPause()) << "it was paused";
    EXPECT_EQ(player().state(), "playing");
    EXPECT_FALSE(player().playPause());
    EXPECT_EQ(player().state(), "paused");
}

// A pause while the item still opens (its bytes are held back): the state
// reads "paused" at once, the item opens paused and nothing sounds until the
// listener resumes.
TEST_F(PlayerTransport, APauseWhileTheItemOpensHoldsItPaused)
{
    const std::string path = m_root + "/held.wav";
    ASSERT_TRUE(AudioFixtures::WriteWav(
        path, AudioFixtures::Sine(kRate, 2, kRate * 3, 441.0, kAmplitude), kRate, 2, 32));
    LoopbackHttpServer::Response held;
    {
        std::ifstream in(path, std::ios::binary);
        held.body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    held.stallAfter = 0;
    m_server.serve("/held.wav", held);
    player().enqueue(serverItem("h", "/held.wav", "wav", "pcm", kRate, 2, 3000, 1411), false);
    ASSERT_TRUE(m_server.waitForStall());
    player().pause(false);
    EXPECT_EQ(player().state(), "paused");

    m_capture.clear();
    m_server.openGate();
    ASSERT_TRUE(LogCapture::WaitFor("BASS: Opened stream h in"));
    // The stream logs its open before the player has put it in the mixer.
    std::shared_ptr<CachingAudioStream> stream;
    ASSERT_TRUE(WaitUntil([&] {
        stream = player().currentStream();
        return stream && stream->channel() != 0
            && BASS_Mixer_ChannelFlags(stream->channel(), 0, 0) != DWORD(-1);
    }));
    EXPECT_TRUE(BASS_Mixer_ChannelFlags(stream->channel(), 0, 0) & BASS_MIXER_PAUSE);
    EXPECT_EQ(player().state(), "paused");
    // 300 ms of output after the open: all silence.
    const std::vector<float> out = m_capture.waitFor(m_capture.waitFor(0).size() / 2 + kRate * 3 / 10);
    EXPECT_EQ(std::count(out.begin(), out.end(), 0.0f), long(out.size())) << "it sounded while paused";

    ASSERT_TRUE(player().play());
    EXPECT_EQ(player().state(), "playing");
    waitForFullLevel(100);
}

TEST_F(PlayerTransport, WithNothingQueuedTransportDoesNothing)
{
    EXPECT_FALSE(player().playPause());
    EXPECT_TRUE(player().play()) << "resume without a stream still succeeds";
    EXPECT_TRUE(LogCapture::Contains("BASS: Can't resume, no current stream."));
    player().pause(false);
    player().seekTime(1000);
    player().seekRelative(1000);
    player().stop();
    EXPECT_EQ(player().state(), "stopped");
}

// A seek goes on at the new frame exactly; targets before 0 are taken as 0.
TEST_F(PlayerTransport, SeeksLandOnTheirFrameAndNeverBeforeTheStart)
{
    player().enqueue(countingItem("a", 0, kRate * 3), false);
    ASSERT_TRUE(
        WaitUntil([&] { return player().currentStream() && player().currentStream()->position() > 0.3; }));
    player().seekTime(2000);
    ASSERT_TRUE(LogCapture::WaitFor("BASS: Asking to seek stream a to 2.0 sec"));
    const std::vector<float> landing = AudioFixtures::Counting(2 * kRate, 2205, 2);
    ASSERT_TRUE(WaitUntil([&] {
        const std::vector<float> output = m_capture.waitFor(0);
        const long at = FindSamples(output, landing);
        return at >= 0;
    })) << "the frames after the seek target did not come out in one piece";

    LogCapture::Clear();
    player().seekRelative(-10000);
    ASSERT_TRUE(LogCapture::WaitFor("BASS: Asking to seek stream a to 0.0 sec"));
    LogCapture::Clear();
    player().seekTime(-500);
    ASSERT_TRUE(LogCapture::WaitFor("BASS: Asking to seek stream a to 0.0 sec"));
}

// The job that times an item from its first read after a seek may run late,
// after the flushed output has filled its whole buffer from the item: the item
// time still counts from where the seek landed, not from where the mixer got.
TEST_F(PlayerTransport, ALateStartJobAfterASeekStillTimesTheItemFromTheSeek)
{
    player().enqueue(countingItem("a", 0, kRate * 6), false);
    ASSERT_TRUE(WaitUntil([&] { return HeardPosition(player()) > 0.3; }));

    // Every worker held; the first is let go for the seek alone, and the job
    // queued behind the seek holds that worker again, so the start job the
    // seek's first read queues waits behind it.
    // The jobs hold the gates by shared pointer: they may still be waking
    // when the test ends.
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        bool open = false;
        void wait()
        {
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait_for(lock, std::chrono::seconds(10), [&] { return open; });
        }
        void release()
        {
            std::lock_guard<std::mutex> guard(mutex);
            open = true;
            changed.notify_all();
        }
    };
    auto first = std::make_shared<Gate>();
    auto rest = std::make_shared<Gate>();
    struct ReleaseAll {
        std::shared_ptr<Gate> a, b;
        ~ReleaseAll()
        {
            a->release();
            b->release();
        }
    } releaseAll {first, rest};
    auto started = std::make_shared<std::atomic<int>>(0);
    ThreadPool::Get().pool().push_task([first, started] {
        ++*started;
        first->wait();
    });
    for (size_t i = 1; i < ThreadPool::kThreadCount; ++i)
        ThreadPool::Get().pool().push_task([rest, started] {
            ++*started;
            rest->wait();
        });
    ASSERT_TRUE(WaitUntil([&] { return started->load() == int(ThreadPool::kThreadCount); }));
    LogCapture::Clear();
    const auto seekedAt = std::chrono::steady_clock::now();
    player().seekTime(3000);
    ThreadPool::Get().pool().push_task([rest] { rest->wait(); });
    first->release();
    const auto stream = player().currentStream();
    ASSERT_TRUE(stream);
    // The output refills from the item well past the seek target.
    const bool pulledAhead = WaitUntil([&] { return stream->position() > 3.3; });
    rest->release();
    ASSERT_TRUE(pulledAhead);
    ASSERT_TRUE(LogCapture::WaitFor("BASS: Stream a sprang to life at mixer time"));
    const double heard = HeardPosition(player());
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - seekedAt).count();
    EXPECT_GE(heard, 3.0 - 0.05);
    EXPECT_LE(heard, 3.0 + elapsed + 0.05) << "timed from where the mixer had got to";
}

TEST_F(PlayerTransport, StopWhilePlayingFadesOutAndIdlesThreeSecondsLater)
{
    recordStates();
    player().enqueue(sineItem("a", 4.0), false);
    player().enqueue(countingItem("b", 0, kRate), false);
    ASSERT_TRUE(LogCapture::WaitFor("BASS: We're gaplessly connecting the two streams a -> b."));
    waitForFullLevel(100);
    player().stop();
    EXPECT_TRUE(player().queue().empty());
    EXPECT_TRUE(LogCapture::Contains("BASS: Closing stream b.")) << "the next item closes at once";
    ASSERT_TRUE(LogCapture::WaitFor("BASS: Stream a has been faded out and now we'll kill it.", 2000));
    ASSERT_TRUE(
        m_states.waitFor([](const StateReport& r) { return r.state == "stopped" && r.time == -1.0; }));

    // What the device still had to play has come out.
    m_capture.waitFor(m_capture.waitFor(0).size() / 2 + kRate / 2);
    const std::vector<double> rms = WindowRms(m_capture.waitFor(0));
    const long playing = FirstWindow(rms, 0, [&](double v) { return v > kFull * 0.95; });
    const long fadeStart = FirstWindow(rms, size_t(playing), [&](double v) { return v < kFull * 0.9; });
    ASSERT_GE(fadeStart, 0);
    const long silent = FirstWindow(rms, size_t(fadeStart), [&](double v) { return v < 1e-6; });
    ASSERT_GE(silent, 0);
    EXPECT_NEAR(double(silent - fadeStart) * 10.0, 150.0, 40.0);

    // The output idles 3 s after the fade ended, not at once.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_FALSE(LogCapture::Contains("BASS: Pausing audio output"));
    ASSERT_TRUE(LogCapture::WaitFor("BASS: Pausing audio output (after delay: 1)", 5000));
}

TEST_F(PlayerTransport, StopWhilePausedClosesEverythingAtOnce)
{
    player().enqueue(sineItem("a", 4.0), false);
    player().enqueue(countingItem("b", 0, kRate), false);
    ASSERT_TRUE(LogCapture::WaitFor("BASS: We're gaplessly connecting the two streams a -> b."));
    player().pause(true);
    LogCapture::Clear();
    player().stop();
    EXPECT_TRUE(LogCapture::Contains("BASS: Closing stream a."));
    EXPECT_TRUE(LogCapture::Contains("BASS: Closing stream b."));
    EXPECT_FALSE(LogCapture::Contains("with fade"));
    EXPECT_EQ(player().state(), "stopped");
}

// The idle delay waits on a timer, not on a worker: all five workers stay
// free for opens meanwhile.
TEST_F(PlayerTransport, TheIdleDelayLeavesTheWorkersFree)
{
    player().enqueue(countingItem("a", 0, kRate / 10), false);
    ASSERT_TRUE(LogCapture::WaitFor("BASS: Stream a ended (dying: 0)."));
    ASSERT_TRUE(WaitUntil([&] { return player().state() == "stopped"; }));
    EXPECT_TRUE(DrainWorkerPool(2000)) << "a worker was busy waiting";
    EXPECT_FALSE(LogCapture::Contains("BASS: Pausing audio output"));
    ASSERT_TRUE(LogCapture::WaitFor("BASS: Pausing audio output (after delay: 1)", 6000));

    // Waking a quiescent output: the rebuild is soft with source matching off.
    LogCapture::Clear();
    player().enqueue(countingItem("b", 0, kRate / 10), false);
    ASSERT_TRUE(LogCapture::WaitFor("BASS: Resuming audio output (started: "));
    EXPECT_TRUE(LogCapture::Contains("BASS: Resetting device (soft: 1, force: 0, initialized: 1)."));
}

TEST_F(PlayerTransport, InterruptionsPauseAndResumeOnlyWhatWasPlaying)
{
    player().enqueue(sineItem("a", 8.0), false);
    waitForFullLevel(100);

    // Started while playing, ended with "should resume": paused, then playing.
    player().onInterruption(true, false, false);
    EXPECT_EQ(player().state(), "paused");
    player().onInterruption(true, false, false); // repeated: ignored
    EXPECT_EQ(LogCapture::Count("BASS: Pause (immediate: 0)."), 1u);
    player().onInterruption(false, true, false);
    ASSERT_TRUE(WaitUntil([&] { return player().state() == "playing"; }));

    // Ended without "should resume": it stays paused.
    player().onInterruption(true, false, false);
    player().onInterruption(false, false, false);
    EXPECT_EQ(player().state(), "paused");
    EXPECT_EQ(LogCapture::Count("BASS: Resume."), 1u);

    // Started while paused: not resumed afterwards; an end without a start is ignored.
    player().onInterruption(true, false, false);
    player().onInterruption(false, true, false);
    player().onInterruption(false, true, false);
    EXPECT_EQ(player().state(), "paused");
    EXPECT_EQ(LogCapture::Count("BASS: Resume."), 1u);
}

TEST_F(PlayerTransport, DuckingLowersToAtMostHalfAndBack)
{
    player().enqueue(sineItem("a", 4.0), false);
    waitForFullLevel(100);
    struct Case {
        float volume;
        const char* ducked;
        const char* restored;
    };
    for (const Case& c : {Case {80.0f, "BASS: Sliding volume to 50.0 over 200 ms.",
                              "BASS: Sliding volume to 80.0 over 200 ms."},
             Case {30.0f, "BASS: Sliding volume to 30.0 over 200 ms.",
                 "BASS: Sliding volume to 30.0 over 200 ms."}}) {
        player().setVolume(c.volume);
        LogCapture::Clear();
        player().onInterruption(true, false, true);
        EXPECT_TRUE(LogCapture::Contains(c.ducked)) << c.volume;
        EXPECT_EQ(player().volume(), c.volume) << "the set volume stays";
        player().onInterruption(false, false, true);
        EXPECT_TRUE(LogCapture::Contains(c.restored)) << c.volume;
        EXPECT_EQ(player().state(), "playing") << "ducking changes no flag";
    }
}

std::atomic<int> g_refusals {0};

// Refuses to activate the session as long as g_refusals is above 0.
bool RefuseActivation(bool active)
{
    if (!active)
        return true;
    return g_refusals.fetch_sub(1) <= 0;
}

class PlayerResumeRetries : public PlayerTransport {
protected:
    void TearDown() override
    {
        SetAudioSessionActivationAnswerForTesting(nullptr);
        PlayerTransport::TearDown();
    }
    // Plays, is interrupted, and has the output idle when the session cannot
    // be activated on the way back.
    void interruptAndFailToResume(int refusals)
    {
        player().enqueue(sineItem("a", 8.0), false);
        waitForFullLevel(100);
        player().onInterruption(true, false, false);
        ASSERT_TRUE(LogCapture::WaitFor("BASS: Pausing audio output (after delay: 1)", 6000));
        g_refusals = refusals;
        SetAudioSessionActivationAnswerForTesting(&RefuseActivation);
        player().onInterruption(false, true, false);
    }
};

TEST_F(PlayerResumeRetries, AResumeThatFailsIsRetriedUntilItWorks)
{
    interruptAndFailToResume(3);
    ASSERT_TRUE(LogCapture::WaitFor("BASS: Retrying post-interruption resume (attempt 4).", 5000));
    ASSERT_TRUE(WaitUntil([&] { return player().state() == "playing"; }));
    EXPECT_EQ(LogCapture::Count("BASS: Can't activate audio session."), 3u);
    EXPECT_FALSE(LogCapture::Contains("(attempt 5)"));
    EXPECT_FALSE(LogCapture::Contains("BASS: Gave up"));
}

TEST_F(PlayerResumeRetries, FiveFailedRetriesGiveUp)
{
    interruptAndFailToResume(1000);
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(
        LogCapture::WaitFor("BASS: Gave up reactivating the audio session after an interruption.", 8000));
    // 50 + 150 + 400 + 900 + 1500 ms of back-off.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2900));
    for (int attempt = 2; attempt <= 6; ++attempt)
        EXPECT_TRUE(LogCapture::Contains("(attempt " + std::to_string(attempt) + ")")) << attempt;
    EXPECT_EQ(LogCapture::Count("BASS: Can't activate audio session."), 6u);
}

} // namespace
