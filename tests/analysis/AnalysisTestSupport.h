#pragma once

#include "tests/support/TempDir.h"

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

// A 1 kHz sine with the given peak level in dBFS, the same on every channel.
std::vector<float> Tone(int rate, int chans, double seconds, double peakDbfs);

// A 16-bit WAVE of `samples` (interleaved); the path, or "" on failure.
std::string WriteWav16(const std::string& path, const std::vector<float>& samples, int rate, int chans);
// The WAVE at `wavPath` encoded as "flac" or "mp3" next to it; "" on failure.
std::string Encode(const std::string& wavPath, const std::string& format);

// Catches the engine's log lines, and can hold the thread that logs a given
// line until the test lets it go on.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const;
    size_t count(const std::string& line) const;
    // The index of the first line starting with `prefix`, or -1.
    long find(const std::string& prefix) const;
    // Waits (up to a minute) for a line starting with `prefix`.
    bool waitFor(const std::string& prefix) const;

    // Every thread that logs exactly `line` waits there until released.
    void holdAt(const std::string& line);
    // Waits (up to a minute) until `count` threads have been held in total.
    bool waitUntilHeld(int count);
    // Lets one held thread go on.
    void release();
};
