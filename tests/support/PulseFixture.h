#pragma once

#include "tests/support/PulseRecorder.h"

#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

// A private PulseAudio server for one test process: its own temp folder,
// socket and null sinks, stopped by its own PID. start() points this process
// at it through PULSE_SERVER, so the layer under test talks to it alone.
class PulseFixture {
public:
    PulseFixture() = default;
    ~PulseFixture();
    PulseFixture(const PulseFixture&) = delete;
    PulseFixture& operator=(const PulseFixture&) = delete;

    // Starts the server with a null sink of each name (the first is the
    // default); false when it does not come up within a few seconds.
    bool start(const std::vector<std::string>& sinks = {"test_sink"});
    void stop();

    // Runs pactl against the server; its exit status (output in `output`).
    int pactl(const std::string& arguments, std::string* output = nullptr) const;
    // The index of the module that made a sink (for unloading it), or -1.
    int moduleOfSink(const std::string& sink) const;

    // Records the sink's monitor as float samples until stopRecording().
    bool startRecording(const std::string& sink, unsigned rate, unsigned channels);
    std::vector<float> stopRecording();
    // A recorder of the sink's monitor, started now; any number may run at once.
    std::unique_ptr<PulseRecorder> record(const std::string& sink, unsigned rate, unsigned channels) const;

    const std::string& folder() const { return m_folder; }

private:
    pid_t spawn(const std::vector<std::string>& argv, const std::string& stdoutPath) const;
    std::vector<std::string> environment() const;

    std::string m_folder;
    std::string m_socket;
    pid_t m_server = -1;
    std::unique_ptr<PulseRecorder> m_recorder; // the one of startRecording()
};
