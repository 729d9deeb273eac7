#include "core/Mutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <shared_mutex>
#include <thread>

// The held-lock checks exist in debug builds only (the sanitizer builds are
// Debug builds); in release builds assertHeld() does nothing.
#ifndef NDEBUG

namespace {

constexpr auto kWaitBound = std::chrono::seconds(10);

class MutexDeathTest : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Checks the lock on the calling thread while another thread holds it with
// a Guard.
template <class Guard, class Lock> void CheckWhileAnotherThreadHolds(Lock& mutex)
{
    std::promise<void> taken;
    std::promise<void> release;
    std::thread holder([&] {
        Guard guard(mutex);
        taken.set_value();
        release.get_future().wait();
    });
    taken.get_future().wait();
    mutex.assertHeld();
    release.set_value();
    holder.join();
}

} // namespace

TEST(MutexTest, HeldWhileAnyKindOfGuardHoldsIt)
{
    Mutex mutex;
    {
        std::lock_guard<Mutex> guard(mutex);
        mutex.assertHeld();
    }
    {
        std::unique_lock<Mutex> lock(mutex);
        mutex.assertHeld();
        lock.unlock();
        ASSERT_TRUE(lock.try_lock());
        mutex.assertHeld();
    }
    Mutex other;
    {
        std::scoped_lock both(mutex, other);
        mutex.assertHeld();
        other.assertHeld();
    }
}

TEST(MutexTest, RecursiveIsHeldUntilTheLastUnlock)
{
    RecursiveMutex mutex;
    std::unique_lock<RecursiveMutex> outer(mutex);
    {
        std::lock_guard<RecursiveMutex> inner(mutex);
        mutex.assertHeld();
    }
    mutex.assertHeld();
}

TEST(MutexTest, SharedIsHeldExclusivelyAndShared)
{
    SharedMutex mutex;
    {
        std::unique_lock<SharedMutex> lock(mutex);
        mutex.assertHeld();
    }
    std::shared_lock<SharedMutex> mine(mutex);
    mutex.assertHeld();
    // Another reader holds it too, for itself only.
    auto reader = std::async(std::launch::async, [&] {
        std::shared_lock<SharedMutex> theirs(mutex);
        mutex.assertHeld();
    });
    ASSERT_EQ(reader.wait_for(kWaitBound), std::future_status::ready);
    reader.get();
}

// A waiter lets go of the lock while it waits and has it again when it wakes,
// so another thread holds it in between and the waiter holds it after.
TEST(MutexTest, AConditionWaitKeepsTheRecordTrue)
{
    Mutex mutex;
    std::condition_variable_any changed;
    bool ready = false;
    auto waiter = std::async(std::launch::async, [&] {
        std::unique_lock<Mutex> lock(mutex);
        const bool woke = changed.wait_for(lock, kWaitBound, [&] {
            mutex.assertHeld();
            return ready;
        });
        mutex.assertHeld();
        return woke;
    });
    {
        std::lock_guard<Mutex> guard(mutex);
        mutex.assertHeld();
        ready = true;
    }
    changed.notify_all();
    ASSERT_EQ(waiter.wait_for(kWaitBound), std::future_status::ready);
    EXPECT_TRUE(waiter.get());
}

TEST_F(MutexDeathTest, ACheckWithoutTheLockAbortsNamingTheCaller)
{
    Mutex mutex;
    EXPECT_DEATH(
        mutex.assertHeld(), "MutexTest.cpp:[0-9]+: .*TestBody.* runs without the lock it needs held");
    {
        std::lock_guard<Mutex> guard(mutex);
    }
    EXPECT_DEATH(mutex.assertHeld(), "runs without the lock it needs held");
    RecursiveMutex recursive;
    recursive.lock();
    recursive.lock();
    recursive.unlock();
    recursive.unlock();
    EXPECT_DEATH(recursive.assertHeld(), "runs without the lock it needs held");
}

TEST_F(MutexDeathTest, ALockOfAnotherThreadDoesNotCount)
{
    Mutex mutex;
    EXPECT_DEATH(
        CheckWhileAnotherThreadHolds<std::lock_guard<Mutex>>(mutex), "runs without the lock it needs held");
    SharedMutex shared;
    EXPECT_DEATH(CheckWhileAnotherThreadHolds<std::shared_lock<SharedMutex>>(shared),
        "runs without the lock it needs held");
}

#else

TEST(MutexTest, ReleaseBuildsCheckNothing)
{
    Mutex mutex;
    mutex.assertHeld();
    std::lock_guard<Mutex> guard(mutex);
    mutex.assertHeld();
}

#endif
