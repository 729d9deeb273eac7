// Streams 256 MiB from the loopback server through NetworkRequest into a
// consumer thread, next to the curl command-line tool fetching the same URL
// to /dev/null in the same run. Both report bytes per second.
#include "bench/PeakMemory.h"
#include "core/RingBuffer.h"
#include "network/NetworkRequest.h"
#include "tests/support/LoopbackHttpServer.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

constexpr uint64_t kBodySize = 256ull * 1024 * 1024;
constexpr size_t kRingSize = 1 << 20; // what a caching reader uses

LoopbackHttpServer& Server()
{
    static LoopbackHttpServer server;
    return server;
}

std::string MediaUrl()
{
    static const bool registered = [] {
        LoopbackHttpServer::Response response = LoopbackHttpServer::Response::Pattern(kBodySize);
        response.chunkSize = 256 * 1024;
        Server().serve("/media", response);
        return true;
    }();
    (void)registered;
    return Server().url("/media");
}

void BM_NetworkRequestToConsumer(benchmark::State& state)
{
    const std::string url = MediaUrl();
    for (auto _ : state) {
        NetworkRequest request(nullptr, url, 0, kRingSize);
        request.verbose = false;
        std::atomic<bool> ended {false};
        uint64_t consumed = 0;
        // The consumer blocks on the ring while it is starved; the pump blocks
        // in process() while the ring is full or the network has nothing.
        std::thread consumer([&] {
            std::string block(65536, '\0');
            for (;;) {
                const bool last = ended;
                const size_t n = std::min(block.size(), request.buffer->dataSize());
                if (n > 0 && request.buffer->read(block.data(), n)) {
                    consumed += n;
                    benchmark::DoNotOptimize(block.data());
                } else if (last) {
                    break;
                } else {
                    request.buffer->waitForData(1, 100);
                }
            }
        });
        while (request.process()) { }
        ended = true;
        request.buffer->wakeWaiters();
        consumer.join();
        if (request.httpCode != 200 || consumed != kBodySize) {
            state.SkipWithError("transfer failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBodySize));
    ReportPeakMemory(state);
}
BENCHMARK(BM_NetworkRequestToConsumer)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_CurlToolToDevNull(benchmark::State& state)
{
    const std::string command = "curl -s -f -o /dev/null '" + MediaUrl() + "'";
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("curl failed (is the curl tool installed?)");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBodySize));
    ReportPeakMemory(state); // of this process, which only waits for curl
}
BENCHMARK(BM_CurlToolToDevNull)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace

BENCHMARK_MAIN();
