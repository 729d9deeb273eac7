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

// The analysis knows nothing of recursion, so it is told nothing here.
void LockTwiceAndLetGo(RecursiveMutex& mutex) NO_THREAD_SAFETY_ANALYSIS
{
    mutex.lock();
    mutex.lock();
    mutex.unlock();
    mutex.unlock();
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

// The guards the analysis sees hold the lock for their scope and let it go at
// its end; a UniqueLock also between its unlock() and lock().
TEST(MutexTest, TheAnnotatedGuardsKeepTheRecordTrue)
{
    Mutex mutex;
    {
        LockGuard<Mutex> guard(mutex);
        mutex.assertHeld();
    }
    EXPECT_FALSE(lock_tracking::Holds(&mutex));
    {
        UniqueLock<Mutex> lock(mutex);
        mutex.assertHeld();
        lock.unlock();
        EXPECT_FALSE(lock.owns_lock());
        EXPECT_FALSE(lock_tracking::Holds(&mutex));
        lock.lock();
        EXPECT_TRUE(lock.owns_lock());
        mutex.assertHeld();
    }
    EXPECT_FALSE(lock_tracking::Holds(&mutex));
    {
        UniqueLock<Mutex> lock(mutex);
        lock.unlock(); // its end then has nothing to let go
    }
    if (mutex.try_lock())
        mutex.unlock();
    else
        ADD_FAILURE() << "the lock is still held";
    SharedMutex shared;
    {
        SharedLock mine(shared);
        shared.assertHeld();
    }
    EXPECT_FALSE(lock_tracking::Holds(&shared));
    {
        LockGuard<SharedMutex> exclusive(shared);
        shared.assertHeld();
    }
    EXPECT_FALSE(lock_tracking::Holds(&shared));
}

// A ConditionVariable waiter is recorded as not holding the lock while it
// waits, holds it again when it wakes or times out, and lets go of it once.
TEST(MutexTest, AConditionVariableWaitKeepsTheRecordTrue)
{
    Mutex mutex;
    ConditionVariable changed;
    bool ready = false;
    bool waiting = false;
    auto waiter = std::async(std::launch::async, [&] {
        bool heldAfterWake = false;
        {
            UniqueLock<Mutex> lock(mutex);
            waiting = true;
            changed.notify_all();
            while (!ready) {
                changed.wait(lock);
                heldAfterWake = lock_tracking::Holds(&mutex);
            }
        }
        return heldAfterWake && !lock_tracking::Holds(&mutex);
    });
    {
        UniqueLock<Mutex> lock(mutex);
        const auto deadline = std::chrono::steady_clock::now() + kWaitBound;
        while (!waiting && changed.wait_until(lock, deadline) == std::cv_status::no_timeout) { }
        ASSERT_TRUE(waiting);
        mutex.assertHeld();
        ready = true;
    }
    changed.notify_all();
    ASSERT_EQ(waiter.wait_for(kWaitBound), std::future_status::ready);
    EXPECT_TRUE(waiter.get());

    UniqueLock<Mutex> lock(mutex);
    EXPECT_EQ(changed.wait_for(lock, std::chrono::milliseconds(1)), std::cv_status::timeout);
    mutex.assertHeld();
    lock.unlock();
    EXPECT_FALSE(lock_tracking::Holds(&mutex));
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
    LockTwiceAndLetGo(recursive);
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
