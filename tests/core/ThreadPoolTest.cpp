/*
 * Tests the shared pool of five workers and small pools built on the spot, through both ways in:
 * push_task, which returns no result, and submit, whose result or exception arrives in a future.
 * On a one-worker pool, waiting for a job submitted last serves as a barrier, because jobs run in
 * the order they were queued. The polling loops carry a ten-second deadline, so that a pool that
 * stalls there fails the test and does not hang it.
 */
#include "core/ThreadPool.h"
#include "core/Logger.h"
#include "core/ThreadUtils.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>

namespace {

using namespace std::chrono_literals;

// The sink can run on a pool worker while the test thread reads, so g_logLines is touched only
// under this mutex.
std::mutex g_logMutex;
std::vector<std::string> g_logLines;

void RecordingSink(LogLevel, const std::string& message)
{
    std::lock_guard<std::mutex> lock(g_logMutex);
    g_logLines.push_back(message);
}

} // namespace

TEST(ThreadPool, FiveNamedWorkersRunJobs)
{
    auto& pool = ThreadPool::Get().pool();
    EXPECT_EQ(&pool, &ThreadPool::Get().pool());
    EXPECT_EQ(pool.get_thread_count(), 5u);

    // Five jobs that wait for each other can only finish when all five workers run them.
    std::atomic<int> arrived {0};
    std::mutex namesMutex;
    std::set<std::string> names;
    std::vector<std::future<bool>> futures;
    for (int i = 0; i < 5; ++i) {
        // The jobs refer to locals of this test, so every future must be collected before it
        // returns.
        futures.push_back(pool.submit([&] {
            char buffer[16];
            {
                // The lock ends with this block, before the wait below. Held longer, it would keep
                // the other jobs from arriving.
                std::lock_guard<std::mutex> lock(namesMutex);
                names.insert(ThreadUtils::CurrentThreadName(buffer));
            }
            ++arrived;
            const auto deadline = std::chrono::steady_clock::now() + 10s;
            while (arrived.load() < 5 && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::yield();
            }
            return arrived.load() == 5;
        }));
    }
    for (auto& future : futures) {
        EXPECT_TRUE(future.get());
    }
    // Five equal names collapse into one set entry, so a single entry means that all workers bear
    // the same name.
    EXPECT_EQ(names, (std::set<std::string> {"Worker Pool"}));
    EXPECT_EQ(pool.submit([](int a, int b) { return a + b; }, 2, 3).get(), 5);
}

TEST(ThreadPool, JobsRunInSubmissionOrder)
{
    WorkerPool pool(1, "Test Pool");
    std::vector<int> order;
    for (int i = 0; i < 100; ++i) {
        pool.push_task([&order, i] { order.push_back(i); });
    }
    // The empty job is queued last on the only worker, so once its future is ready all 100 jobs
    // have finished and order can be read without a lock.
    pool.submit([] {}).get();
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(order[i], i);
    }
}

TEST(ThreadPool, AThrowingJobIsLoggedAndTheWorkerGoesOn)
{
    {
        std::lock_guard<std::mutex> lock(g_logMutex);
        g_logLines.clear();
    }
    Logger::Get().setCallback(&RecordingSink);
    WorkerPool pool(1, "Test Pool");
    pool.push_task([] { throw std::runtime_error("boom"); });
    auto failed = pool.submit([]() -> int { throw 42; });
    EXPECT_THROW(failed.get(), int);
    // With a single worker, this result can only come if the worker outlived both exceptions.
    EXPECT_EQ(pool.submit([] { return 7; }).get(), 7);

    std::lock_guard<std::mutex> lock(g_logMutex);
    // The submitted job is logged even though its exception also reached the future. The job that
    // returned 7 ran after both on the same worker, so both lines are written by now.
    ASSERT_EQ(g_logLines.size(), 2u);
    EXPECT_EQ(g_logLines[0], "ThreadPool: job threw an exception: boom");
    EXPECT_EQ(g_logLines[1], "ThreadPool: job threw an unknown exception");
}

TEST(ThreadPool, SubmittingFromBusyWorkersNeverBlocks)
{
    auto& pool = ThreadPool::Get().pool();
    std::promise<void> release;
    // Each parent takes its own copy, so one set_value releases all five.
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> submitted {0};
    std::atomic<int> childrenRun {0};
    std::vector<std::future<void>> parents;
    for (int i = 0; i < 5; ++i) {
        parents.push_back(pool.submit([&, released] {
            // The last parent pushes while all five workers hold a parent; it must not wait.
            pool.push_task([&] { ++childrenRun; });
            ++submitted;
            released.wait();
        }));
    }
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (submitted.load() < 5 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    // This check does not end the test on failure: the parents must still be released and
    // collected before the locals they use go away.
    EXPECT_EQ(submitted.load(), 5);
    release.set_value();
    for (auto& parent : parents) {
        parent.get();
    }
    pool.submit([] {}).get();
    // The empty job started after the children, but with five workers a child may still be running
    // when it ends, hence another wait.
    const auto childDeadline = std::chrono::steady_clock::now() + 10s;
    while (childrenRun.load() < 5 && std::chrono::steady_clock::now() < childDeadline) {
        std::this_thread::yield();
    }
    EXPECT_EQ(childrenRun.load(), 5);
}

// A job whose thread leaves through pthread_exit or cancellation (a host's
// runtime ending a thread inside its callback) ends that worker only: the
// unwinding is let through, the process goes on and the other workers still
// run jobs. In a child process: an abort there fails the test, not the suite.
TEST(ThreadPoolDeathTest, AJobThatEndsItsThreadEndsOnlyThatWorker)
{
    // This style runs the test binary afresh for the child, so that threads left by earlier tests
    // do not disturb a bare fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto run = [](bool cancel) {
        std::atomic<bool> ran {false};
        {
            // Two of the three workers are lost, one to the pushed job and one to the submitted
            // job; the third must remain to run the last one.
            WorkerPool pool(3, "Exit Pool");
            pool.push_task([cancel] {
                if (cancel) {
                    // By default a cancellation is only noted here; it takes effect at the next
                    // cancellation point, which the following call provides.
                    pthread_cancel(pthread_self());
                    pthread_testcancel();
                }
                pthread_exit(nullptr);
            });
            std::future<void> done = pool.submit([cancel] {
                if (cancel) {
                    pthread_cancel(pthread_self());
                    pthread_testcancel();
                }
                pthread_exit(nullptr);
            });
            pool.push_task([&ran] { ran = true; });
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!ran && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        // Reached only after the pool's scope has closed, so destroying a pool that has lost two
        // workers must finish as well.
        std::_Exit(ran ? 0 : 1);
    };
    EXPECT_EXIT(run(false), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(run(true), ::testing::ExitedWithCode(0), "");
}
