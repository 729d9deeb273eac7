#include "core/TimerQueue.h"
#include "core/WorkerPool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// What the jobs did, in the order they ran.
struct Ran {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> names;
    void add(const std::string& name)
    {
        std::lock_guard<std::mutex> guard(mutex);
        names.push_back(name);
        changed.notify_all();
    }
    bool waitFor(size_t n)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(5), [&] { return names.size() >= n; });
    }
};

TEST(TimerQueue, JobsRunOnThePoolWhenDueInDeadlineOrder)
{
    WorkerPool pool(1, "Timer Test Pool");
    TimerQueue timers(pool, "Timer Test");
    Ran ran;
    const auto started = Clock::now();
    Clock::time_point lateAt;
    timers.schedule(std::chrono::milliseconds(120), [&] {
        lateAt = Clock::now();
        ran.add("late");
    });
    timers.schedule(std::chrono::milliseconds(40), [&] { ran.add("early"); });
    timers.schedule(std::chrono::milliseconds(40), [&] { ran.add("early, second"); });
    timers.schedule(std::chrono::milliseconds(0), [&] { ran.add("now"); });
    ASSERT_TRUE(ran.waitFor(4));
    EXPECT_EQ(ran.names, (std::vector<std::string> {"now", "early", "early, second", "late"}));
    EXPECT_GE(lateAt - started, std::chrono::milliseconds(120)) << "ran before it was due";
    EXPECT_EQ(timers.pending(), 0u);
}

// While jobs wait for their deadline no worker is taken: a one-worker pool
// still runs other work at once.
TEST(TimerQueue, WaitingJobsHoldNoWorker)
{
    WorkerPool pool(1, "Timer Test Pool");
    TimerQueue timers(pool, "Timer Test");
    Ran ran;
    for (int i = 0; i < 5; ++i)
        timers.schedule(std::chrono::seconds(30), [&] { ran.add("never"); });
    pool.push_task([&] { ran.add("open"); });
    ASSERT_TRUE(ran.waitFor(1));
    EXPECT_EQ(ran.names, (std::vector<std::string> {"open"}));
    EXPECT_EQ(timers.pending(), 5u);
    // Destruction drops what is not due yet and returns at once.
}

} // namespace
