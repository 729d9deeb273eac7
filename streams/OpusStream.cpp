#include "streams/OpusStream.h"

#include "cache/CachingFileReader.h"
#include "core/Logger.h"
#include "platform/audio/BassLog.h"
#include "streams/StreamRecorder.h"

#include <algorithm>
#include <cmath>

namespace {

// Output channel c takes the input channel named at position c.
constexpr int kLayout3[] = {0, 2, 1};
constexpr int kLayout4[] = {0, 1, 2, 3};
constexpr int kLayout5[] = {0, 2, 1, 3, 4};
constexpr int kLayout6[] = {0, 2, 1, 5, 3, 4};
constexpr int kLayout7[] = {0, 2, 1, 6, 5, 3, 4};
constexpr int kLayout8[] = {0, 2, 1, 7, 5, 6, 3, 4};

const int* LayoutFor(int channels)
{
    switch (channels) {
    case 3:
        return kLayout3;
    case 4:
        return kLayout4;
    case 5:
        return kLayout5;
    case 6:
        return kLayout6;
    case 7:
        return kLayout7;
    case 8:
        return kLayout8;
    default:
        return nullptr;
    }
}

constexpr int kMaxEmptyPasses = 64;

} // namespace

void RemapOpusToBassLayout(float* samples, uint32_t frames, int channels)
{
    const int* layout = LayoutFor(channels);
    if (!layout || !samples)
        return;
    float frame[8];
    for (uint32_t i = 0; i < frames; ++i) {
        float* at = samples + size_t(i) * size_t(channels);
        std::copy(at, at + channels, frame);
        for (int c = 0; c < channels; ++c)
            at[c] = frame[layout[c]];
    }
}

OpusStream::OpusStream(
    const std::shared_ptr<CachingFileReader>& reader, double durationSeconds, int conversionBitrate)
    : AudioStream(reader, durationSeconds)
    , m_ring(kRingSize)
    , m_recorder(std::make_shared<StreamRecorder>("Opus"))
    , m_conversionBitrate(conversionBitrate)
{
}

OpusStream::~OpusStream()
{
    PointerTracker::Destroy(this);
    LockGuard<Mutex> guard(m_mutex);
    m_opusFile.reset();
}

uint32_t OpusStream::doOpen(int startMs, int endMs)
{
    LockGuard<Mutex> guard(m_mutex);
    if (!m_reader)
        return 0; // the add-on's streams are made by the library, never opened here
    if (startMs != 0) {
        m_reader->setTranscodeOffset(startMs);
        m_offset = startMs / 1000.0;
    }
    m_reader->open(0);
    openOpusFile(false);
    const HSTREAM ret = BASS_StreamCreate(
        (DWORD)48000, (DWORD)m_channels, BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE, StreamProc, userPointer());
    if (ret == 0)
        LogBassError("ret = BASS_StreamCreate((DWORD)48000, (DWORD)m_channels, BASS_SAMPLE_FLOAT | "
                     "BASS_STREAM_DECODE, StreamProc, this)");
    m_endMs = std::max(endMs, 0);
    if (ret != 0)
        applyEndLocked(ret);
    return ret;
}

void OpusStream::applyEndLocked(HSTREAM stream)
{
    m_mutex.assertHeld();
    if (m_endMs < 1 || stream == 0)
        return;
    // Stream position 0 is item time m_offset (the transcode's or the seek's
    // start), so the item's end lies that much earlier in the stream. An end
    // already passed ends the stream after its first frame.
    const double endOffset = m_endMs / 1000.0 - m_offset.load();
    const QWORD bytes = std::max<QWORD>(BASS_ChannelSeconds2Bytes(stream, std::max(endOffset, 0.0)),
        QWORD(std::max(m_channels, 1)) * sizeof(float));
    if (!BASS_ChannelSetPosition(stream, bytes, BASS_POS_END))
        LogBassError("BASS_ChannelSetPosition(ret, BASS_ChannelSeconds2Bytes(ret, endOffset / 1000.0), "
                     "BASS_POS_END | BASS_POS_BYTE)");
}

bool OpusStream::openOpusFile(bool seekable)
{
    m_mutex.assertHeld();
    m_samplesOutput = 0;
    m_totalSamples = 0;
    m_totalLookedUp = false;
    m_ring.clear(0);
    Logger::output(LogLevel::Debug, "", "Opus: Opening file at offset %.1f sec (seekable: %d).",
        m_offset.load(), int(seekable));
    // Without seek and tell libopusfile reads the source as a plain stream.
    OpusFileCallbacks callbacks {OpusRead, nullptr, nullptr, nullptr};
    if (seekable) {
        callbacks.seek = OpusSeek;
        callbacks.tell = OpusTell;
    }
    m_opusFile.reset();
    int error = 0;
    m_opusFile.reset(op_open_callbacks(userPointer(), &callbacks, nullptr, 0, &error));
    if (error != 0)
        Logger::output(LogLevel::Error, "", "Opus: Failed to open file: %d.", error);
    return initializeOpusFile(seekable);
}

bool OpusStream::initializeOpusFile(bool seekable)
{
    m_mutex.assertHeld();
    if (!m_opusFile)
        return false;
    m_channels = op_channel_count(m_opusFile.get(), -1);
    m_seekable = seekable;
    Logger::output(
        LogLevel::Info, "", "Opus: The stream (seekable: %d) has %d channels.", int(seekable), m_channels);
    if (seekable && (!m_reader || m_reader->isFullyCached())) {
        const int64_t total = playableSamplesLocked();
        if (total > 0) {
            // A damaged last granule can claim a length whose byte count
            // does not fit the stream's positions: such a file is refused.
            if (m_channels < 1 || total > kMaxStreamBytes / int64_t(sizeof(float)) / m_channels) {
                Logger::output(LogLevel::Error, "",
                    "Opus: The stream claims %lld samples, more than a stream can hold.", (long long)total);
                return false;
            }
            Logger::output(LogLevel::Debug, "", "Opus: The stream has %lld samples.", (long long)total);
            m_totalSamples = total;
        }
    }
    return true;
}

int64_t OpusStream::playableSamplesLocked()
{
    m_mutex.assertHeld();
    // The links of a chained file up to the first whose layout differs from
    // the stream's: decoding ends there (see read).
    const int links = op_link_count(m_opusFile.get());
    int64_t total = 0;
    for (int link = 0; link < links; ++link) {
        if (op_channel_count(m_opusFile.get(), link) != m_channels)
            break;
        const int64_t samples = op_pcm_total(m_opusFile.get(), link);
        if (samples < 0 || samples > INT64_MAX - total)
            return -1;
        total += samples;
    }
    return total;
}

void OpusStream::updateTotalSamplesFromCache()
{
    m_mutex.assertHeld();
    int error = 0;
    OpusFileHandle file(op_open_file(m_reader->path().c_str(), &error));
    const int64_t total = (error == 0 && file) ? op_pcm_total(file.get(), -1) : -1;
    if (total >= 1) {
        Logger::output(LogLevel::Debug, "", "Opus: The stream has %lld samples.", (long long)total);
        m_totalSamples = total;
    } else {
        Logger::output(LogLevel::Error, "", "Opus: Failed to retrieve total samples.");
    }
}

// The three below run inside libopusfile's calls, with m_mutex held: on the
// thread that pulls the decoder channel, the seeking thread or the opening one.
int OpusStream::OpusRead(void* user, unsigned char* buffer, int n)
{
    auto* self = FromUser(user);
    if (n <= 0)
        return 0;
    const int64_t got = self->m_reader->read(size_t(n), reinterpret_cast<char*>(buffer));
    return got < 0 ? -1 : int(got);
}

int OpusStream::OpusSeek(void* user, opus_int64 offset, int whence)
{
    auto* self = FromUser(user);
    int64_t target = 0;
    switch (whence) {
    case SEEK_SET:
        target = offset;
        break;
    case SEEK_CUR:
        target = int64_t(self->m_reader->tell()) + offset;
        break;
    case SEEK_END:
        target = int64_t(self->m_reader->length()) + offset;
        break;
    default:
        target = 0;
        break;
    }
    if (target < 0)
        return -1;
    return self->m_reader->seek(uint64_t(target)) ? 0 : -1;
}

opus_int64 OpusStream::OpusTell(void* user)
{
    return opus_int64(FromUser(user)->m_reader->tell());
}

// Runs inside the pull of the decoder channel (the thread that pulls the
// mixer), through StreamProc.
uint32_t OpusStream::read(void* buffer, uint32_t length, void*)
{
    LockGuard<Mutex> guard(m_mutex);
    const int channels = m_channels < 1 ? 2 : m_channels;
    const size_t frameBytes = size_t(channels) * sizeof(float);
    if (m_decodeBuffer.size() < size_t(channels) * kSamplesPerPass)
        m_decodeBuffer.resize(size_t(channels) * kSamplesPerPass);
    int emptyPasses = 0;
    while (m_reading && m_ring.dataSize() < length) {
        // A pass never decodes more than the ring can take, so no decoded
        // sample is dropped (libopusfile keeps the rest of a packet).
        const size_t roomFrames = std::min<size_t>(kSamplesPerPass, m_ring.freeSize() / frameBytes);
        if (roomFrames == 0)
            break;
        const int values = int(roomFrames) * channels;
        int link = -1;
        const int ret
            = m_opusFile ? op_read_float(m_opusFile.get(), m_decodeBuffer.data(), values, &link) : 0;
        if (ret == OP_HOLE)
            continue; // a gap in the data: decode on after it
        if (ret > 0 && op_channel_count(m_opusFile.get(), link) != m_channels) {
            // The channel's format is fixed: a chained file whose next link
            // has another layout ends where that link begins.
            Logger::output(LogLevel::Warning, "",
                "Opus: Link %d has %d channels where the stream has %d; the stream ends there.", link,
                op_channel_count(m_opusFile.get(), link), m_channels);
            m_reading = false;
            break;
        }
        // A download may not be at its end yet, so an empty pass is retried,
        // but only a bounded number of times: a source that keeps giving
        // nothing must not hold the mixer thread forever.
        if (ret == 0 && m_opusFile && m_reader && !m_reader->atEndOfFile() && ++emptyPasses < kMaxEmptyPasses)
            continue;
        if (ret > 0) {
            emptyPasses = 0;
            int64_t n = ret;
            if (m_totalSamples > 0) {
                const int64_t remaining = m_totalSamples - m_samplesOutput;
                if (remaining <= 0) {
                    n = 0;
                } else if (n > remaining) {
                    Logger::output(LogLevel::Debug, "", "Opus: Skipping %lld samples of encoder padding.",
                        (long long)(n - remaining));
                    n = remaining;
                }
            }
            if (n >= 1) {
                RemapOpusToBassLayout(m_decodeBuffer.data(), uint32_t(n), channels);
                const size_t bytes = size_t(n) * frameBytes;
                const char* data = reinterpret_cast<const char*>(m_decodeBuffer.data());
                m_ring.write(data, bytes);
                m_recorder->write(data, bytes);
                m_samplesOutput += n;
            }
            continue;
        }
        Logger::output(
            LogLevel::Debug, "", "Opus: No more data to read (ret: %d, asked to read: %d).", ret, values);
        m_reading = false;
        // A file whose last granule promised more than its pages hold is as
        // long as its decode.
        if (m_totalSamples > m_samplesOutput && !m_reader)
            m_totalSamples = m_samplesOutput;
        break;
    }
    if (m_totalSamples == 0 && m_reader && m_reader->isFullyCached() && !m_totalLookedUp) {
        // Asked once per open: a file that cannot tell its length would
        // otherwise be reopened on every pull of the mixer thread.
        m_totalLookedUp = true;
        updateTotalSamplesFromCache();
    }
    if (m_ring.dataSize() > 0) {
        const size_t n = std::min<size_t>(length, m_ring.dataSize());
        m_ring.read(static_cast<char*>(buffer), n);
        return uint32_t(n);
    }
    const bool aborted = m_reader && m_reader->isAborted();
    Logger::output(LogLevel::Info, "",
        "Opus: Stream processing has completed (reading: %d, aborted: %d, samples output: %d)",
        int(m_reading.load()), int(aborted), int(m_samplesOutput));
    return (!m_reading || aborted) ? BASS_STREAMPROC_END : 0;
}

DWORD OpusStream::StreamProc(HSTREAM, void* buffer, DWORD length, void* user)
{
    PointerTracker::ScopedLock lock(static_cast<PointerTracker*>(FromUser(user)));
    if (!lock.isValid()) {
        Logger::output(LogLevel::Error, "", "Opus: StreamProc called after stream was deleted.");
        return BASS_STREAMPROC_END;
    }
    return FromUser(user)->read(buffer, length, user);
}

bool OpusStream::seek(double seconds)
{
    if (!std::isfinite(seconds) || seconds < 0.0)
        seconds = 0.0;
    LockGuard<Mutex> guard(m_mutex);
    m_reading = false;
    if (!BASS_ChannelSetPosition(m_stream, 0, BASS_POS_BYTE))
        LogBassError("BASS_ChannelSetPosition(m_stream, 0, BASS_POS_BYTE)");
    if (!m_seekable && m_reader && m_reader->isFullyCached()) {
        Logger::output(LogLevel::Info, "", "Opus: Switching Opus stream over to being seekable.");
        m_reader->seek(0);
        openOpusFile(true);
    }
    bool success = false;
    if (m_seekable) {
        const int64_t target = int64_t(seconds * 48000);
        success = seekExactlyLocked(target);
        Logger::output(LogLevel::Debug, "", "Opus: Seeking to %lld samples with success %d",
            (long long)target, int(success));
    } else if (m_reader) {
        Logger::output(LogLevel::Info, "", "Opus: Restarting transcode to seek to %.2f seconds.", seconds);
        m_reader->setTranscodeOffset(int(std::lround(seconds * 1000.0)));
        m_offset = seconds;
        m_reader->restart();
        success = openOpusFile(false);
    }
    if (success) {
        m_reading = true;
        m_ring.clear(0);
        m_offset = seconds;
        // The end stays at the item's time, now nearer to the stream's start.
        applyEndLocked(m_stream);
    }
    return true;
}

bool OpusStream::seekExactlyLocked(int64_t sample)
{
    m_mutex.assertHeld();
    if (!m_opusFile || sample < 0)
        return false;
    const int64_t start = std::max<int64_t>(0, sample - kExactSeekPreRoll);
    if (op_pcm_seek(m_opusFile.get(), start) != 0)
        return false;
    const int channels = m_channels < 1 ? 2 : m_channels;
    if (m_decodeBuffer.size() < size_t(channels) * kSamplesPerPass)
        m_decodeBuffer.resize(size_t(channels) * kSamplesPerPass);
    int64_t at = start;
    while (at < sample) {
        // Never past the target: libopusfile keeps the rest of a packet.
        const int64_t want = std::min<int64_t>(kSamplesPerPass, sample - at);
        const int ret = op_read_float(m_opusFile.get(), m_decodeBuffer.data(), int(want) * channels, nullptr);
        if (ret == OP_HOLE)
            continue;
        if (ret <= 0)
            return false;
        at += ret;
    }
    m_samplesOutput = sample;
    return true;
}

double OpusStream::position()
{
    return AudioStream::position() + m_offset.load();
}

double OpusStream::duration()
{
    return m_duration;
}

double OpusStream::buffered()
{
    if (m_reader && m_reader->hasLength() && m_reader->length() == CachingFileReader::kPlaceholderLength
        && m_duration > 0) {
        const auto expected = uint64_t(m_duration * 1000.0 * m_conversionBitrate / 8.0);
        if (expected > 0)
            return std::min(99.0, double(m_reader->cachedLength()) / double(expected) * 100.0);
    }
    return AudioStream::buffered();
}
