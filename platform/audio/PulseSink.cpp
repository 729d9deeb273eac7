#include "platform/audio/PulseSink.h"

#include "core/Logger.h"
#include "platform/audio/PulseConnection.h"
#include "platform/lib/pulse/Operation.h"

#include <pulse/channelmap.h>
#include <pulse/error.h>
#include <pulse/introspect.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {
constexpr auto kOpenTimeout = std::chrono::seconds(2);

// The sample format of the sink a stream to `sinkName` (empty: the default
// sink) plays to; PA_SAMPLE_INVALID when the server does not say.
pa_sample_format_t SinkFormat(const std::string& sinkName)
{
    std::string defaultSink;
    const std::vector<PulseSinkInfo> sinks = PulseConnection::Get().sinks(&defaultSink);
    const std::string& target = sinkName.empty() ? defaultSink : sinkName;
    for (const PulseSinkInfo& sink : sinks)
        if (sink.present && sink.name == target)
            return sink.format;
    return PA_SAMPLE_INVALID;
}

// Float samples to signed 16-bit, clipped, rounded to the nearest.
void ToSixteenBit(const float* from, int16_t* to, size_t samples)
{
    for (size_t i = 0; i < samples; ++i) {
        const float value = std::clamp(from[i], -1.0f, 1.0f) * 32767.0f;
        to[i] = int16_t(value + (value < 0.0f ? -0.5f : 0.5f));
    }
}

} // namespace

PulseSink::PulseSink(unsigned rate, unsigned channels)
    : m_rate(rate)
    , m_channels(channels)
{
}

PulseSink::~PulseSink()
{
    pa_threaded_mainloop* loop = PulseConnection::Get().loop();
    if (loop && m_stream) {
        PulseLock pulse(loop);
        m_stream.reset();
    }
}

bool PulseSink::open(const std::string& sinkName, unsigned bufferMs, unsigned periodMs)
{
    PulseConnection& connection = PulseConnection::Get();
    if (!connection.connect())
        return false;
    pa_threaded_mainloop* loop = connection.loop();

    const pa_sample_format_t sinkFormat = SinkFormat(sinkName);
    m_sixteenBit = sinkFormat == PA_SAMPLE_S16LE || sinkFormat == PA_SAMPLE_S16BE;
    pa_sample_spec spec {};
    spec.format = m_sixteenBit ? PA_SAMPLE_S16NE : PA_SAMPLE_FLOAT32NE;
    spec.rate = m_rate;
    spec.channels = uint8_t(std::min(m_channels, unsigned(PA_CHANNELS_MAX)));
    if (!pa_sample_spec_valid(&spec)) {
        Logger::output(LogLevel::Error, "", "BASS: The sound server cannot play %u Hz with %u channels.",
            m_rate, m_channels);
        return false;
    }
    pa_channel_map map;
    // The layer's channel order is the WAVE one.
    pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_WAVEEX);

    const size_t frameBytes = pa_frame_size(&spec);
    m_frameBytes = frameBytes;
    pa_buffer_attr attr {};
    attr.maxlength = uint32_t(-1);
    attr.tlength = uint32_t(pa_usec_to_bytes(uint64_t(std::max(bufferMs, 10u)) * 1000, &spec));
    // No prebuffering: playback starts with the first write, and the output
    // thread keeps writing (silence when the mixer stalls).
    attr.prebuf = 0;
    attr.minreq = uint32_t(pa_usec_to_bytes(uint64_t(std::max(periodMs, 5u)) * 1000, &spec));
    attr.fragsize = uint32_t(-1);
    m_minFrames = std::max<size_t>(1, attr.minreq / frameBytes);
    m_bufferFrames = attr.tlength / frameBytes;
    m_staged.reserve(m_minFrames * m_channels);

    int result = -1;
    {
        PulseLock pulse(loop);
        if (!connection.context())
            return false;
        m_stream.reset(pa_stream_new(connection.context(), "tavrin playback", &spec, &map));
        if (!m_stream) {
            Logger::output(LogLevel::Error, "", "BASS: Unable to create a playback stream: %s.",
                pa_strerror(pa_context_errno(connection.context())));
            return false;
        }
        pa_stream_set_state_callback(m_stream.get(), OnState, this);
        pa_stream_set_write_callback(m_stream.get(), OnWritable, this);
        auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE
            | PA_STREAM_INTERPOLATE_TIMING | (sinkName.empty() ? 0 : PA_STREAM_DONT_MOVE));
        result = pa_stream_connect_playback(
            m_stream.get(), sinkName.empty() ? nullptr : sinkName.c_str(), &attr, flags, nullptr, nullptr);
    }

    bool ready = false;
    if (result >= 0) {
        UniqueLock<Mutex> lock(m_mutex);
        const auto until = std::chrono::steady_clock::now() + kOpenTimeout;
        while (!m_ready && !m_failed) {
            if (m_condition.wait_until(lock, until) == std::cv_status::timeout)
                break;
        }
        ready = m_ready && !m_failed;
    }
    if (!ready) {
        Logger::output(LogLevel::Error, "", "BASS: Unable to open a playback stream on %s.",
            sinkName.empty() ? "the default sink" : sinkName.c_str());
        PulseLock pulse(loop);
        m_stream.reset();
        return false;
    }
    {
        // The server may have chosen another length than the one asked for.
        PulseLock pulse(loop);
        if (const pa_buffer_attr* granted = pa_stream_get_buffer_attr(m_stream.get()))
            m_bufferFrames = granted->tlength / frameBytes;
    }
    return true;
}

void PulseSink::notify()
{
    LockGuard<Mutex> guard(m_mutex);
    ++m_events;
    m_condition.notify_all();
}

bool PulseSink::newsLocked(uint64_t seen) const
{
    m_mutex.assertHeld();
    return m_events != seen || m_interrupted || m_failed || m_woken;
}

void PulseSink::OnState(pa_stream* stream, void* user)
{
    auto* self = static_cast<PulseSink*>(user);
    const pa_stream_state_t state = pa_stream_get_state(stream);
    {
        LockGuard<Mutex> guard(self->m_mutex);
        if (state == PA_STREAM_READY) {
            self->m_ready = true;
        } else if ((state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) && !self->m_failed) {
            self->m_failed = true;
            self->m_failedAt = std::chrono::steady_clock::now();
            self->m_playingAtFailure = !self->m_paused;
        }
    }
    self->notify();
}

// Runs on the Audio Server thread, with the main loop's lock held.
void PulseSink::OnWritable(pa_stream*, size_t, void* user)
{
    auto* self = static_cast<PulseSink*>(user);
    self->writeStaged();
    self->notify();
}

size_t PulseSink::waitWritable(std::chrono::milliseconds timeout)
{
    pa_threaded_mainloop* loop = PulseConnection::Get().loop();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        uint64_t seen;
        {
            LockGuard<Mutex> guard(m_mutex);
            if (m_failed || m_interrupted || !m_ready)
                return 0;
            if (m_woken) {
                m_woken = false;
                return 0;
            }
            seen = m_events;
        }
        size_t bytes = 0;
        bool staged = false;
        {
            PulseLock pulse(loop);
            if (!m_stream)
                return 0;
            const size_t writable = pa_stream_writable_size(m_stream.get());
            if (writable != size_t(-1))
                bytes = writable;
            staged = !m_staged.empty();
        }
        const size_t frames = bytes / m_frameBytes;
        if (!staged) {
            LockGuard<Mutex> guard(m_mutex);
            // Room on the server is written at once; without it, the next
            // request's frames are taken now and staged.
            if (!m_paused)
                return std::max(frames, m_minFrames);
        }
        UniqueLock<Mutex> lock(m_mutex);
        while (!newsLocked(seen)) {
            if (m_condition.wait_until(lock, deadline) == std::cv_status::timeout && !newsLocked(seen))
                return 0;
        }
    }
}

void PulseSink::write(const float* frames, size_t count)
{
    pa_threaded_mainloop* loop = PulseConnection::Get().loop();
    PulseLock pulse(loop);
    if (!m_stream || count == 0)
        return;
    // A block the server has no room for waits whole for its next request,
    // behind what is staged already: a part written now would cost the main
    // loop a wake-up of its own.
    const size_t writable = pa_stream_writable_size(m_stream.get());
    const bool fits = writable != size_t(-1) && writable / m_frameBytes >= count;
    const size_t done = m_staged.empty() && fits ? writeNow(frames, count) : 0;
    m_staged.insert(m_staged.end(), frames + done * m_channels, frames + count * m_channels);
    // Kept up to date with every write, so that a stream that fails
    // still tells how much it held that nobody heard.
    pa_usec_t usec = 0;
    int negative = 0;
    if (pa_stream_get_latency(m_stream.get(), &usec, &negative) >= 0)
        noteLatency((negative ? 0 : usec * m_rate / 1000000) + m_staged.size() / m_channels);
}

void PulseSink::writeStaged()
{
    if (!m_stream || m_staged.empty())
        return;
    const size_t staged = m_staged.size() / m_channels;
    const size_t done = writeNow(m_staged.data(), staged);
    m_staged.erase(m_staged.begin(), m_staged.begin() + std::ptrdiff_t(done * m_channels));
}

size_t PulseSink::writeNow(const float* frames, size_t count)
{
    const size_t writable = pa_stream_writable_size(m_stream.get());
    if (writable == size_t(-1))
        return 0;
    const size_t samples = std::min(count, writable / m_frameBytes) * m_channels;
    // Written straight into the server's shared memory where it lends some,
    // else copied there by libpulse.
    size_t done = 0;
    while (done < samples) {
        void* data = nullptr;
        size_t bytes = (samples - done) * m_frameBytes / m_channels;
        if (pa_stream_begin_write(m_stream.get(), &data, &bytes) < 0 || !data || bytes < m_frameBytes)
            break;
        const size_t taken = std::min(samples - done, bytes / m_frameBytes * m_channels);
        if (m_sixteenBit)
            ToSixteenBit(frames + done, static_cast<int16_t*>(data), taken);
        else
            std::memcpy(data, frames + done, taken * sizeof(float));
        if (pa_stream_write(
                m_stream.get(), data, taken * m_frameBytes / m_channels, nullptr, 0, PA_SEEK_RELATIVE)
            < 0)
            break;
        done += taken;
    }
    if (done < samples)
        pa_stream_cancel_write(m_stream.get());
    return done / m_channels;
}

void PulseSink::noteLatency(uint64_t frames)
{
    m_lastLatency = frames;
    m_lastLatencyAt = std::chrono::steady_clock::now();
}

void PulseSink::setPaused(bool paused)
{
    {
        LockGuard<Mutex> guard(m_mutex);
        m_paused = paused;
    }
    pa_threaded_mainloop* loop = PulseConnection::Get().loop();
    {
        PulseLock pulse(loop);
        if (m_stream)
            PulseOperation(pa_stream_cork(m_stream.get(), paused ? 1 : 0, nullptr, nullptr));
    }
    notify();
}

void PulseSink::flush()
{
    pa_threaded_mainloop* loop = PulseConnection::Get().loop();
    PulseLock pulse(loop);
    m_staged.clear();
    if (m_stream) {
        PulseOperation(pa_stream_flush(m_stream.get(), nullptr, nullptr));
        // Until the server's next timing update the stream cannot tell its
        // latency, and the last one it told is what the flush just dropped.
        noteLatency(0);
    }
}

uint64_t PulseSink::latencyFrames()
{
    pa_threaded_mainloop* loop = PulseConnection::Get().loop();
    pa_usec_t usec = 0;
    int negative = 0;
    size_t staged = 0;
    {
        PulseLock pulse(loop);
        staged = m_staged.size() / m_channels;
        // A stream that failed no longer says. What it held when it last did
        // was never heard, less what it played out between then and its
        // failure: the latency is read just after a write, when it is at its
        // largest, and taking it whole would play that stretch twice.
        if (!m_stream || pa_stream_get_latency(m_stream.get(), &usec, &negative) < 0) {
            const uint64_t held = m_lastLatency.load();
            bool playing;
            std::chrono::steady_clock::time_point failedAt;
            {
                LockGuard<Mutex> guard(m_mutex);
                playing = m_failed && m_playingAtFailure;
                failedAt = m_failedAt;
            }
            if (!playing || m_lastLatencyAt == std::chrono::steady_clock::time_point {}
                || failedAt <= m_lastLatencyAt)
                return held;
            const auto played
                = std::chrono::duration_cast<std::chrono::microseconds>(failedAt - m_lastLatencyAt);
            const uint64_t playedFrames = uint64_t(played.count()) * m_rate / 1000000;
            return held > playedFrames ? held - playedFrames : 0;
        }
    }
    const uint64_t frames = (negative ? 0 : usec * m_rate / 1000000) + staged;
    noteLatency(frames);
    return frames;
}

bool PulseSink::failed()
{
    LockGuard<Mutex> guard(m_mutex);
    return m_failed;
}

void PulseSink::interrupt()
{
    LockGuard<Mutex> guard(m_mutex);
    m_interrupted = true;
    m_condition.notify_all();
}

void PulseSink::wake()
{
    LockGuard<Mutex> guard(m_mutex);
    m_woken = true;
    m_condition.notify_all();
}

std::string PulseSink::currentSinkName()
{
    // The stream knows its sink's index; the name comes from the sink list.
    uint32_t index = PA_INVALID_INDEX;
    pa_threaded_mainloop* loop = PulseConnection::Get().loop();
    {
        PulseLock pulse(loop);
        if (m_stream)
            index = pa_stream_get_device_index(m_stream.get());
    }
    if (index == PA_INVALID_INDEX)
        return {};
    for (const PulseSinkInfo& sink : PulseConnection::Get().sinks())
        if (sink.present && sink.index == index)
            return sink.name;
    return {};
}
