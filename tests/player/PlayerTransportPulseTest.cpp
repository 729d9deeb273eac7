// Pause and resume as a listener hears them: the player plays to a private
// PulseAudio server's float null sink, whose monitor is recorded and compared
// with the item frame by frame.
//
// The player is a process-wide singleton that is never destroyed: each case
// runs in a process of its own (as CTest runs them); the binary run whole
// does not pass.

#include "player/Mixer.h"
#include "streams/CachingAudioStream.h"
#include "tests/player/PlaybackTestSupport.h"
#include "tests/support/PulseFixture.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <mutex>
#include <unordered_map>

namespace {

constexpr int kRate = 44100;

// Noise whose every sample is at least 0.1 from zero, with channels of their
// own: at full level each frame is found in the item by its two values, and
// a faded frame by the ratio of its two channels to the item's.
std::vector<float> Noise(int frames)
{
    std::vector<float> samples(size_t(frames) * 2);
    uint32_t state = 12345u;
    for (float& sample : samples) {
        state = state * 1664525u + 1013904223u;
        const float magnitude = 0.1f + 0.4f * float(state >> 8) / float(1u << 24);
        sample = (state & 1u) ? magnitude : -magnitude;
    }
    return samples;
}

uint32_t Bits(float value)
{
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof(bits));
    return bits;
}

// Where the recording's full-level frames came from in the item, and what
// lies between two runs of them.
class Hearing {
public:
    Hearing(const std::vector<float>& item, const std::vector<float>& recorded)
        : m_item(item)
        , m_recorded(recorded)
    {
        for (size_t frame = 0; frame * 2 < item.size(); ++frame)
            m_index.emplace(Bits(item[frame * 2]), frame);
        findRuns();
    }

    // A stretch of the recording at full level: recording frame r is item
    // frame r + offset.
    struct Run {
        size_t first;
        size_t last;
        long offset;
    };
    const std::vector<Run>& runs() const { return m_runs; }

    // Item frames that the listener never heard between two runs (negative:
    // heard twice). Frames heard at a fade's level count as heard, the
    // fade-out's while its level only falls and the fade-in's while it only
    // rises. Fails the test when a sound in between belongs to neither run.
    long skipped(const Run& before, const Run& after) const
    {
        size_t lastOut = before.last;
        double level = 1.0;
        for (size_t r = before.last + 1; r < after.first; ++r) {
            const double next = faded(r, before.offset);
            if (!(next > 0.0) || next > level * (1.0 + 1e-4) + 1e-9)
                break;
            level = next;
            lastOut = r;
        }
        size_t firstIn = after.first;
        level = 1.0;
        for (size_t r = after.first; r > lastOut + 1; --r) {
            const double previous = faded(r - 1, after.offset);
            if (!(previous > 0.0) || previous > level * (1.0 + 1e-4) + 1e-9)
                break;
            level = previous;
            firstIn = r - 1;
        }
        size_t stray = 0;
        for (size_t r = lastOut + 1; r < firstIn; ++r)
            stray += !silent(r);
        EXPECT_EQ(stray, 0u) << "frames of a sound from elsewhere after recording frame " << lastOut;
        return (long(firstIn) + after.offset) - (long(lastOut) + before.offset) - 1;
    }

private:
    float recorded(size_t frame, int channel) const { return m_recorded[frame * 2 + size_t(channel)]; }
    bool silent(size_t r) const { return recorded(r, 0) == 0.0f && recorded(r, 1) == 0.0f; }

    // The level (at most 1) at which recording frame r is item frame
    // r + offset; 0 when it is not.
    double faded(size_t r, long offset) const
    {
        const long frame = long(r) + offset;
        if (frame < 0 || size_t(frame) * 2 + 1 >= m_item.size() || silent(r))
            return 0.0;
        const double left = double(recorded(r, 0)) / double(m_item[size_t(frame) * 2]);
        const double right = double(recorded(r, 1)) / double(m_item[size_t(frame) * 2 + 1]);
        return left > 0.0 && left <= 1.0 + 1e-6 && std::fabs(left - right) <= 1e-4 * left + 1e-6 ? left : 0.0;
    }

    long exactOffset(size_t r) const
    {
        // Values repeat now and then: the right channel tells which is meant.
        const auto [first, last] = m_index.equal_range(Bits(recorded(r, 0)));
        for (auto found = first; found != last; ++found)
            if (m_item[found->second * 2 + 1] == recorded(r, 1))
                return long(found->second) - long(r);
        return LONG_MIN;
    }

    void findRuns()
    {
        const size_t frames = m_recorded.size() / 2;
        for (size_t r = 0; r < frames; ++r) {
            const long offset = exactOffset(r);
            if (offset == LONG_MIN)
                continue;
            if (!m_runs.empty() && m_runs.back().offset == offset && m_runs.back().last + 1 == r) {
                m_runs.back().last = r;
                continue;
            }
            // A stray match of a single value is not a run; a run is 10 ms.
            if (!m_runs.empty() && m_runs.back().last - m_runs.back().first < 441)
                m_runs.pop_back();
            m_runs.push_back({r, r, offset});
        }
        if (!m_runs.empty() && m_runs.back().last - m_runs.back().first < 441)
            m_runs.pop_back();
    }

    const std::vector<float>& m_item;
    const std::vector<float>& m_recorded;
    std::unordered_multimap<uint32_t, size_t> m_index;
    std::vector<Run> m_runs;
};

class PlayerTransportPulse : public PlaybackTest {
protected:
    void SetUp() override
    {
        PlaybackTest::SetUp();
        // A float sink at the item's rate: what the player outputs reaches the
        // monitor unchanged.
        ASSERT_TRUE(m_pulse.start({"test_sink"})) << "pulseaudio did not start";
        ASSERT_EQ(m_pulse.pactl("load-module module-null-sink norewinds=1 sink_name=exact format=float32le "
                                "rate=44100 channels=2 sink_properties=device.description=exact"),
            0);
        ASSERT_EQ(m_pulse.pactl("set-default-sink exact"), 0);
        m_noise = Noise(kRate * 40);
        const std::string path = m_root + "/noise.wav";
        ASSERT_TRUE(AudioFixtures::WriteWav(path, m_noise, kRate, 2, 32));
        auto part = std::make_shared<MediaPart>("file://" + path, 2822, "wav", "pcm", kRate, 2, false);
        m_item = makeItem("n", part, 40000);
    }

    // Waits until the output has played full level for a while.
    void waitForSound(PulseRecorder& recorder)
    {
        ASSERT_TRUE(recorder.waitForTone(kRate / 5 * 2, std::chrono::seconds(10))) << "no sound";
    }

    PulseFixture m_pulse;
    std::vector<float> m_noise;
    std::shared_ptr<MediaItem> m_item;
};

// Pauses, faded and immediate, resumed at once or after the output idled:
// each resume goes on from the frame the listener heard last, at most the
// pause's handling later (its fade-out's end is heard at no level).
TEST_F(PlayerTransportPulse, AResumeGoesOnFromWhatWasHeard)
{
    auto recorder = m_pulse.record("exact", kRate, 2);
    ASSERT_TRUE(recorder->recording());
    player().enqueue(m_item, false);
    waitForSound(*recorder);

    struct Case {
        bool immediate;
        const char* pausedWhen;
    };
    const Case cases[] = {
        {true, "BASS: Pausing audio output (after delay: 0)"},
        {false, "BASS: Stream n is paused."},
        {false, "BASS: Pausing audio output (after delay: 1)"},
    };
    for (const Case& c : cases) {
        LogCapture::Clear();
        player().pause(c.immediate);
        ASSERT_TRUE(LogCapture::WaitFor(c.pausedWhen, 8000)) << c.pausedWhen;
        ASSERT_TRUE(player().play());
        // Past the fade-in, then full level again.
        ASSERT_TRUE(recorder->waitForSamples(recorder->recorded() + kRate));
        waitForSound(*recorder);
    }
    player().stop();

    const std::vector<float> recorded = recorder->stop();
    const Hearing hearing(m_noise, recorded);
    const auto& runs = hearing.runs();
    ASSERT_EQ(runs.size(), std::size(cases) + 1) << "the sound broke off elsewhere too";
    for (size_t i = 0; i + 1 < runs.size(); ++i) {
        const long skipped = hearing.skipped(runs[i], runs[i + 1]);
        SCOPED_TRACE(cases[i].pausedWhen);
        // The null sink hands its monitor each block as it takes it, a
        // latency (about 20 ms) before it counts the block played, so what the
        // player counts heard was recorded that much earlier.
        EXPECT_GE(skipped, -kRate * 4 / 100) << "heard twice";
        EXPECT_LE(skipped, kRate / 10) << "skipped";
    }
}

// The log lines as meeting points of a resume and the end of the pause fade
// it cuts short (a pool job): the resume waits before it takes the pause flag
// off the channel until the fade's end has found the stream pausing, and the
// fade's end stops the channel only once the resume is done. Each wait is
// bounded: where one side cannot get there (it waits for the other), the
// other goes on after a while.
class ResumeRace {
public:
    static void Sink(LogLevel, const std::string& line)
    {
        std::unique_lock<std::mutex> lock(s_mutex);
        if (line.find("BASS: Taking mixer pause flag off channel.") != std::string::npos) {
            s_changed.wait_for(lock, kWait, [] { return s_fadeEnded; });
        } else if (line.find("BASS: Stream n is paused.") != std::string::npos) {
            s_fadeEnded = true;
            s_changed.notify_all();
            s_changed.wait_for(lock, kWait, [] { return s_resumed; });
        } else if (line.find("BASS: Resumed in ") != std::string::npos) {
            s_resumed = true;
            s_changed.notify_all();
        }
    }
    static void Arm()
    {
        std::lock_guard<std::mutex> guard(s_mutex);
        s_fadeEnded = false;
        s_resumed = false;
    }

private:
    static constexpr std::chrono::milliseconds kWait {300};
    static inline std::mutex s_mutex;
    static inline std::condition_variable s_changed;
    static inline bool s_fadeEnded = false;
    static inline bool s_resumed = false;
};

// A resume that lands inside the pause fade, early or late in it, wins over
// the fade: the item sounds again and its time moves on.
TEST_F(PlayerTransportPulse, AResumeInsideThePauseFadeSoundsAgain)
{
    auto recorder = m_pulse.record("exact", kRate, 2);
    ASSERT_TRUE(recorder->recording());
    player().enqueue(m_item, false);
    waitForSound(*recorder);
    Logger::Get().setCallback(&ResumeRace::Sink);
    struct Restore {
        ~Restore() { LogCapture::Install(); }
    } restore;

    const HSTREAM output = player().getMixer()->getStream();
    auto level = [output] {
        float volume = 1.0f;
        BASS_ChannelGetAttribute(output, BASS_ATTRIB_VOL, &volume);
        return volume;
    };
    // How far down the fade has come when the resume lands: from its first
    // milliseconds to its last.
    for (const float depth : {0.9f, 0.3f, 0.1f, 0.01f, 1e-3f, 3e-4f}) {
        SCOPED_TRACE(depth);
        ResumeRace::Arm();
        player().pause(false);
        ASSERT_TRUE(WaitUntil([&] { return level() <= depth; }, 2000)) << "no fade";
        ASSERT_TRUE(player().play());
        const double resumedAt = player().currentStream()->position();
        // Past the fade-in, then more sound without a gap than the output
        // held when the resume came.
        ASSERT_TRUE(recorder->waitForSamples(recorder->recorded() + kRate));
        ASSERT_TRUE(recorder->waitForTone(kRate * 6 / 5, std::chrono::seconds(5)))
            << "silent after the resume";
        EXPECT_EQ(player().state(), "playing");
        EXPECT_GT(player().currentStream()->position(), resumedAt + 0.5) << "the time stood still";
    }
}

} // namespace
