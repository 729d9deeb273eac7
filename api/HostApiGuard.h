#pragma once

#include "core/Logger.h"

#include <exception>
#include <utility>

// Runs the body of an export so that nothing thrown inside reaches the host:
// a failure is logged and the export returns fallback.
template <typename Result, typename Body> Result GuardedExport(const char* name, Result fallback, Body&& body)
{
    try {
        return std::forward<Body>(body)();
    } catch (const std::exception& error) {
        Logger::output(LogLevel::Error, "", "%s failed: %s", name, error.what());
    } catch (...) {
        Logger::output(LogLevel::Error, "", "%s failed with an unknown exception", name);
    }
    return fallback;
}

template <typename Body> void GuardedExport(const char* name, Body&& body)
{
    try {
        std::forward<Body>(body)();
    } catch (const std::exception& error) {
        Logger::output(LogLevel::Error, "", "%s failed: %s", name, error.what());
    } catch (...) {
        Logger::output(LogLevel::Error, "", "%s failed with an unknown exception", name);
    }
}
