#pragma once

#include "core/Logger.h"

#include <string>
#include <vector>

// Collects the engine's log lines while it exists; one test process at a time.
class LogCapture {
public:
    LogCapture()
    {
        lines().clear();
        Logger::Get().setCallback(&LogCapture::Collect);
    }
    ~LogCapture() { Logger::Get().setCallback(nullptr); }

    static std::vector<std::string>& lines()
    {
        static std::vector<std::string> collected;
        return collected;
    }

private:
    static void Collect(LogLevel, const std::string& message) { lines().push_back(message); }
};
