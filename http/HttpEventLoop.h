#pragma once

#include <functional>

// The server's event loop as the answering code sees it: the one thread that
// may touch client connections, and a queue to hand work to it.
class HttpEventLoop {
public:
    virtual ~HttpEventLoop() = default;

    // Queues a task to run on the loop's thread; safe from any thread. Once the
    // loop has ended the task is dropped at once (on the caller's thread) and
    // the result is false.
    virtual bool defer(std::function<void()> task) = 0;

    // Whether the calling thread is the loop's thread.
    virtual bool isLoopThread() const = 0;
};
