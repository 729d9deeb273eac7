#include "http/AsioEventLoop.h"

#include "core/ThreadUtils.h"
#include "http/HttpServer.h"

#include <boost/asio/post.hpp>

AsioEventLoop::AsioEventLoop()
    : m_context(1)
{
}

bool AsioEventLoop::defer(std::function<void()> task)
{
    LockGuard<Mutex> lock(m_mutex);
    if (m_closed) {
        return false; // the task is destroyed by our caller, without this lock
    }
    boost::asio::post(m_context, std::move(task));
    return true;
}

bool AsioEventLoop::isLoopThread() const
{
    return std::this_thread::get_id() == m_thread.load();
}

void AsioEventLoop::enter()
{
    ThreadUtils::AssertCurrentThreadIs(HttpServer::kThreadName);
    m_thread = std::this_thread::get_id();
}

void AsioEventLoop::close()
{
    {
        LockGuard<Mutex> lock(m_mutex);
        m_closed = true;
    }
    m_context.restart();
    while (m_context.poll() > 0) { }
    // A later thread may get this one's id: it is no loop thread of ours.
    m_thread = std::thread::id();
}
