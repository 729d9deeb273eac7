#pragma once

#include "core/ThreadUtils.h"
#include "platform/audio/bass.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

// Counts calls of a callback or a sync, from any thread, with the name of the
// thread each ran on, and lets a test wait (bounded) for the n-th.
struct CallCounter {
    std::mutex mutex;
    std::condition_variable condition;
    int count = 0;
    std::vector<std::string> threads;

    void bump()
    {
        char name[16];
        std::lock_guard<std::mutex> guard(mutex);
        ++count;
        threads.push_back(ThreadUtils::CurrentThreadName(name));
        condition.notify_all();
    }
    bool waitFor(int n)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return condition.wait_for(lock, std::chrono::seconds(10), [&] { return count >= n; });
    }
    int value()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return count;
    }
    // The thread of the latest call ("" before the first).
    std::string lastThread()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return threads.empty() ? std::string() : threads.back();
    }
    static void Callback(void* self) { static_cast<CallCounter*>(self)->bump(); }
    static void Sync(HSYNC, DWORD, DWORD, void* self) { static_cast<CallCounter*>(self)->bump(); }
};
