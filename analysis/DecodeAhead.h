#pragma once

#include "core/Mutex.h"
#include "platform/audio/BassStreamGuard.h"
#include "platform/audio/bass.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

// Decodes a decode-only source on a thread of its own, a few blocks ahead of
// the thread that pulls it, so that decoding overlaps whatever the puller does
// with the samples (the analysis resamples and meters them). The puller reads
// through a user stream of the source's format: add `stream()` where the
// source itself would go. The decode thread inherits the creating thread's
// priority.
class DecodeAhead {
public:
    // Starts decoding at once; `cancel` (and the destructor) stop it.
    DecodeAhead(HSTREAM source, const std::string& path, const std::atomic<bool>& cancel);
    // Stops and joins the decode thread; the user stream goes after it.
    ~DecodeAhead();
    DecodeAhead(const DecodeAhead&) = delete;
    DecodeAhead& operator=(const DecodeAhead&) = delete;

    // The user stream that gives the source's samples in order; 0 when it
    // could not be made (logged).
    HSTREAM stream() const { return m_stream.get(); }

private:
    struct Block {
        std::vector<float> samples;
        size_t used = 0; // floats the puller has taken
    };

    static DWORD Proc(HSTREAM handle, void* buffer, DWORD length, void* user);
    DWORD pull(float* out, size_t floats) EXCLUDES(m_mutex);
    void run() EXCLUDES(m_mutex);

    const HSTREAM m_source;
    const std::string m_path;
    const std::atomic<bool>& m_cancel;

    Mutex m_mutex;
    ConditionVariable m_changed;
    // Written by the decode thread, read by the puller. A block handed over
    // (filled, or given back) is copied without the lock by the side that has it.
    std::vector<Block> m_ring GUARDED_BY(m_mutex);
    size_t m_head GUARDED_BY(m_mutex) = 0; // the next block the puller takes
    size_t m_filled GUARDED_BY(m_mutex) = 0; // blocks decoded and not yet taken whole
    bool m_ended GUARDED_BY(m_mutex) = false; // the decode thread gives no more
    bool m_stop GUARDED_BY(m_mutex) = false;

    // Freed before the lock its procedure takes goes, and after the thread is
    // joined.
    BassStreamGuard m_stream;
    std::thread m_thread; // started last, once every member it touches exists
};
