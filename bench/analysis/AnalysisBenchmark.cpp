// The loudness analysis of a 5-minute 44.1 kHz stereo FLAC: decode to 11025 Hz
// mono, momentary loudness, ramps and fingerprint. Reports how many seconds
// of audio one analysis gets through per second ("x_realtime"). The file is
// the one TAVRIN_BENCH_FLAC names (so that a peer can measure the same one),
// else the test signal made here.

#include "analysis/LoudnessAnalyzer.h"
#include "core/Logger.h"
#include "platform/audio/bass.h"
#include "tests/support/AudioFixtures.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>

namespace {

constexpr int kRate = 44100;
constexpr int kSeconds = 300;

const std::string& FlacFile()
{
    static const std::string path = [] {
        const char* given = std::getenv("TAVRIN_BENCH_FLAC");
        return given && *given ? std::string(given)
                               : AudioFixtures::Make(AudioFixtures::Format::Flac, kRate, 2, kRate * kSeconds);
    }();
    return path;
}

double DurationOf(const std::string& path)
{
    const HSTREAM stream = BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, BASS_STREAM_DECODE);
    if (!stream) {
        return 0.0;
    }
    const double seconds = BASS_ChannelBytes2Seconds(stream, BASS_ChannelGetLength(stream, BASS_POS_BYTE));
    BASS_StreamFree(stream);
    return seconds;
}

void NoLog(LogLevel, const std::string&) { }

void AnalyzeFile(benchmark::State& state)
{
    Logger::Get().setCallback(NoLog);
    const std::string& path = FlacFile();
    const double seconds = DurationOf(path);
    if (seconds <= 0.0) {
        state.SkipWithError("the file could not be opened");
        return;
    }
    const std::atomic<bool> cancel {false};
    for (auto _ : state) {
        const AnalysisResult result = LoudnessAnalyzer().analyzeFile(path, cancel);
        if (!result.valid) {
            state.SkipWithError("the analysis failed");
            return;
        }
        benchmark::DoNotOptimize(result);
    }
    state.counters["x_realtime"]
        = benchmark::Counter(seconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

} // namespace

BENCHMARK(AnalyzeFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_MAIN();
