#include "core/HeapRelease.h"
#include "core/TimerQueue.h"
#include "core/WorkerPool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace std::chrono_literals;

// A burst of requests makes one release; one dropped with its queue, never
// run, must not keep the next queue from getting its own.
TEST(HeapRelease, ABurstSchedulesOneReleaseAndADroppedOneBlocksNoLaterRelease)
{
    WorkerPool pool(1, "Heap Test Pool");
    {
        TimerQueue timers(pool, "Heap Test");
        HeapRelease::Soon(timers, 1h);
        HeapRelease::Soon(timers, 1h);
        EXPECT_EQ(timers.pending(), 1u);
    }
    TimerQueue timers(pool, "Heap Test");
    HeapRelease::Soon(timers, 1h);
    EXPECT_EQ(timers.pending(), 1u);
}

// Once a release has run, the next request schedules another.
TEST(HeapRelease, AReleaseThatRanLetsTheNextBeScheduled)
{
    WorkerPool pool(1, "Heap Test Pool");
    TimerQueue timers(pool, "Heap Test");
    HeapRelease::Soon(timers, 0ms); // straight to the pool
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (timers.pending() == 0 && std::chrono::steady_clock::now() < deadline) {
        HeapRelease::Soon(timers, 1h);
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(timers.pending(), 1u);
}
