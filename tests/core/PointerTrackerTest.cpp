/*
 * Checks that a ScopedLock on a tracked object and the Destroy of that object exclude each other,
 * while other objects go on undisturbed. Threads hold a ScopedLock as a running callback would,
 * and one-shot signals fix the order: the lock is known to be held before another thread starts to
 * destroy. The last test lets an object die without Destroy and expects the process to end with a
 * logged message.
 */
#include "core/PointerTracker.h"
#include "core/Logger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;

class Tracked : public PointerTracker {
public:
    // Destroy has to run before the base destructor, which ends the process for an object still
    // registered, as the death test shows with Careless. Tests that called Destroy by hand reach
    // it again here.
    ~Tracked() override { PointerTracker::Destroy(this); }
    int value = 1;
};

class Careless : public PointerTracker { };

// A one-shot signal between threads; wait() gives up after a bounded time so a
// broken lock shows as a failed expectation, not a hung test.
class Signal {
public:
    void raise()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_raised = true;
        m_condition.notify_all();
    }
    bool wait(std::chrono::milliseconds timeout = 10s)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The flag lets a raise that came before the wait count, and keeps a spurious wake-up from
        // ending the wait. False means nobody raised in time.
        return m_condition.wait_for(lock, timeout, [this] { return m_raised; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_condition;
    bool m_raised = false;
};

} // namespace

TEST(PointerTracker, CallbacksSeeOnlyRegisteredObjects)
{
    auto* object = new Tracked();
    {
        PointerTracker::ScopedLock lock(object);
        EXPECT_TRUE(lock.isValid());
    }
    PointerTracker::Destroy(object);
    {
        PointerTracker::ScopedLock lock(object);
        EXPECT_FALSE(lock.isValid());
    }
    PointerTracker::Destroy(object); // a second time does nothing
    delete object;

    PointerTracker::ScopedLock nullLock(nullptr);
    EXPECT_FALSE(nullLock.isValid());
    {
        std::shared_lock<SharedMutex> lock(PointerTracker::GlobalMutex());
        EXPECT_FALSE(PointerTracker::IsValid(nullptr));
    }
}

TEST(PointerTracker, DestroyWaitsForTheCallbackInFlight)
{
    Tracked object;
    Signal callbackEntered;
    Signal releaseCallback;
    std::atomic<bool> callbackDone {false};

    std::thread callback([&] {
        PointerTracker::ScopedLock lock(&object);
        ASSERT_TRUE(lock.isValid());
        callbackEntered.raise();
        releaseCallback.wait();
        // Set while the ScopedLock is still held, so a Destroy that waits for the lock returns
        // with this already true.
        callbackDone = true;
    });
    ASSERT_TRUE(callbackEntered.wait());

    auto destroyed = std::async(std::launch::async, [&] {
        PointerTracker::Destroy(&object);
        return callbackDone.load();
    });
    // Give a wrong Destroy the chance to return early.
    EXPECT_EQ(destroyed.wait_for(50ms), std::future_status::timeout);
    releaseCallback.raise();
    EXPECT_TRUE(destroyed.get());
    callback.join();
}

TEST(PointerTracker, AWaitingDestroyStallsNoOtherObject)
{
    auto* blocked = new Tracked();
    Tracked other;
    Signal callbackEntered;
    Signal releaseCallback;
    std::atomic<bool> released {false};

    std::thread callback([&] {
        PointerTracker::ScopedLock lock(blocked);
        callbackEntered.raise();
        // Bounded: if other objects were stalled behind the Destroy below,
        // this lets the test end and fail instead of hanging.
        releaseCallback.wait(5s);
        released = true;
    });
    ASSERT_TRUE(callbackEntered.wait());
    std::thread destroyer([&] { delete blocked; });
    // Gives the destroyer time to get into Destroy and wait there for the lock on blocked.
    std::this_thread::sleep_for(20ms);

    {
        PointerTracker::ScopedLock lock(&other);
        EXPECT_TRUE(lock.isValid());
        // Still false means the lock on other was granted while the callback was in flight, not
        // after its 5 seconds ran out.
        EXPECT_FALSE(released.load());
    }
    Tracked created;
    EXPECT_FALSE(released.load());

    releaseCallback.raise();
    callback.join();
    destroyer.join();
}

TEST(PointerTracker, CallbacksOnTwoObjectsRunTogether)
{
    Tracked first;
    Tracked second;
    Signal firstHeld;
    Signal secondHeld;
    std::atomic<bool> bothHeld {true};
    std::thread a([&] {
        PointerTracker::ScopedLock lock(&first);
        // Raised with the own lock held and before waiting for the other thread. If the two locks
        // excluded each other, the first wait would run out and clear bothHeld.
        firstHeld.raise();
        bothHeld = bothHeld && secondHeld.wait();
    });
    std::thread b([&] {
        PointerTracker::ScopedLock lock(&second);
        secondHeld.raise();
        bothHeld = bothHeld && firstHeld.wait();
    });
    a.join();
    b.join();
    EXPECT_TRUE(bothHeld.load());
}

namespace {
// EXPECT_DEATH matches its pattern against the stderr of the dying process, so the log message has
// to go there.
void StderrSink(LogLevel, const std::string& message)
{
    std::fprintf(stderr, "%s\n", message.c_str());
}
} // namespace

TEST(PointerTrackerDeathTest, DestroyedWithoutDestroyEndsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            Logger::Get().setCallback(&StderrSink);
            auto* object = new Careless();
            delete object;
        },
        "PointerTracker: Object destroyed without calling Destroy\\(\\) first!");
}
