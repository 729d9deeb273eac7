/*
 * Builds the shared pool on the first Get() and returns that same object from then on.
 */
#include "core/ThreadPool.h"

#include <mutex>

namespace {
ThreadPool* g_threadPool = nullptr;
std::once_flag g_threadPoolOnce;
} // namespace

ThreadPool::ThreadPool()
    : m_pool(kThreadCount, "Worker Pool")
{
}

void ThreadPool::CreateSingletonStatic()
{
    // Never destroyed: the workers run until the process ends.
    g_threadPool = new ThreadPool();
}

ThreadPool& ThreadPool::Get()
{
    // Threads racing for the first call wait here until the pointer is set.
    std::call_once(g_threadPoolOnce, &ThreadPool::CreateSingletonStatic);
    return *g_threadPool;
}

const char* ThreadPool::Version()
{
    return "tavrin worker pool 1.0";
}
