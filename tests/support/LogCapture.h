#pragma once

#include "core/Logger.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Every log line of the process, for tests that check which way a decision went.
// Install() makes it the logger's host sink; TAVRIN_TEST_LOG=1 echoes lines to stderr.
class LogCapture {
public:
    static void Install() { Logger::Get().setCallback(&LogCapture::Sink); }
    static void Clear()
    {
        std::lock_guard<std::mutex> guard(Mutex());
        Lines().clear();
    }
    static bool Contains(const std::string& text)
    {
        std::lock_guard<std::mutex> guard(Mutex());
        for (const auto& line : Lines())
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    }
    static size_t Count(const std::string& text)
    {
        std::lock_guard<std::mutex> guard(Mutex());
        size_t n = 0;
        for (const auto& line : Lines())
            n += line.find(text) != std::string::npos;
        return n;
    }
    // A copy of every line captured so far.
    static std::vector<std::string> Snapshot()
    {
        std::lock_guard<std::mutex> guard(Mutex());
        return Lines();
    }
    static bool WaitFor(const std::string& text, int ms = 10000)
    {
        for (int waited = 0; waited < ms; waited += 5) {
            if (Contains(text))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return Contains(text);
    }

private:
    static void Sink(LogLevel, const std::string& message)
    {
        std::lock_guard<std::mutex> guard(Mutex());
        if (std::getenv("TAVRIN_TEST_LOG"))
            std::fprintf(stderr, "%s\n", message.c_str());
        Lines().push_back(message);
    }
    static std::mutex& Mutex()
    {
        static auto* mutex = new std::mutex;
        return *mutex;
    }
    static std::vector<std::string>& Lines()
    {
        static auto* lines = new std::vector<std::string>;
        return *lines;
    }
};

// Installs the capture, emptied, for the life of a test fixture member.
class ScopedLogCapture {
public:
    ScopedLogCapture()
    {
        LogCapture::Install();
        LogCapture::Clear();
    }
    ~ScopedLogCapture() { Logger::Get().setCallback(nullptr); }
    ScopedLogCapture(const ScopedLogCapture&) = delete;
    ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;
};
