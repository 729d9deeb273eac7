#pragma once

#include <atomic>
#include <cstddef>

// The output of the local HTTP server that waits for its clients, over every
// connection of the process: bytes of answers queued to the event loop and
// bytes the connections hold that their sockets have not taken yet. Chunked
// answers wait for room beyond its bound (AsyncHttpRequest::sendData), so
// clients that read nothing cannot make the process grow without end.
class HttpOutputBudget {
public:
    // A few tens of MiB between all clients.
    static constexpr size_t kMaxTotal = 32 * 1048576;

    // Bytes waiting now.
    static size_t Total() { return s_total.load(std::memory_order_relaxed); }

    // Moves one holder's share from `accounted` to `now`; any thread.
    static void Update(size_t& accounted, size_t now)
    {
        if (now == accounted) {
            return; // most calls, for answers that never wait: no shared write
        }
        if (now > accounted) {
            const size_t total
                = s_total.fetch_add(now - accounted, std::memory_order_relaxed) + (now - accounted);
            size_t peak = s_peak.load(std::memory_order_relaxed);
            while (total > peak && !s_peak.compare_exchange_weak(peak, total, std::memory_order_relaxed)) { }
        } else {
            s_total.fetch_sub(accounted - now, std::memory_order_relaxed);
        }
        accounted = now;
    }

    // Whether much of the output has gone since the last time this said so
    // (or ever): the heaps of the threads that made and freed it then keep
    // free pages the process should give back.
    static bool TakeReleaseDue()
    {
        const size_t total = Total();
        size_t peak = s_peak.load(std::memory_order_relaxed);
        return peak >= kReleaseAfter && total <= peak / 4
            && s_peak.compare_exchange_strong(peak, total, std::memory_order_relaxed);
    }

private:
    static constexpr size_t kReleaseAfter = 8 * 1048576;
    static inline std::atomic<size_t> s_total {0};
    static inline std::atomic<size_t> s_peak {0}; // the most waiting since the last release
};
