// Streams 256 MiB from the loopback server through NetworkRequest and its
// ring to a consumer on the thread that steps the transfer (as the caching
// reader's buffering thread takes it), next to libcurl fetching the same URL to a write callback
// in this process, as an application that uses libcurl directly would, in the
// same run. Both report bytes per second of wall-clock time.
#include "bench/PeakMemory.h"
#include "core/RingBuffer.h"
#include "network/NetworkRequest.h"
#include "platform/lib/curl/CurlEasy.h"
#include "tests/support/LoopbackHttpServer.h"

#include <benchmark/benchmark.h>

#include <cstdio>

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
        uint64_t consumed = 0;
        // As a caching reader's buffering thread does: one thread steps the
        // transfer while the ring has room and takes out what arrived.
        std::string block(65536, '\0');
        bool more = true;
        for (;;) {
            if (more && request.hasRoom())
                more = request.process();
            size_t n = 0;
            while ((n = std::min(block.size(), request.buffer->dataSize())) > 0
                && request.buffer->read(block.data(), n)) {
                consumed += n;
                benchmark::DoNotOptimize(block.data());
            }
            if (!more)
                break;
        }
        if (request.httpCode != 200 || consumed != kBodySize) {
            state.SkipWithError("transfer failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBodySize));
    ReportPeakMemory(state);
}
BENCHMARK(BM_NetworkRequestToConsumer)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

size_t CountBytes(char* data, size_t size, size_t count, void* user)
{
    benchmark::DoNotOptimize(data);
    *static_cast<uint64_t*>(user) += size * count;
    return size * count;
}

void BM_LibcurlToCallback(benchmark::State& state)
{
    const std::string url = MediaUrl();
    for (auto _ : state) {
        CurlEasy easy = CurlEasy::Create();
        uint64_t received = 0;
        long status = 0;
        easy.setOption(CURLOPT_URL, url.c_str());
        easy.setOption(CURLOPT_NOSIGNAL, 1L);
        easy.setOption(CURLOPT_WRITEFUNCTION, CountBytes);
        easy.setOption(CURLOPT_WRITEDATA, &received);
        if (!easy || curl_easy_perform(easy.get()) != CURLE_OK
            || curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status != 200
            || received != kBodySize) {
            state.SkipWithError("transfer failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBodySize));
    ReportPeakMemory(state);
}
BENCHMARK(BM_LibcurlToCallback)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace

BENCHMARK_MAIN();
