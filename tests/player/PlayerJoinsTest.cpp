// What a listener hears where items end and join at another playback rate,
// on device 0 through its capture.
//
// The player is a process-wide singleton that is never destroyed: each case
// runs in a process of its own (as CTest runs them); the binary run whole
// does not pass.

#include "tests/player/PlaybackTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace {

class PlayerJoins : public PlaybackTest {
protected:
    std::shared_ptr<MediaItem> toneItem(const std::string& id, double hz, int frames)
    {
        const std::string path = m_root + "/" + id + ".wav";
        AudioFixtures::WriteWav(path, AudioFixtures::Sine(kRate, 2, frames, hz, 0.5), kRate, 2, 32);
        auto part = std::make_shared<MediaPart>("file://" + path, 1411, "wav", "pcm", kRate, 2, false);
        return makeItem(id, part, int(int64_t(frames) * 1000 / kRate));
    }
    // A level of 0.5 at 48 kHz, resampled by a 44.1 kHz mixer.
    std::shared_ptr<MediaItem> toneItem48(const std::string& id, int frames)
    {
        const std::string path = m_root + "/" + id + ".wav";
        AudioFixtures::WriteWav(path, std::vector<float>(size_t(frames) * 2, 0.5f), 48000, 2, 32);
        auto part = std::make_shared<MediaPart>("file://" + path, 1536, "wav", "pcm", 48000, 2, false);
        return makeItem(id, part, frames * 1000 / 48000);
    }
    static constexpr int kRate = 44100;
};

// At rate 0.8 two tones joined gaplessly sound without a rest, the second
// to its very end, and together last exactly as long as the rate makes
// them. (The tempo stage used to be padded with silence at each item's end:
// the level dropped out near the end, the item came out short and a rest
// sat at the join.)
TEST_F(PlayerJoins, AtRateEightTenthsItemsEndWholeAndJoinWithoutARest)
{
    constexpr int kFrames = kRate;
    player().setRate(0.8f);
    player().enqueue(toneItem("a", 441.0, kFrames), false);
    player().enqueue(toneItem("b", 661.5, kFrames), false);
    ASSERT_TRUE(LogCapture::WaitFor("BASS: We're gaplessly connecting the two streams a -> b."));
    ASSERT_TRUE(LogCapture::WaitFor("BASS: Stream b ended (dying: 0).", 20000));
    // Once b has ended in the mixer, the output plays out what it holds: on a
    // loaded machine the device may go without for a while before the last
    // frames, so the whole length is waited for (bounded) before the silence.
    const auto soundFrames = [](const std::vector<float>& samples) {
        size_t n = 0;
        for (size_t i = 0; i + 1 < samples.size(); i += 2)
            n += samples[i] != 0.0f || samples[i + 1] != 0.0f;
        return n;
    };
    WaitUntil([&] { return double(soundFrames(m_capture.waitFor(0))) >= 2.0 * kFrames / 0.8 - 32.0; }, 10000);
    const std::vector<float> captured = m_capture.waitForSilence(kRate / 5);

    // Frames of all-zero samples are the device's silence (before, after, or
    // a late device on a loaded machine); a dropout of the music is quiet,
    // not exactly zero, and so is a rest made by the tempo stage.
    std::vector<float> sound;
    for (size_t i = 0; i + 1 < captured.size(); i += 2)
        if (captured[i] != 0.0f || captured[i + 1] != 0.0f) {
            sound.push_back(captured[i]);
            sound.push_back(captured[i + 1]);
        }
    const size_t frames = sound.size() / 2;
    EXPECT_NEAR(double(frames), 2.0 * kFrames / 0.8, 32.0) << "the two items' length at rate 0.8";

    // A tone of 0.5 passes below 0.005 for a frame at a zero crossing.
    size_t run = 0;
    size_t longest = 0;
    size_t longestEnd = 0;
    for (size_t f = 0; f < frames; ++f) {
        run = std::fabs(sound[f * 2]) < 0.005f ? run + 1 : 0;
        if (run > longest) {
            longest = run;
            longestEnd = f;
        }
    }
    EXPECT_LE(longest, 3u) << "a rest of " << longest << " frames, " << frames - longestEnd
                           << " frames before the end";
    // The last 20 ms at the tone's level.
    double sum = 0.0;
    const size_t tail = kRate / 50;
    for (size_t f = frames - tail; f < frames; ++f)
        sum += double(sound[f * 2]) * double(sound[f * 2]);
    EXPECT_NEAR(std::sqrt(sum / double(tail)), 0.5 / std::sqrt(2.0), 0.05) << "the end fades or drops";
}

// Every worker of the pool held until release() (or 10 s), so that the
// notifications the mixer posts wait.
class PoolHold {
public:
    PoolHold()
    {
        for (size_t i = 0; i < ThreadPool::kThreadCount; ++i)
            ThreadPool::Get().pool().push_task([state = m_state] {
                std::unique_lock<std::mutex> lock(state->mutex);
                ++state->held;
                state->changed.notify_all();
                state->changed.wait_for(lock, std::chrono::seconds(10), [&] { return state->released; });
            });
        std::unique_lock<std::mutex> lock(m_state->mutex);
        m_state->changed.wait_for(
            lock, std::chrono::seconds(10), [&] { return m_state->held == ThreadPool::kThreadCount; });
    }
    ~PoolHold() { release(); }
    void release()
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        m_state->released = true;
        m_state->changed.notify_all();
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        size_t held = 0;
        bool released = false;
    };
    std::shared_ptr<State> m_state = std::make_shared<State>();
};

// An item of another rate starts in the mixer on the frame after its
// predecessor's last; a reschedule (here a loop switch) that comes before
// the end notification leaves it playing, where pausing it again would
// silence it and then start it over.
TEST_F(PlayerJoins, ARescheduleBeforeTheEndNotificationLeavesTheFollowerPlaying)
{
    // Long enough for b to open (the state thread's pre-cache rule) well
    // before a ends.
    constexpr int kFrames = kRate * 3 / 2;
    constexpr int kNextFrames = kRate / 2;
    player().enqueue(countingItem("a", 0, kFrames), false);
    player().enqueue(toneItem48("b", 48000 / 2), false);
    ASSERT_TRUE(LogCapture::WaitFor("BASS: Couldn't gaplessly connect streams a -> b, pausing in mixer."));
    const auto a = player().currentStream();
    const auto b = player().nextStream();
    ASSERT_TRUE(a && b && a->identifier() == "a" && b->identifier() == "b");
    {
        PoolHold hold;
        ASSERT_TRUE(WaitUntil([&] { return BASS_ChannelIsActive(a->channel()) == BASS_ACTIVE_STOPPED; }));
        ASSERT_TRUE(WaitUntil([&] { return BASS_ChannelGetPosition(b->channel(), BASS_POS_BYTE) > 0; }))
            << "b did not start with a's end";
        player().setLooping(false);
        EXPECT_TRUE(LogCapture::Contains("BASS: Stream b already follows stream a."));
        // A few mixer blocks while the notification waits.
        const size_t now = m_capture.waitFor(0).size() / 2;
        m_capture.waitFor(now + kRate / 10);
    }
    ASSERT_TRUE(LogCapture::WaitFor("BASS: Stream b ended (dying: 0).", 20000));
    const std::vector<float> heard = m_capture.waitForSilence(kRate / 5);

    const std::vector<float> last = AudioFixtures::Counting(kFrames - 1, 1, 2);
    const long end = FindSamples(heard, last);
    ASSERT_GE(end, 0) << "a was not heard to its end";
    size_t f = size_t(end) / 2 + 1;
    size_t rest = 0;
    while (f < heard.size() / 2 && std::fabs(heard[f * 2]) < 0.005f) {
        ++rest;
        ++f;
    }
    EXPECT_LE(rest, size_t(kRate / 1000)) << "rest at the join";
    size_t sounding = 0;
    while (f < heard.size() / 2 && std::fabs(heard[f * 2]) >= 0.005f) {
        ++sounding;
        ++f;
    }
    // Half a second at the mixer's rate, give or take the resampler's edges.
    EXPECT_NEAR(double(sounding), double(kNextFrames), 48.0) << "b was cut, silenced or started over";
}

} // namespace
