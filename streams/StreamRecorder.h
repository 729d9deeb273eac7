#pragma once

#include <atomic>
#include <cstddef>
#include <string>

// A diagnostic switch: while it is on, each recorder made afterwards writes
// the samples its stream delivers, exactly as delivered, to a raw file in the
// cache folder ("Zembrid<name>StreamRecording-<counter>.raw").
class StreamRecorder {
public:
    // Affects only recorders made afterwards.
    static void SetEnabled(bool enabled);
    static bool Enabled();

    explicit StreamRecorder(const std::string& name);
    ~StreamRecorder();
    StreamRecorder(const StreamRecorder&) = delete;
    StreamRecorder& operator=(const StreamRecorder&) = delete;

    void start(const std::string& name);
    // One system write; its result is ignored (a recording never disturbs playback).
    void write(const void* data, size_t length) const;
    bool recording() const { return m_fd >= 0; }

private:
    int m_fd = -1;

    static std::atomic<bool> g_recordStreams;
};
