#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

// Where the output of one playing mixer goes: the no-sound device or a sound
// server stream. Driven by one output thread; pause, flush and interrupt may
// come from any thread.
class OutputSink {
public:
    virtual ~OutputSink() = default;

    // Waits until the device takes more frames and returns how many it takes
    // now; 0 when the wait ran out, the sink is paused, failed or interrupted.
    virtual size_t waitWritable(std::chrono::milliseconds timeout) = 0;
    virtual void write(const float* frames, size_t count) = 0;
    virtual void setPaused(bool paused) = 0;
    // Drops what the device holds and has not played yet.
    virtual void flush() = 0;
    // Frames written and not yet heard.
    virtual uint64_t latencyFrames() = 0;
    // Whether written frames wait in a buffer to be played (a sound server's
    // stream), rather than being played as the device asks for them.
    virtual bool buffers() const { return true; }
    // The device went away (a removed sink, a failed stream).
    virtual bool failed() = 0;
    // Ends a waitWritable in progress; later waits return at once.
    virtual void interrupt() = 0;
    // Ends a waitWritable in progress once (it returns 0), so the output
    // thread can act on news at once. A sink whose waits are short anyway
    // need not.
    virtual void wake() { }
    // The frames the sink holds when it is full (0: it holds none of its
    // own). With waitWritable's answer this tells how much it still holds
    // to play: one that holds a period or more needs no padding yet when the
    // mixer's frames run short.
    virtual size_t bufferFrames() const { return 0; }
};
