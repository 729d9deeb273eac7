// The loudness analysis of a 5-minute 44.1 kHz stereo FLAC: decode to 11025 Hz
// mono, momentary loudness, ramps and fingerprint. Reports how many seconds
// of audio one analysis gets through per second of wall-clock time
// ("x_realtime") and per second of the whole process's processor time
// ("x_realtime_cpu": the analysis decodes on threads of its own). DecodeFile
// is the floor the analysis stands on: the same file decoded alone through
// the same layer, with the same flags, and nothing done with the samples.
// The file is the one TAVRIN_BENCH_FLAC names (so that a peer can measure the
// same one), else the test signal made here.

#include "analysis/LoudnessAnalyzer.h"
#include "core/Logger.h"
#include "platform/audio/bass.h"
#include "tests/support/AudioFixtures.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <atomic>
#include <cstdlib>
#include <vector>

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

// Processor seconds of every thread of the process so far.
double ProcessCpuSeconds()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void ReportRates(benchmark::State& state, double audioSeconds, double cpuSeconds)
{
    state.counters["x_realtime"] = benchmark::Counter(audioSeconds, benchmark::Counter::kIsRate);
    state.counters["x_realtime_cpu"] = cpuSeconds > 0 ? audioSeconds / cpuSeconds : 0.0;
}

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
    const double cpuBefore = ProcessCpuSeconds();
    for (auto _ : state) {
        const AnalysisResult result = LoudnessAnalyzer().analyzeFile(path, cancel);
        if (!result.valid) {
            state.SkipWithError("the analysis failed");
            return;
        }
        benchmark::DoNotOptimize(result);
    }
    ReportRates(state, seconds * double(state.iterations()), ProcessCpuSeconds() - cpuBefore);
}

void DecodeFile(benchmark::State& state)
{
    const std::string& path = FlacFile();
    const double seconds = DurationOf(path);
    if (seconds <= 0.0) {
        state.SkipWithError("the file could not be opened");
        return;
    }
    std::vector<float> buffer(16384);
    const double cpuBefore = ProcessCpuSeconds();
    for (auto _ : state) {
        const HSTREAM stream = BASS_StreamCreateFile(
            FALSE, path.c_str(), 0, 0, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT | BASS_SAMPLE_MONO);
        if (!stream) {
            state.SkipWithError("the file could not be opened");
            return;
        }
        const DWORD bytes = DWORD(buffer.size() * sizeof(float));
        while (BASS_ChannelGetData(stream, buffer.data(), bytes | BASS_DATA_FLOAT) != DWORD(-1))
            benchmark::DoNotOptimize(buffer.data());
        BASS_StreamFree(stream);
    }
    ReportRates(state, seconds * double(state.iterations()), ProcessCpuSeconds() - cpuBefore);
}

} // namespace

BENCHMARK(AnalyzeFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(DecodeFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_MAIN();
