#pragma once

#include "core/RingBuffer.h"
#include "network/NetworkRequest.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

// Pumps a request to its end on the calling thread, taking everything it
// buffers; gives up (and fails the test) after a generous deadline.
inline std::string PumpToEnd(NetworkRequest& request, int deadlineSeconds = 60)
{
    std::string body;
    auto drain = [&] {
        const size_t n = request.buffer->dataSize();
        if (n == 0)
            return;
        const size_t start = body.size();
        body.resize(start + n);
        request.buffer->read(body.data() + start, n);
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(deadlineSeconds);
    while (request.process()) {
        drain();
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "request did not end: " << request.url;
            break;
        }
    }
    drain();
    return body;
}

// A port on 127.0.0.1 where nothing listens (a server that was stopped).
int ClosedPort();
