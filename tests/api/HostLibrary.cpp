/*
 * Loads the engine once per process, resolves its exports into function pointers and collects its
 * log for the tests. The environment is set before dlopen, so the library sees it from its first
 * code on. Log lines arrive in OnLog on an engine thread and are stored under one mutex; readers
 * first flush the engine's queue by registering the callback again, then lock and copy. The flush
 * must come before the lock, since delivery needs that mutex.
 */
#include "tests/api/HostLibrary.h"

#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#ifndef TAVRIN_LIBRARY_PATH
#error "TAVRIN_LIBRARY_PATH names the library under test"
#endif

namespace {

struct LogState {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<HostLogLine> lines; // guarded by mutex
};

LogState& Log()
{
    // Allocated and never deleted, so a line that arrives while the process exits still finds a
    // live mutex.
    static LogState& state = *new LogState;
    return state;
}

// Any engine thread.
void OnLog(int level, const char* message, void*)
{
    LogState& log = Log();
    {
        std::lock_guard<std::mutex> lock(log.mutex);
        log.lines.push_back({level, message ? message : "<null>"});
    }
    log.changed.notify_all();
    if (getenv("TAVRIN_TEST_LOG") != nullptr) {
        fprintf(stderr, "[%d] %s\n", level, message ? message : "<null>");
    }
}

HostLibrary* Open()
{
    auto* library = new HostLibrary;
    if (getenv("PULSE_SERVER") == nullptr) {
        setenv("PULSE_SERVER", "unix:/nonexistent/tavrin-host-test.sock", 1);
    }
    library->cacheRoot
        = (std::filesystem::temp_directory_path() / ("tavrin-host-" + std::to_string(getpid()))).string();
    // The folder is named after the process id, which can be reused, so leftovers of an earlier
    // run are removed first.
    std::filesystem::remove_all(library->cacheRoot);
    std::filesystem::create_directories(library->cacheRoot);
    setenv("XDG_CACHE_HOME", library->cacheRoot.c_str(), 1);
    // RTLD_NOW makes an unresolved function fail here instead of at its first call.
    library->handle = dlopen(TAVRIN_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    if (library->handle == nullptr) {
        fprintf(stderr, "dlopen(%s) failed: %s\n", TAVRIN_LIBRARY_PATH, dlerror());
        abort();
    }
// For get_state this looks up "tavrin_get_state". A name not found leaves a null pointer and is
// listed in missing, so loading goes on.
#define TAVRIN_HOST_RESOLVE(name)                                                                            \
    ++library->exportCount;                                                                                  \
    library->name = reinterpret_cast<decltype(library->name)>(dlsym(library->handle, "tavrin_" #name));      \
    if (library->name == nullptr) {                                                                          \
        library->missing.push_back("tavrin_" #name);                                                         \
    }
    TAVRIN_HOST_EXPORTS(TAVRIN_HOST_RESOLVE)
#undef TAVRIN_HOST_RESOLVE
    // Every case sees the engine's log from the start.
    if (library->set_logger_callback != nullptr) {
        library->set_logger_callback(OnLog, nullptr);
    }
    // The folder goes when the process ends; the engine is never unloaded.
    static const std::string root = library->cacheRoot;
    // The handler captures nothing, as atexit takes a plain function pointer, hence the static
    // copy of the path. That copy is built before the registration and so outlives the handler.
    atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    });
    return library;
}

} // namespace

HostLibrary& HostLibrary::Get()
{
    static HostLibrary* library = Open();
    return *library;
}

void HostLog::Install()
{
    HostLibrary::Get().set_logger_callback(OnLog, nullptr);
    Clear();
}

void HostLog::Sync()
{
    // Registering hands every line queued until then to the callback before
    // it returns: the lines an export logged are all here once it is done.
    HostLibrary::Get().set_logger_callback(OnLog, nullptr);
}

void HostLog::Clear()
{
    Sync();
    std::lock_guard<std::mutex> lock(Log().mutex);
    Log().lines.clear();
}

std::vector<HostLogLine> HostLog::Lines()
{
    Sync();
    std::lock_guard<std::mutex> lock(Log().mutex);
    return Log().lines;
}

bool HostLog::Contains(const std::string& text)
{
    return Count(text) > 0;
}

size_t HostLog::Count(const std::string& text)
{
    size_t n = 0;
    for (const auto& line : Lines()) {
        // Adds 0 or 1, so a line that holds the text twice counts once.
        n += line.text.find(text) != std::string::npos;
    }
    return n;
}

size_t HostLog::Errors(const std::string& text)
{
    size_t n = 0;
    for (const auto& line : Lines()) {
        n += line.level == 0 && line.text.find(text) != std::string::npos;
    }
    return n;
}

bool HostLog::WaitFor(const std::string& text, int ms)
{
    std::unique_lock<std::mutex> lock(Log().mutex);
    // The lines already stored are checked before any waiting, and a timeout returns the result of
    // a last check.
    return Log().changed.wait_for(lock, std::chrono::milliseconds(ms), [&] {
        for (const auto& line : Log().lines) {
            if (line.text.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    });
}

std::string TakeText(char* text)
{
    if (text == nullptr) {
        return "<null>";
    }
    std::string copy(text);
    HostLibrary::Get().free(text);
    return copy;
}
