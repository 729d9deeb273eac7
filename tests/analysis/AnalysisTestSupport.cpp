/*
 * Makes test audio and captures the engine's log for the analysis tests. Logger calls OnLog on the
 * thread that logs; it stores the line in one process-wide state, where the LogCapture methods
 * read it under the same mutex. A line equal to holdLine also blocks its thread on the condition
 * variable until a release or the end of the capture. Since that state is shared, one LogCapture
 * may exist at a time.
 */
#include "AnalysisTestSupport.h"

#include "core/Logger.h"
#include "tests/support/AudioFixtures.h"

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>

namespace {

constexpr auto kWaitLimit = std::chrono::minutes(1);

struct CaptureState {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> lines;
    std::string holdLine;
    int held = 0;
    int released = 0;
    bool closing = false;
};

CaptureState& State()
{
    static CaptureState* state = new CaptureState(); // outlives late logging threads
    return *state;
}

void OnLog(LogLevel, const std::string& message)
{
    CaptureState& state = State();
    std::unique_lock<std::mutex> lock(state.mutex);
    state.lines.push_back(message);
    state.changed.notify_all();
    if (!state.holdLine.empty() && message == state.holdLine) {
        // Tickets count held threads from 1, and a thread goes on once released reaches its
        // ticket. With two threads held, the first release() frees ticket 1 and the second frees
        // ticket 2. The wait gives up the mutex, so other threads can still log and the test can
        // still read lines.
        const int ticket = ++state.held;
        state.changed.notify_all();
        state.changed.wait(lock, [&] { return state.closing || state.released >= ticket; });
    }
}

} // namespace

std::vector<float> Tone(int rate, int chans, double seconds, double peakDbfs)
{
    const int frames = static_cast<int>(std::lround(seconds * rate));
    // Converts the level to a linear amplitude: -20 dBFS gives 0.1.
    return AudioFixtures::Sine(rate, chans, frames, 1000.0, std::pow(10.0, peakDbfs / 20.0));
}

std::string WriteWav16(const std::string& path, const std::vector<float>& samples, int rate, int chans)
{
    return AudioFixtures::WriteWav(path, samples, rate, chans, 16) ? path : "";
}

std::string Encode(const std::string& wavPath, const std::string& format)
{
    // Drops the last four characters, so wavPath must end in ".wav" or another extension of that
    // length. An unknown format leaves the command empty and gives "".
    const std::string out = wavPath.substr(0, wavPath.size() - 4) + "." + format;
    std::string command;
    if (format == "flac") {
        command
            = "flac --silent --force -o " + AudioFixtures::Quote(out) + " " + AudioFixtures::Quote(wavPath);
    } else if (format == "mp3") {
        command = "lame --quiet -b 192 " + AudioFixtures::Quote(wavPath) + " " + AudioFixtures::Quote(out);
    }
    return !command.empty() && AudioFixtures::Run(command) ? out : "";
}

LogCapture::LogCapture()
{
    CaptureState& state = State();
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        state.lines.clear();
        state.holdLine.clear();
        state.held = state.released = 0;
        state.closing = false;
    }
    Logger::Get().setCallback(&OnLog);
}

LogCapture::~LogCapture()
{
    CaptureState& state = State();
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        // Frees every held thread whatever its ticket. It stays set until the next capture resets
        // it, so a thread still inside OnLog cannot block after this one is gone.
        state.closing = true;
        state.holdLine.clear();
    }
    state.changed.notify_all();
    Logger::Get().setCallback(nullptr);
}

std::vector<std::string> LogCapture::lines() const
{
    std::lock_guard<std::mutex> lock(State().mutex);
    return State().lines;
}

size_t LogCapture::count(const std::string& line) const
{
    size_t found = 0;
    for (const std::string& each : lines()) {
        found += each == line ? 1 : 0;
    }
    return found;
}

long LogCapture::find(const std::string& prefix) const
{
    const std::vector<std::string> all = lines();
    for (size_t i = 0; i < all.size(); ++i) {
        if (all[i].rfind(prefix, 0) == 0) {
            return static_cast<long>(i);
        }
    }
    return -1;
}

bool LogCapture::waitFor(const std::string& prefix) const
{
    CaptureState& state = State();
    std::unique_lock<std::mutex> lock(state.mutex);
    // The condition is tested before the first wait, so a line logged before this call counts too.
    return state.changed.wait_for(lock, kWaitLimit, [&] {
        for (const std::string& line : state.lines) {
            if (line.rfind(prefix, 0) == 0) {
                return true;
            }
        }
        return false;
    });
}

void LogCapture::holdAt(const std::string& line)
{
    std::lock_guard<std::mutex> lock(State().mutex);
    State().holdLine = line;
}

bool LogCapture::waitUntilHeld(int count)
{
    CaptureState& state = State();
    std::unique_lock<std::mutex> lock(state.mutex);
    return state.changed.wait_for(lock, kWaitLimit, [&] { return state.held >= count; });
}

void LogCapture::release()
{
    {
        std::lock_guard<std::mutex> lock(State().mutex);
        ++State().released;
    }
    State().changed.notify_all();
}
