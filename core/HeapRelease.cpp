#include "core/HeapRelease.h"

#include "core/TimerQueue.h"

#include <atomic>
#include <memory>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace {

std::atomic<bool> g_pending {false};

} // namespace

void HeapRelease::Now()
{
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

void HeapRelease::Soon(TimerQueue& timers, std::chrono::milliseconds delay)
{
    if (g_pending.exchange(true))
        return;
    // Cleared when the job is gone, run or dropped with its queue, so that a
    // queue destroyed with the job pending does not stop later releases.
    std::shared_ptr<void> pending(nullptr, [](void*) { g_pending = false; });
    timers.schedule(delay, [pending] { Now(); });
}
