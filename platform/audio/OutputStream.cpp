#include "platform/audio/OutputStream.h"

#include "core/ThreadUtils.h"
#include "platform/audio/MixerStream.h"
#include "platform/audio/RenderClock.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr auto kWait = std::chrono::milliseconds(100);
constexpr size_t kMaxChunkFrames = 16384;
// How long after a start the sound server's latency is not trusted: its
// timing reads stale or far too low until its updates catch up with a flush.
constexpr auto kLatencySettles = std::chrono::seconds(1);

} // namespace

void OutputStream::Dispose(std::unique_ptr<OutputStream> output)
{
    if (!output)
        return;
    {
        std::lock_guard<Mutex> guard(output->m_mutex);
        output->m_stop = true;
        output->m_wake.notify_all();
    }
    output->m_sink->interrupt();
    // The threads end once their current pull returns: at once, or when a
    // source's network read does, or when the free of the mixer that runs
    // this leaves the mixer's gate. Nobody waits for that here.
    std::thread([finished = std::move(output)]() mutable {
        ThreadUtils::SetCurrentThreadName("Audio Output End");
        finished.reset();
    }).detach();
}

OutputStream::OutputStream(const std::shared_ptr<MixerStream>& mixer, std::unique_ptr<OutputSink> sink,
    unsigned rate, unsigned channels, unsigned bufferMs, unsigned updatePeriodMs)
    : m_mixer(mixer)
    , m_sink(std::move(sink))
    , m_rate(std::max(1u, rate))
    , m_channels(std::max(1u, channels))
    , m_capacity(std::max<size_t>(size_t(m_rate) * std::max(bufferMs, 10u) / 1000, 256))
    , m_updatePeriodMs(std::clamp(updatePeriodMs, 5u, 100u))
    , m_ring(m_capacity * m_channels)
    , m_history(std::max<size_t>(m_rate, 4096) * m_channels)
{
    m_update = std::thread([this] { updateThread(); });
    m_output = std::thread([this] { outputThread(); });
}

OutputStream::~OutputStream()
{
    {
        std::lock_guard<Mutex> guard(m_mutex);
        m_stop = true;
        m_wake.notify_all();
    }
    m_sink->interrupt();
    if (m_update.joinable())
        m_update.join();
    if (m_output.joinable())
        m_output.join();
}

void OutputStream::setChannelPaused(bool paused)
{
    bool sinkPaused;
    {
        std::lock_guard<Mutex> guard(m_mutex);
        m_channelPaused = paused;
        sinkPaused = m_channelPaused || m_devicePaused;
        m_wake.notify_all();
    }
    m_sink->setPaused(sinkPaused);
}

void OutputStream::setDevicePaused(bool paused)
{
    bool sinkPaused;
    {
        std::lock_guard<Mutex> guard(m_mutex);
        m_devicePaused = paused;
        sinkPaused = m_channelPaused || m_devicePaused;
        m_wake.notify_all();
    }
    m_sink->setPaused(sinkPaused);
}

void OutputStream::flush(const std::function<void()>& whileEmpty)
{
    std::lock_guard<std::mutex> writing(m_writeMutex);
    {
        std::lock_guard<Mutex> guard(m_mutex);
        m_fill = 0;
        m_readFrame = 0;
        ++m_flushSerial;
        if (whileEmpty)
            whileEmpty();
        m_wake.notify_all();
    }
    m_sink->flush();
}

uint64_t OutputStream::queuedFrames()
{
    uint64_t queued;
    {
        std::lock_guard<Mutex> guard(m_mutex);
        queued = m_fill;
    }
    return queued + m_sink->latencyFrames();
}

bool OutputStream::recentFrames(float* out, size_t count)
{
    const uint64_t latency = m_sink->latencyFrames();
    std::lock_guard<std::mutex> guard(m_historyMutex);
    const size_t size = m_history.size() / m_channels;
    if (m_historyFill < count || count > size)
        return false;
    // What is heard now was written `latency` frames before the newest one.
    const size_t skip = size_t(std::min<uint64_t>(latency, m_historyFill - count));
    size_t start = (m_historyWrite + size - skip - count) % size;
    for (size_t i = 0; i < count; ++i) {
        std::memcpy(
            out + i * m_channels, &m_history[((start + i) % size) * m_channels], m_channels * sizeof(float));
    }
    return true;
}

void OutputStream::updateThread()
{
    ThreadUtils::SetCurrentThreadName("Audio Update");
    const size_t chunkFrames = std::max<size_t>(64, size_t(m_rate) * m_updatePeriodMs / 1000);
    std::vector<float> chunk(chunkFrames * m_channels);
    // Each chunk reads the sources' slides at the moment it stands for, so
    // chunks pulled in a burst after a late wake-up still fade evenly.
    RenderClock clock;
    uint64_t clockSerial = 0;
    while (true) {
        size_t want = 0;
        uint64_t serial = 0;
        {
            std::unique_lock<Mutex> lock(m_mutex);
            m_wake.wait_for(lock, std::chrono::milliseconds(m_updatePeriodMs), [this, chunkFrames] {
                return m_stop || (runningLocked() && m_capacity - m_fill >= chunkFrames);
            });
            if (m_stop)
                return;
            if (!runningLocked())
                clock.reset();
            if (!runningLocked() || m_capacity - m_fill < chunkFrames)
                continue;
            want = chunkFrames;
            serial = m_flushSerial;
        }
        if (serial != clockSerial) {
            clockSerial = serial;
            clock.reset();
        }
        std::shared_ptr<MixerStream> mixer = m_mixer.lock();
        if (!mixer)
            return;
        Channel::PullResult result;
        {
            RenderClock::Scope moment(clock.advance(want, m_rate));
            result = mixer->pull(chunk.data(), uint32_t(want));
        }
        mixer.reset();
        if (result.failed)
            return;
        bool starved = result.frames < want;
        if (starved)
            clock.reset();
        {
            std::lock_guard<Mutex> guard(m_mutex);
            if (serial == m_flushSerial) {
                const size_t count = std::min<size_t>(result.frames, m_capacity - m_fill);
                size_t write = (m_readFrame + m_fill) % m_capacity;
                for (size_t i = 0; i < count; ++i) {
                    std::memcpy(
                        &m_ring[write * m_channels], &chunk[i * m_channels], m_channels * sizeof(float));
                    write = (write + 1) % m_capacity;
                }
                m_fill += count;
                // An output waiting to start (or start again after a flush)
                // goes on as soon as the frames are there.
                m_wake.notify_all();
            }
        }
        if (starved) {
            // The mixer had nothing more for now; try again a period later
            // instead of spinning.
            std::unique_lock<Mutex> lock(m_mutex);
            m_wake.wait_for(lock, std::chrono::milliseconds(m_updatePeriodMs), [this] { return m_stop; });
        }
    }
}

void OutputStream::outputThread()
{
    ThreadUtils::SetCurrentThreadName("Audio Output");
    std::vector<float> block;
    block.reserve(kMaxChunkFrames * m_channels);
    bool stalled = false;
    bool primed = false;
    bool failureReported = false;
    uint64_t primedSerial = 0;
    float lastVolume = -1.0f;
    // The output's volume is read at the moment each block stands for, so
    // blocks written in a burst to catch up still follow a fade evenly.
    RenderClock clock;
    const size_t period = std::max<size_t>(1, size_t(m_rate) * m_updatePeriodMs / 1000);
    // Frames written since the device last started, and when that was.
    bool started = false;
    std::chrono::steady_clock::time_point startedAt;
    uint64_t writtenSinceStart = 0;
    while (true) {
        {
            std::unique_lock<Mutex> lock(m_mutex);
            if (m_stop)
                return;
            if (!runningLocked()) {
                // What sounds after a pause does not ramp from the level
                // heard before it.
                clock.reset();
                lastVolume = -1.0f;
                started = false;
                m_wake.wait_for(lock, kWait, [this] { return m_stop || runningLocked(); });
                continue;
            }
            if (primedSerial != m_flushSerial) {
                primed = false;
                primedSerial = m_flushSerial;
                clock.reset();
                lastVolume = -1.0f;
                started = false;
            }
            // Start (and start again after a flush) only once a period is
            // buffered, so a fresh start is not reported as a stall.
            if (!primed) {
                if (m_fill < std::min(period, m_capacity)) {
                    m_wake.wait_for(lock, std::chrono::milliseconds(m_updatePeriodMs / 2 + 1));
                    continue;
                }
                primed = true;
            }
        }

        size_t frames = m_sink->waitWritable(kWait);
        if (m_sink->failed()) {
            if (!failureReported) {
                failureReported = true;
                if (std::shared_ptr<MixerStream> mixer = m_mixer.lock())
                    mixer->onOutputFailure();
            }
            std::unique_lock<Mutex> lock(m_mutex);
            m_wake.wait_for(lock, kWait, [this] { return m_stop; });
            continue;
        }
        if (frames == 0)
            continue;
        frames = std::min(frames, kMaxChunkFrames);
        // Silence goes to the device only when it would otherwise run dry:
        // while it still holds half a period, the frames the buffer has go
        // alone (a start, when the device asks for more than the update
        // thread has mixed yet) or the thread waits a little for more.
        // Silence in between would be a gap in the middle of the sound.
        // Shortly after a start, what it holds is what was written since
        // less what it has played at its rate.
        uint64_t held = 0;
        const auto now = std::chrono::steady_clock::now();
        if (started && now - startedAt < kLatencySettles && m_sink->buffers()) {
            const double played = std::chrono::duration<double>(now - startedAt).count() * double(m_rate);
            held = double(writtenSinceStart) > played ? uint64_t(double(writtenSinceStart) - played) : 0;
        } else {
            held = m_sink->latencyFrames();
        }

        size_t taken = 0;
        size_t written = 0;
        {
            std::unique_lock<Mutex> lock(m_mutex);
            // A flush while the device was awaited starts the output afresh.
            if (!runningLocked() || primedSerial != m_flushSerial)
                continue;
            taken = std::min(frames, m_fill);
            if (held + taken >= (period + 1) / 2) {
                if (taken == 0) {
                    m_wake.wait_for(lock, std::chrono::milliseconds(m_updatePeriodMs / 4 + 1),
                        [this] { return m_stop || !runningLocked() || m_fill > 0; });
                    continue;
                }
                written = taken;
            } else {
                written = std::max(taken, std::min(frames, period));
            }
            block.assign(written * m_channels, 0.0f);
            for (size_t i = 0; i < taken; ++i) {
                std::memcpy(
                    &block[i * m_channels], &m_ring[m_readFrame * m_channels], m_channels * sizeof(float));
                m_readFrame = (m_readFrame + 1) % m_capacity;
            }
            m_fill -= taken;
            m_wake.notify_all();
        }

        {
            std::lock_guard<std::mutex> guard(m_historyMutex);
            const size_t size = m_history.size() / m_channels;
            for (size_t i = 0; i < written; ++i) {
                std::memcpy(&m_history[m_historyWrite * m_channels], &block[i * m_channels],
                    m_channels * sizeof(float));
                m_historyWrite = (m_historyWrite + 1) % size;
            }
            m_historyFill = std::min(size, m_historyFill + written);
        }

        std::shared_ptr<MixerStream> mixer = m_mixer.lock();
        if (!mixer)
            return;
        float volume;
        {
            RenderClock::Scope moment(clock.advance(written, m_rate));
            volume = mixer->attributeNow(BASS_ATTRIB_VOL, 1.0f);
        }
        if (lastVolume < 0.0f)
            lastVolume = volume;
        if (volume != 1.0f || lastVolume != 1.0f) {
            // A straight line from the last block's level avoids zipper noise.
            for (size_t i = 0; i < taken; ++i) {
                const float gain = lastVolume + (volume - lastVolume) * float(i + 1) / float(taken);
                for (unsigned c = 0; c < m_channels; ++c)
                    block[i * m_channels + c] *= gain;
            }
        }
        lastVolume = volume;

        if (taken < written && !stalled) {
            stalled = true;
            mixer->onOutputStall(true);
        } else if (taken == frames && stalled) {
            stalled = false;
            mixer->onOutputStall(false);
        }
        mixer.reset();
        {
            // The frames were mixed before a flush that came meanwhile: the
            // device must not play them after it.
            std::lock_guard<std::mutex> writing(m_writeMutex);
            {
                std::lock_guard<Mutex> guard(m_mutex);
                if (primedSerial != m_flushSerial)
                    continue;
            }
            m_sink->write(block.data(), written);
        }
        if (!started) {
            started = true;
            startedAt = now;
            writtenSinceStart = 0;
        }
        writtenSinceStart += written;
    }
}
