/*
 * Wraps the pthread naming calls and the Linux per-thread nice value. Names are cut to 15 bytes
 * when set and compared over the same 15 bytes, so a caller can check a thread against the full
 * name it was given.
 */
#include "core/ThreadUtils.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
constexpr size_t kMaxThreadNameBytes = 15;
constexpr int kUtilityNiceValue = 10;
} // namespace

void ThreadUtils::SetCurrentThreadName(const char* name)
{
    if (name == nullptr) {
        return;
    }
    // Zero-filled and one byte longer than the copy, because strncpy adds no terminator to a name
    // that fills its limit. pthread_setname_np refuses a longer name outright instead of cutting
    // it.
    char cut[kMaxThreadNameBytes + 1] = {};
    std::strncpy(cut, name, kMaxThreadNameBytes);
    pthread_setname_np(pthread_self(), cut);
}

bool ThreadUtils::CurrentThreadIs(const char* name)
{
    if (name == nullptr) {
        return false;
    }
    char current[kMaxThreadNameBytes + 1];
    CurrentThreadName(current);
    // Names that share their first 15 bytes count as the same thread name here.
    return std::strncmp(current, name, kMaxThreadNameBytes) == 0;
}

#ifndef NDEBUG
void ThreadUtils::AssertCurrentThreadIs(const char* name, CallSite where)
{
    if (CurrentThreadIs(name)) {
        return;
    }
    char current[kMaxThreadNameBytes + 1];
    CurrentThreadName(current);
    std::fprintf(stderr, "%s:%u: %s runs on \"%s\", not on \"%s\"\n", where.file, where.line, where.function,
        current, name == nullptr ? "" : name);
    std::fflush(stderr);
    std::abort();
}
#endif

const char* ThreadUtils::CurrentThreadName(char (&buffer)[16])
{
    buffer[0] = '\0';
    if (pthread_getname_np(pthread_self(), buffer, sizeof(buffer)) != 0) {
        buffer[0] = '\0';
    }
    return buffer;
}

void ThreadUtils::LowerCurrentThreadToUtilityPriority()
{
    // On Linux a nice value set through the thread id applies to that thread alone.
    const auto tid = static_cast<id_t>(syscall(SYS_gettid));
    setpriority(PRIO_PROCESS, tid, kUtilityNiceValue);
}
