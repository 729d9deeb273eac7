#pragma once

#include "core/RingBuffer.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class HttpEventLoop;
class HttpResponse;

// Sends one file as the body of one response with its exact length, without
// holding the file in memory and without blocking the event loop: a reader
// thread of its own fills a ring buffer, and the event loop offers blocks from
// it to the connection. At most one block is in flight; when the connection
// takes only part of one, the rest is found again in the ring's back buffer.
class HttpFileStreamer : public std::enable_shared_from_this<HttpFileStreamer> {
public:
    static constexpr size_t kRingSize = 524288;
    static constexpr size_t kBackSize = 32768;
    static constexpr size_t kReadBlock = 131072;
    static constexpr size_t kSendBlock = 32768;
    static_assert(kBackSize >= kSendBlock, "the unsent tail of a block must fit in the back buffer");

    // Stores its arguments; opens nothing.
    HttpFileStreamer(
        std::shared_ptr<HttpEventLoop> loop, std::string path, std::map<std::string, std::string> headers);
    // Closes the file.
    virtual ~HttpFileStreamer();
    HttpFileStreamer(const HttpFileStreamer&) = delete;
    HttpFileStreamer& operator=(const HttpFileStreamer&) = delete;

    // Starts the answer on the response: 404 when the file cannot be opened,
    // else the headers and the reader thread. onDone runs once, on the event
    // loop, when the answer has ended in any way. On the event loop.
    void streamFile(const std::shared_ptr<HttpResponse>& response, std::function<void()> onDone);

    // Ends the streaming and waits for the reader thread.
    void stop();

    // Sets maySend under the streamer mutex and wakes the reader.
    void tickleReader(bool maySend);

    // One send step, on the event loop: whether the block was taken whole.
    bool sendBlock(const std::shared_ptr<HttpResponse>& response);

    // The reader thread's body.
    void runReaderThread(std::shared_ptr<HttpResponse> response);

private:
    // Runs onDone once and drops it. On the event loop.
    void runCompletion();
    // The last task of a streaming that read and sent the whole file.
    void finish(const std::shared_ptr<HttpResponse>& response);

    FILE* m_file = nullptr; // opened on the event loop before the reader starts, closed by the destructor
    uint64_t m_fileSize = 0;
    RingBuffer m_ring; // locks itself; its offset is the file offset of the next byte to send
    std::string m_path;
    std::map<std::string, std::string> m_headers;
    std::mutex m_mutex; // the streamer mutex: maySend and stopped where a waiter must notice them
    std::atomic<bool> m_maySend {true}; // no block is in flight on the event loop
    std::atomic<bool> m_stopped {false};
    std::atomic<bool> m_eof {false};
    std::atomic<bool> m_complete {false}; // the connection has accepted fileSize bytes
    std::condition_variable m_cv;
    std::thread m_thread;
    std::shared_ptr<HttpEventLoop> m_loop;
    std::function<void()> m_onDone; // event loop only
    bool m_sentAny = false; // event loop only: a block has been offered
    std::unique_ptr<char[]> m_sendBuffer; // event loop only
};
