/*
 * Captures a sink's monitor through libpulse's simple API on one background thread and lets tests
 * wait on what arrives. The constructor opens the stream, and its thread appends each block under
 * the mutex, updates the run counters and wakes the waiters. The waits and the copying getters
 * take the same mutex, while stop() clears an atomic flag and joins the thread.
 */
#include "tests/support/PulseRecorder.h"

#include <pulse/simple.h>

#include <cmath>
#include <cstdint>

PulseRecorder::PulseRecorder(
    const std::string& server, const std::string& sink, unsigned rate, unsigned channels)
{
    pa_sample_spec spec {};
    spec.format = PA_SAMPLE_FLOAT32LE;
    spec.rate = rate;
    spec.channels = uint8_t(channels);
    pa_buffer_attr attr {};
    attr.maxlength = uint32_t(-1);
    // For 44100 Hz stereo this is 7056 bytes; fragments of the server's own choosing may be far
    // larger and would delay the waits.
    attr.fragsize = uint32_t(rate * channels * sizeof(float) / 50); // 20 ms
    int error = 0;
    const std::string monitor = sink + ".monitor";
    pa_simple* stream = pa_simple_new(server.c_str(), "tavrin-test-recorder", PA_STREAM_RECORD,
        monitor.c_str(), "monitor", &spec, nullptr, &attr, &error);
    if (!stream)
        return;
    m_ok = true;
    // Set before the thread starts, because its loop ends as soon as it reads false.
    m_running = true;
    m_thread = std::thread([this, stream, channels] {
        std::vector<float> block(441 * channels);
        while (m_running.load()) {
            if (pa_simple_read(stream, block.data(), block.size() * sizeof(float), nullptr) < 0)
                break;
            std::lock_guard<std::mutex> guard(m_mutex);
            m_samples.insert(m_samples.end(), block.begin(), block.end());
            for (const float sample : block) {
                // Both runs count single floats across all channels, not frames. The 32nd quiet
                // float in a row resets the tone run to 0, and the next loud one makes it 1.
                m_quietRun = std::fabs(sample) > kLoud ? 0 : m_quietRun + 1;
                m_toneRun = m_quietRun >= kGap ? 0 : m_toneRun + 1;
            }
            m_arrived.notify_all();
        }
        pa_simple_free(stream);
    });
}

PulseRecorder::~PulseRecorder()
{
    // A std::thread that is still joinable when destroyed would terminate the process.
    stop();
}

bool PulseRecorder::waitForTone(size_t samples, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_arrived.wait_for(lock, timeout, [&] { return m_toneRun >= samples; });
}

size_t PulseRecorder::recorded()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_samples.size();
}

bool PulseRecorder::waitForSamples(size_t samples, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_arrived.wait_for(lock, timeout, [&] { return m_samples.size() >= samples; });
}

std::vector<float> PulseRecorder::samples()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_samples;
}

std::vector<float> PulseRecorder::stop()
{
    // The thread sees this only between reads, so the join can last until the current block is
    // complete.
    m_running = false;
    if (m_thread.joinable())
        m_thread.join();
    std::lock_guard<std::mutex> guard(m_mutex);
    m_toneRun = 0;
    return std::move(m_samples);
}

size_t PulseRecorder::LoudSamples(const std::vector<float>& samples)
{
    size_t loud = 0;
    for (const float sample : samples)
        loud += std::fabs(sample) > kLoud;
    return loud;
}
