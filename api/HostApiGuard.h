#pragma once

#include "api/HostApiJson.h"
#include "core/Logger.h"
#include "core/ThreadUtils.h"

#include <exception>
#include <utility>

// Runs the body of an export so that nothing thrown inside reaches the host:
// a failure is logged and the export returns fallback. A host thread that
// leaves through pthread_exit or is cancelled inside the call (or inside a
// callback the call makes) unwinds through here with abi::__forced_unwind:
// that goes on, for swallowing it would abort the process.
template <typename Result, typename Body> Result GuardedExport(const char* name, Result fallback, Body&& body)
{
    try {
        return std::forward<Body>(body)();
    } catch (const std::exception& error) {
        Logger::output(LogLevel::Error, "", "%s failed: %s", name, error.what());
    } catch (...) {
        if (ThreadUtils::CaughtThreadUnwinding()) {
            throw;
        }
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
        if (ThreadUtils::CaughtThreadUnwinding()) {
            throw;
        }
        Logger::output(LogLevel::Error, "", "%s failed with an unknown exception", name);
    }
}

// For exports that return a text to the host: when the body fails, the host
// gets a copy of fallbackJson (a valid answer of the promised shape) rather
// than a NULL it was promised only when memory runs out.
template <typename Body> char* GuardedJsonExport(const char* name, const char* fallbackJson, Body&& body)
{
    char* result = nullptr;
    if (GuardedExport(name, false, [&] {
            result = std::forward<Body>(body)();
            return true;
        })) {
        return result;
    }
    return strdup_json(fallbackJson);
}
