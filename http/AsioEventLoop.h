#pragma once

#include "core/Mutex.h"
#include "http/HttpEventLoop.h"

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <thread>

// The io_context of one run of the server thread. Held by shared pointers so
// that requests and connections that outlive the server can still post (and
// be refused) safely, and so it outlives every socket made on it. For the
// server's own files: no header outside this folder includes this one.
class AsioEventLoop : public HttpEventLoop {
public:
    AsioEventLoop();

    boost::asio::io_context& context() { return m_context; }

    bool defer(std::function<void()> task) override;
    bool isLoopThread() const override;

    // Server thread: from here on tasks run on this thread.
    void enter();

    // Server thread, once the loop has returned: refuses later tasks and runs
    // the ones that slipped in, so none of them keeps its captures forever.
    void close();

private:
    boost::asio::io_context m_context;
    Mutex m_mutex; // orders posts against close()
    bool m_closed GUARDED_BY(m_mutex) = false;
    std::atomic<std::thread::id> m_thread {};
};
