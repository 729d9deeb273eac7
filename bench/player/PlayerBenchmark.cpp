// How fast the player reacts, on device 0 (no sound server; the device takes
// frames in real time, a period at a time):
// - EnqueueToFirstFrame: from enqueue of a cached local FLAC to its first
//   frame reaching the device (goal: under 30 ms);
// - SeekToFirstFrame: from seekTime to the first frame of the new position
//   reaching the device (goal: under 10 ms).
// Each also reports "x_plain_decoder": the time as a multiple of a plain
// decoder's open of the same file and its first frame, measured in the same run.

#include "bench/player/BenchPlayerItems.h"
#include "core/Logger.h"
#include "media/MediaItem.h"
#include "media/MediaPart.h"
#include "media/MediaSource.h"
#include "platform/audio/NoSoundSink.h"
#include "platform/audio/bass.h"
#include "player/AudioPlayer.h"
#include "tests/support/AudioFixtures.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using BenchPlayerItems::kRate;
using Clock = std::chrono::steady_clock;

void NoLog(LogLevel, const std::string&) { }

using BenchPlayerItems::LocalItem;
using BenchPlayerItems::MakeFlac;

// Notes when the device first receives an audible frame after arm().
class FirstFrame {
public:
    FirstFrame()
    {
        NoSoundSink::SetTestTap([this](const float* frames, size_t count, unsigned channels) {
            if (!m_armed.load())
                return;
            for (size_t i = 0; i < count * channels; ++i) {
                if (std::fabs(frames[i]) > 0.05f) {
                    std::lock_guard<std::mutex> guard(m_mutex);
                    if (m_armed.exchange(false)) {
                        m_at = Clock::now();
                        m_condition.notify_all();
                    }
                    return;
                }
            }
        });
    }
    ~FirstFrame() { NoSoundSink::SetTestTap({}); }
    void arm()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_armed = true;
    }
    // The time of the first audible frame, or nothing after 5 s.
    bool wait(Clock::time_point& at)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_condition.wait_for(lock, std::chrono::seconds(5), [this] { return !m_armed.load(); }))
            return false;
        at = m_at;
        return true;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_condition;
    std::atomic<bool> m_armed {false};
    Clock::time_point m_at;
};

FirstFrame& Tap()
{
    static auto* tap = new FirstFrame();
    return *tap;
}

AudioPlayer& Player()
{
    static AudioPlayer* player = [] {
        Logger::Get().setCallback(NoLog);
        // Device 0 only, and a cache folder of the run's own.
        setenv("PULSE_SERVER", "unix:/nonexistent/tavrin-bench-pulse.sock", 1);
        const auto cache
            = std::filesystem::temp_directory_path() / ("tavrin-bench-player-" + std::to_string(getpid()));
        std::filesystem::create_directories(cache);
        setenv("XDG_CACHE_HOME", cache.c_str(), 1);
        Tap();
        return &AudioPlayer::Get();
    }();
    return *player;
}

// The plain decoder: open the file and take its first frames, in seconds
// (the median of 21 runs).
double PlainDecoderSeconds(const std::string& path)
{
    static double seconds = [&] {
        std::vector<double> runs;
        std::vector<float> buffer(2048);
        for (int i = 0; i < 21; ++i) {
            const auto started = Clock::now();
            const HSTREAM stream
                = BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT);
            BASS_ChannelGetData(stream, buffer.data(), DWORD(buffer.size() * sizeof(float)));
            runs.push_back(std::chrono::duration<double>(Clock::now() - started).count());
            BASS_StreamFree(stream);
        }
        std::sort(runs.begin(), runs.end());
        return runs[runs.size() / 2];
    }();
    return seconds;
}

void WaitForEmptyQueue(AudioPlayer& player)
{
    for (int i = 0; i < 500 && !player.queue().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

void PlainDecoderOpenAndFirstFrame(benchmark::State& state)
{
    Player();
    const std::string path = MakeFlac("tone", 4.0, 0.0, 4.0);
    std::vector<float> buffer(2048);
    for (auto _ : state) {
        const HSTREAM stream
            = BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT);
        benchmark::DoNotOptimize(
            BASS_ChannelGetData(stream, buffer.data(), DWORD(buffer.size() * sizeof(float))));
        BASS_StreamFree(stream);
    }
}

// Each iteration: `prepare` (not timed), then the time from `trigger` to the
// first audible frame at the device; the mean is also given as a multiple of
// the plain decoder's time.
template <typename Prepare, typename Trigger>
void TimeToFirstFrame(benchmark::State& state, double plain, Prepare prepare, Trigger trigger)
{
    double total = 0.0;
    for (auto _ : state) {
        prepare();
        Tap().arm();
        const auto started = Clock::now();
        trigger();
        Clock::time_point at;
        if (!Tap().wait(at)) {
            state.SkipWithError("no frame reached the device");
            break;
        }
        const double seconds = std::chrono::duration<double>(at - started).count();
        total += seconds;
        state.SetIterationTime(seconds);
    }
    if (state.iterations() > 0)
        state.counters["x_plain_decoder"] = total / double(state.iterations()) / plain;
    Player().stop();
}

void EnqueueToFirstFrame(benchmark::State& state)
{
    AudioPlayer& player = Player();
    const std::string path = MakeFlac("tone", 4.0, 0.0, 4.0);
    // The first item of the process builds the pipeline and opens the
    // device: a one-time cost that is not what is measured here.
    Tap().arm();
    player.enqueue(LocalItem("warm-up", path, 4000), false);
    Clock::time_point ignored;
    Tap().wait(ignored);
    int serial = 0;
    TimeToFirstFrame(
        state, PlainDecoderSeconds(path),
        [&] {
            player.stop();
            WaitForEmptyQueue(player);
            // Let the last item's fade end, so its tail is not taken for the new one.
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        },
        [&] { player.enqueue(LocalItem(fmt::format("e{}", ++serial), path, 4000), false); });
}

void SeekToFirstFrame(benchmark::State& state)
{
    AudioPlayer& player = Player();
    // Quiet but for 5 s to 6 s: the first audible frame after the seek to 5 s
    // is the sought one.
    const std::string path = MakeFlac("island", 10.0, 5.0, 6.0);
    player.stop();
    WaitForEmptyQueue(player);
    player.enqueue(LocalItem("s", path, 10000), false);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    TimeToFirstFrame(
        state, PlainDecoderSeconds(MakeFlac("tone", 4.0, 0.0, 4.0)),
        [&] {
            player.seekTime(0);
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
        },
        [&] { player.seekTime(5000); });
}

} // namespace

BENCHMARK(PlainDecoderOpenAndFirstFrame)->Unit(benchmark::kMillisecond);
BENCHMARK(EnqueueToFirstFrame)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(SeekToFirstFrame)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
