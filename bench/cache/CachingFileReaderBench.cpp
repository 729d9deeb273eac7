// Reading a fully cached 200 MiB entry through the caching reader in 64 KiB
// reads, next to a plain read(2) loop over the same file, in the same run.

#include "bench/PeakMemory.h"
#include "cache/CachingFileReader.h"
#include "cache/DiskCacheManager.h"
#include "core/Logger.h"
#include "core/Settings.h"
#include "media/MediaPart.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint64_t kEntrySize = 200ull * 1048576;
constexpr size_t kReadSize = 65536;
const char* kKey = "bench-entry";

// The folder of the entry. A plain array, not a string: the exit handler that
// removes it runs after the static strings of this file have been destroyed.
char g_folder[] = "/tmp/tavrin-bench-cache-XXXXXX";

// A complete cache entry in a folder of its own, made once per process.
const std::string& EntryPath()
{
    static const std::string path = [] {
        if (!mkdtemp(g_folder))
            std::abort();
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(g_folder, ignored);
        });
        setenv("XDG_CACHE_HOME", g_folder, 1);
        DiskCacheManager::Get().setSettings(std::make_shared<Settings>());
        std::string file = DiskCacheManager::Get().getCachePath() + "/" + kKey;
        int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<char> block(1 << 20);
        for (size_t i = 0; i < block.size(); ++i)
            block[i] = char(i * 31 + 7);
        for (uint64_t written = 0; written < kEntrySize; written += block.size())
            if (write(fd, block.data(), block.size()) != ssize_t(block.size()))
                std::abort();
        const std::pair<const char*, uint64_t> values[] = {{"user.size", kEntrySize},
            {"user.totalSize", kEntrySize}, {"user.flags", 0}, {"user.bitrate", 320}, {"user.version", 2}};
        for (const auto& [name, value] : values)
            fsetxattr(fd, name, &value, sizeof(value), 0);
        close(fd);
        return file;
    }();
    return path;
}

void NoLog(LogLevel, const std::string&) { }

void BM_PlainRead(benchmark::State& state)
{
    const std::string& path = EntryPath();
    std::vector<char> buffer(kReadSize);
    for (auto _ : state) {
        int fd = open(path.c_str(), O_RDONLY);
        uint64_t total = 0;
        ssize_t got;
        while ((got = read(fd, buffer.data(), buffer.size())) > 0)
            total += uint64_t(got);
        close(fd);
        if (total != kEntrySize)
            state.SkipWithError("short read");
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kEntrySize));
    ReportPeakMemory(state);
}

void BM_CachingFileReader(benchmark::State& state)
{
    EntryPath();
    Logger::Get().setCallback(&NoLog);
    auto part = std::make_shared<MediaPart>("/bench", 320, "mp3", "mp3", 44100, 2, false);
    std::vector<char> buffer(kReadSize);
    for (auto _ : state) {
        auto reader = std::make_shared<CachingFileReader>(
            nullptr, kKey, part, std::vector<std::shared_ptr<NetworkConnection>> {}, 0);
        reader->open(0);
        uint64_t total = 0;
        int64_t got;
        while ((got = reader->read(buffer.size(), buffer.data())) > 0)
            total += uint64_t(got);
        reader->close();
        if (total != kEntrySize)
            state.SkipWithError("short read");
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kEntrySize));
    ReportPeakMemory(state);
}

} // namespace

BENCHMARK(BM_PlainRead)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_CachingFileReader)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

BENCHMARK_MAIN();
