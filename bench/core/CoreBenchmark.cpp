#include "core/FileLogger.h"
#include "core/Logger.h"
#include "core/RingBuffer.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// Writes and reads one block at a time through a buffer four blocks deep, so
// every fourth block wraps around the end.
void BM_RingBufferWriteRead(benchmark::State& state)
{
    const size_t block = static_cast<size_t>(state.range(0));
    const size_t backSize = static_cast<size_t>(state.range(1));
    RingBuffer buffer(block * 4 + block / 2, backSize);
    std::vector<char> in(block, 'x');
    std::vector<char> out(block);
    for (auto _ : state) {
        buffer.write(in.data(), block);
        buffer.read(out.data(), block);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(block));
}
BENCHMARK(BM_RingBufferWriteRead)->Args({4096, 0})->Args({65536, 0})->Args({65536, 1 << 20});

// One producer thread, one consumer thread, as between a transfer and a reader.
void BM_RingBufferTwoThreads(benchmark::State& state)
{
    const size_t block = 16384;
    static RingBuffer buffer(block * 16, 0);
    std::vector<char> data(block, 'y');
    int64_t moved = 0;
    for (auto _ : state) {
        const bool done
            = state.thread_index() == 0 ? buffer.write(data.data(), block) : buffer.read(data.data(), block);
        if (done) {
            moved += static_cast<int64_t>(block);
        }
    }
    state.SetBytesProcessed(moved);
}
BENCHMARK(BM_RingBufferTwoThreads)->Threads(2)->UseRealTime();

// The caller's cost of a log line with no sink installed.
void BM_LoggerOutputNoSink(benchmark::State& state)
{
    for (auto _ : state) {
        Logger::output(LogLevel::Debug, "", "Stream %d: read %zu bytes at %lld (%s)", 3, size_t(65536),
            123456789LL, "buffering");
    }
}
BENCHMARK(BM_LoggerOutputNoSink);

// The folder of the benchmark's log files, removed when the process ends (the
// logger thread may still hold the last file open; unlinking it is harmless).
const std::string& BenchLogFolder()
{
    // Never destroyed, so the exit handler still finds the path.
    static const std::string* folder = [] {
        std::string made = (std::filesystem::temp_directory_path() / "tavrin-bench-XXXXXX").string();
        if (mkdtemp(made.data()) == nullptr) {
            made.clear();
        }
        return new std::string(made);
    }();
    static const bool removeAtExit = [] {
        return std::atexit([] {
            std::error_code ignored;
            if (!folder->empty())
                std::filesystem::remove_all(*folder, ignored);
        }) == 0;
    }();
    (void)removeAtExit;
    return *folder;
}

// The caller's cost with file logging on: formatting, one item and one queue
// push; writing happens on the logger thread.
void BM_LoggerOutputToFile(benchmark::State& state)
{
    if (BenchLogFolder().empty()) {
        state.SkipWithError("cannot make a folder for the log files");
        return;
    }
    Logger::Get().initializeFileLogging(BenchLogFolder() + "/bench");
    for (auto _ : state) {
        Logger::output(LogLevel::Debug, "", "Stream %d: read %zu bytes at %lld (%s) X-Zuno-Token=abc&x=1", 3,
            size_t(65536), 123456789LL, "buffering");
    }
    // Outside the timed loop: let the logger thread catch up before the next run.
    Logger::Get().fileLogger()->waitUntilIdle(std::chrono::seconds(60));
}
// A fixed count: the queue is unbounded and the caller outruns the file.
BENCHMARK(BM_LoggerOutputToFile)->Iterations(200000);

} // namespace

BENCHMARK_MAIN();
