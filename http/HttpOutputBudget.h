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
        if (now >= accounted) {
            s_total.fetch_add(now - accounted, std::memory_order_relaxed);
        } else {
            s_total.fetch_sub(accounted - now, std::memory_order_relaxed);
        }
        accounted = now;
    }

private:
    static inline std::atomic<size_t> s_total {0};
};
