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

// Copies `frames` frames into a ring of `size` frames from frame `start`
// on, in at most two pieces.
void CopyIntoRing(
    std::vector<float>& ring, size_t size, size_t start, const float* from, size_t frames, unsigned channels)
{
    const size_t first = std::min(frames, size - start);
    std::memcpy(&ring[start * channels], from, first * channels * sizeof(float));
    std::memcpy(ring.data(), from + first * channels, (frames - first) * channels * sizeof(float));
}

// Copies `frames` frames out of a ring of `size` frames from frame `start`.
void CopyOutOfRing(
    const std::vector<float>& ring, size_t size, size_t start, float* to, size_t frames, unsigned channels)
{
    const size_t first = std::min(frames, size - start);
    std::memcpy(to, &ring[start * channels], first * channels * sizeof(float));
    std::memcpy(to + first * channels, ring.data(), (frames - first) * channels * sizeof(float));
}

} // namespace

void OutputStream::Dispose(std::unique_ptr<OutputStream> output)
{
    if (!output)
        return;
    {
        LockGuard<Mutex> guard(output->m_mutex);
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
    , m_chunkFrames(std::max<size_t>(64, size_t(m_rate) * m_updatePeriodMs / 1000))
    , m_ring(m_capacity * m_channels)
    , m_history(std::max<size_t>(m_rate, 4096) * m_channels)
{
    m_update = std::thread([this] { updateThread(); });
    m_output = std::thread([this] { outputThread(); });
}

OutputStream::~OutputStream()
{
    {
        LockGuard<Mutex> guard(m_mutex);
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
        LockGuard<Mutex> guard(m_mutex);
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
        LockGuard<Mutex> guard(m_mutex);
        m_devicePaused = paused;
        sinkPaused = m_channelPaused || m_devicePaused;
        m_wake.notify_all();
    }
    m_sink->setPaused(sinkPaused);
}

void OutputStream::flush(const std::function<void()>& whileEmpty)
{
    LockGuard<Mutex> writing(m_writeMutex);
    {
        LockGuard<Mutex> guard(m_mutex);
        m_fill = 0;
        m_readFrame = 0;
        m_idleTail = 0;
        m_dropIdleHeld = false;
        m_reserved = m_reservedFor = 0;
        ++m_flushSerial;
        if (whileEmpty)
            whileEmpty();
        m_wake.notify_all();
    }
    m_sink->flush();
}

uint64_t OutputStream::queuedFrames(const std::function<uint64_t()>& count, uint64_t* counted)
{
    LockGuard<Mutex> guard(m_mutex);
    if (count && counted)
        *counted = count();
    return m_fill + m_sink->latencyFrames();
}

uint64_t OutputStream::heldSoundFrames()
{
    LockGuard<Mutex> guard(m_mutex);
    // The newest frames the sink holds are the idle ones written after the
    // last sound.
    const uint64_t held = m_soundSinceFlush ? m_sink->latencyFrames() : 0;
    const uint64_t idleHeld = m_written - m_soundWritten;
    return (m_fill - m_idleTail) + (held > idleHeld ? held - idleHeld : 0);
}

void OutputStream::pullSoon()
{
    LockGuard<Mutex> guard(m_mutex);
    m_pullSoon = true;
    m_wake.notify_all();
}

bool OutputStream::recentFrames(float* out, size_t count)
{
    const uint64_t latency = m_sink->latencyFrames();
    LockGuard<Mutex> guard(m_historyMutex);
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
    const size_t chunkFrames = m_chunkFrames;
    std::vector<float> chunk(chunkFrames * m_channels);
    // Each chunk reads the sources' slides at the moment it stands for, so
    // chunks pulled in a burst after a late wake-up still fade evenly.
    RenderClock clock;
    uint64_t clockSerial = 0;
    bool pulledIdle = false; // the last frames pulled were idle silence
    while (true) {
        size_t want = 0;
        uint64_t serial = 0;
        {
            UniqueLock<Mutex> lock(m_mutex);
            // What lets it pull wakes it (room for a chunk, a pull asked
            // for, a flush, a start), so a full buffer sleeps through instead
            // of waking every period to find no room.
            const auto until = std::chrono::steady_clock::now() + kWait;
            while (!m_stop && !(runningLocked() && mayPullLocked())) {
                if (m_wake.wait_until(lock, until) == std::cv_status::timeout)
                    break;
            }
            if (m_stop)
                return;
            if (!runningLocked())
                clock.reset();
            if (!runningLocked() || !mayPullLocked())
                continue;
            m_pullSoon = false;
            want = chunkFrames;
        }
        std::shared_ptr<MixerStream> mixer = m_mixer.lock();
        if (!mixer)
            return;
        // The chunk belongs to the flush it is mixed after, which is known
        // only once the mixer is held: a flush runs with the mixer held, and
        // one that came while this waited for the mixer (a seek holds it from
        // the reposition to the flush) is older than this chunk, which then
        // starts the new position and must not be dropped as old.
        mixer->lock(true);
        {
            LockGuard<Mutex> guard(m_mutex);
            serial = m_flushSerial;
        }
        if (serial != clockSerial) {
            clockSerial = serial;
            clock.reset();
        }
        Channel::PullResult result;
        {
            RenderClock::Scope moment(clock.advance(want, m_rate));
            result = mixer->pull(chunk.data(), uint32_t(want));
        }
        mixer->lock(false);
        if (result.failed)
            return;
        const bool idle = mixer->lastRenderIdle();
        bool starved = result.frames < want;
        if (starved)
            clock.reset();
        bool wakeSink = false;
        {
            LockGuard<Mutex> guard(m_mutex);
            if (serial == m_flushSerial) {
                size_t dropped = 0;
                if (!idle && pulledIdle) {
                    // Sound after idle silence: the silence not yet played is
                    // dropped, and when nothing but it is buffered (the
                    // device may have taken all of it), also what the device
                    // holds of it.
                    dropped = m_idleTail;
                    m_fill -= m_idleTail;
                    m_idleTail = 0;
                    m_reserved = 0;
                    if (m_fill == 0) {
                        m_dropIdleHeld = true;
                        wakeSink = true;
                    }
                    clock.reset();
                }
                pulledIdle = idle && (pulledIdle || result.frames > 0);
                const size_t count = std::min<size_t>(result.frames, m_capacity - m_fill);
                CopyIntoRing(
                    m_ring, m_capacity, (m_readFrame + m_fill) % m_capacity, chunk.data(), count, m_channels);
                m_fill += count;
                if (idle)
                    m_idleTail += count;
                if (dropped > 0) {
                    // The sources are read no faster than had the silence
                    // played: its room stays taken until as much has been heard.
                    m_reserved = std::min(dropped, m_capacity - m_fill);
                    m_reservedFor = dropped;
                }
                // Idle silence pulled early that found no room is dropped too.
                dropped += result.frames - count;
                if (dropped > 0)
                    mixer->uncountFrames(dropped);
                // An output waiting to start (or start again after a flush)
                // goes on as soon as the frames are there.
                m_wake.notify_all();
            }
        }
        mixer.reset();
        if (wakeSink)
            m_sink->wake();
        if (starved) {
            // The mixer had nothing more for now; try again a period later
            // instead of spinning.
            UniqueLock<Mutex> lock(m_mutex);
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_updatePeriodMs);
            while (!m_stop && m_wake.wait_until(lock, until) != std::cv_status::timeout) { }
        }
    }
}

bool OutputStream::fillOrWait(size_t& frames, uint64_t primedSerial, uint64_t held)
{
    size_t available;
    uint64_t serial;
    {
        LockGuard<Mutex> guard(m_mutex);
        available = m_fill;
        serial = m_flushSerial;
    }
    // Flushed since the output was primed: it primes again first.
    if (serial != primedSerial)
        return false;
    // A device that keeps no buffer of its own (the no-sound device) plays
    // what it is given at once: it takes silence for what is missing.
    if (available >= frames || !m_sink->buffers())
        return true;
    // Silence goes in for what the mixer has not delivered only when it has
    // delivered nothing and the device is about to run dry. A mixer that is
    // merely behind (refilling after a flush, or held up by a seek) gives
    // what it has, or is waited for while the device still has enough to
    // play: silence padded in after it would be heard in the middle of the
    // music.
    if (available > 0) {
        frames = available;
        return true;
    }
    const uint64_t queued = held;
    const uint64_t lowWater = std::max<uint64_t>(1, uint64_t(m_rate) * m_updatePeriodMs / 2000);
    if (queued <= lowWater)
        return true;
    const auto headroom = std::chrono::milliseconds(
        std::clamp<uint64_t>((queued - lowWater) * 1000 / m_rate, 1, m_updatePeriodMs));
    UniqueLock<Mutex> lock(m_mutex);
    const auto until = std::chrono::steady_clock::now() + headroom;
    while (!m_stop && m_fill == 0 && serial == m_flushSerial && runningLocked()) {
        if (m_wake.wait_until(lock, until) == std::cv_status::timeout)
            break;
    }
    return false;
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
    const size_t period = std::max<size_t>(1, size_t(m_rate) * m_updatePeriodMs / 1000);
    float lastVolume = -1.0f;
    // The output's volume is read at the moment each block stands for, so
    // blocks written in a burst (to catch up, or to fill the device after a
    // start) still follow a fade evenly.
    RenderClock clock(true);
    // Frames written since the device last started, and when that was.
    bool started = false;
    std::chrono::steady_clock::time_point startedAt;
    uint64_t writtenSinceStart = 0;
    // What the device holds: shortly after a start, what was written since
    // less what it has played at its rate (the sound server's timing reads
    // stale or far too low until it catches up with a flush).
    auto heldByDevice = [&](std::chrono::steady_clock::time_point now) -> uint64_t {
        if (started && now - startedAt < kLatencySettles && m_sink->buffers()) {
            const double played = std::chrono::duration<double>(now - startedAt).count() * double(m_rate);
            return double(writtenSinceStart) > played ? uint64_t(double(writtenSinceStart) - played) : 0;
        }
        return m_sink->latencyFrames();
    };
    while (true) {
        {
            UniqueLock<Mutex> lock(m_mutex);
            if (m_stop)
                return;
            if (!runningLocked()) {
                // What sounds after a pause does not ramp from the level
                // heard before it.
                clock.reset();
                lastVolume = -1.0f;
                started = false;
                const auto until = std::chrono::steady_clock::now() + kWait;
                while (!m_stop && !runningLocked()) {
                    if (m_wake.wait_until(lock, until) == std::cv_status::timeout)
                        break;
                }
                continue;
            }
            if (primedSerial != m_flushSerial) {
                primed = false;
                primedSerial = m_flushSerial;
                clock.reset();
                m_written = m_soundWritten = 0;
                m_soundSinceFlush = false;
                lastVolume = -1.0f;
                started = false;
            }
            if (m_dropIdleHeld) {
                m_dropIdleHeld = false;
                // The new sound need not wait behind what the sink holds
                // when that is only idle silence: all it took since the last
                // sound, or since the last flush (what that flush could not
                // drop is no sound of its own either). The count forgets it
                // under this lock, so the heard position never sees it half
                // gone. Shortly after a start the device's own count of
                // what it holds is stale, and would keep the silence.
                const uint64_t held = heldByDevice(std::chrono::steady_clock::now());
                if (held > 0 && (!m_soundSinceFlush || m_written - m_soundWritten >= held)) {
                    m_sink->flush();
                    if (std::shared_ptr<MixerStream> mixer = m_mixer.lock())
                        mixer->uncountFrames(held);
                    m_written = m_soundWritten = 0;
                    m_soundSinceFlush = false;
                    clock.reset();
                    // The device starts afresh: its count is stale again.
                    started = false;
                }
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
            UniqueLock<Mutex> lock(m_mutex);
            const auto until = std::chrono::steady_clock::now() + kWait;
            while (!m_stop && m_wake.wait_until(lock, until) != std::cv_status::timeout) { }
            continue;
        }
        if (frames == 0)
            continue;
        // What the sink still holds to play: it is padded with silence only
        // when that is under a period, or the padding would queue the next
        // frames behind it.
        const size_t sinkBuffer = m_sink->bufferFrames();
        const bool sinkNearlyDry = sinkBuffer <= frames || sinkBuffer - frames < period;
        frames = std::min(frames, kMaxChunkFrames);
        const auto now = std::chrono::steady_clock::now();
        const uint64_t held = heldByDevice(now);
        if (!fillOrWait(frames, primedSerial, held))
            continue;
        block.assign(frames * m_channels, 0.0f);

        size_t taken = 0;
        bool sound = false;
        {
            UniqueLock<Mutex> lock(m_mutex);
            // A flush while the device was awaited starts the output afresh.
            if (!runningLocked() || primedSerial != m_flushSerial)
                continue;
            taken = std::min(frames, m_fill);
            sound = taken > 0 && m_fill > m_idleTail;
            if (taken == 0 && !sinkNearlyDry) {
                // Nothing to give and no need to yet: wait for the mixer
                // instead of spinning on a sink that takes more at once.
                const auto until
                    = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_updatePeriodMs / 2 + 1);
                while (!m_stop && m_fill == 0 && runningLocked()) {
                    if (m_wake.wait_until(lock, until) == std::cv_status::timeout)
                        break;
                }
                continue;
            }
            CopyOutOfRing(m_ring, m_capacity, m_readFrame, block.data(), taken, m_channels);
            m_readFrame = (m_readFrame + taken) % m_capacity;
            m_fill -= taken;
            m_idleTail = std::min(m_idleTail, m_fill);
            if (m_reservedFor > 0) {
                m_reservedFor -= std::min(m_reservedFor, taken);
                if (m_reservedFor == 0)
                    m_reserved = 0;
            }
            // The update thread waits for room for a whole chunk: waking it
            // any sooner only puts it back to sleep.
            if (roomLocked() >= m_chunkFrames)
                m_wake.notify_all();
        }
        const size_t padded
            = taken < frames && sinkNearlyDry ? std::min(frames, std::max(taken, period)) - taken : 0;
        frames = taken + padded;

        {
            LockGuard<Mutex> guard(m_historyMutex);
            const size_t size = m_history.size() / m_channels;
            // Only the newest `size` frames of a larger block stay.
            const size_t kept = std::min(frames, size);
            m_historyWrite = (m_historyWrite + (frames - kept)) % size;
            CopyIntoRing(m_history, size, m_historyWrite, block.data() + (frames - kept) * m_channels, kept,
                m_channels);
            m_historyWrite = (m_historyWrite + kept) % size;
            m_historyFill = std::min(size, m_historyFill + frames);
        }

        std::shared_ptr<MixerStream> mixer = m_mixer.lock();
        if (!mixer)
            return;
        // The block goes in a straight line (no zipper noise) from the level
        // at its start, where the last block ended, to the level at its end.
        float volume;
        {
            const auto start = clock.advance(frames, m_rate);
            if (lastVolume < 0.0f) {
                RenderClock::Scope moment(start, clock.runsAhead());
                lastVolume = mixer->attributeNow(BASS_ATTRIB_VOL, 1.0f);
            }
            const auto length = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                std::chrono::duration<double>(double(frames) / double(m_rate)));
            RenderClock::Scope moment(start + length, clock.runsAhead(), start);
            volume = mixer->attributeNow(BASS_ATTRIB_VOL, 1.0f);
        }
        if (volume != 1.0f || lastVolume != 1.0f) {
            for (size_t i = 0; i < taken; ++i) {
                const float gain = lastVolume + (volume - lastVolume) * float(i + 1) / float(taken);
                for (unsigned c = 0; c < m_channels; ++c)
                    block[i * m_channels + c] *= gain;
            }
        }
        lastVolume = volume;

        if (padded > 0 && !stalled) {
            stalled = true;
            mixer->onOutputStall(true);
        } else if (padded == 0 && stalled) {
            stalled = false;
            mixer->onOutputStall(false);
        }
        mixer.reset();
        {
            // The frames were mixed before a flush that came meanwhile: the
            // device must not play them after it.
            LockGuard<Mutex> writing(m_writeMutex);
            {
                LockGuard<Mutex> guard(m_mutex);
                if (primedSerial != m_flushSerial)
                    continue;
            }
            m_sink->write(block.data(), frames);
        }
        if (!started) {
            started = true;
            startedAt = now;
            writtenSinceStart = 0;
        }
        writtenSinceStart += frames;
        LockGuard<Mutex> guard(m_mutex);
        m_written += frames;
        if (sound) {
            m_soundWritten = m_written;
            m_soundSinceFlush = true;
        }
    }
}
