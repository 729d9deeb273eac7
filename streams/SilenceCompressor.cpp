#include "streams/SilenceCompressor.h"

#include "core/Logger.h"
#include "platform/audio/BassLog.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr size_t kSourceChunkBytes = 4096; // the most one source read asks for
constexpr size_t kInputRingBytes = 4096;
constexpr size_t kOutputRingBytes = 32000;
constexpr double kBlockSeconds = 0.002;
// An audible block passes on at most four blocks: two held lead blocks, one
// held trail block and itself. A block is processed only when that much room
// is free, so an all-or-nothing append never drops audio.
constexpr uint64_t kMostBlocksPerBlock = 4;
constexpr uint64_t kSpeedUpdateBlocks = 100;
constexpr uint64_t kSpeedLogBlocks = 200;
constexpr double kRateSmoothing = 0.8;

// About 2 ms of audio, in whole frames: a block that split a frame would
// rotate the channels of everything after a shortened silence.
uint64_t BlockBytes(uint32_t sampleRate, uint32_t channels)
{
    if (sampleRate == 0 || channels == 0)
        return 0;
    const auto samples = static_cast<uint64_t>(
        static_cast<double>(sampleRate) * kBlockSeconds * static_cast<double>(channels));
    const uint64_t frames = std::max<uint64_t>(1, samples / channels);
    return frames * channels * sizeof(float);
}

} // namespace

SilenceCompressor::SilenceCompressor(uint32_t sourceStream)
    : m_sourceStream(sourceStream)
    , m_threshold(std::pow(10.0f, -2.1f))
{
    BASS_CHANNELINFO info {};
    if (BASS_ChannelGetInfo(m_sourceStream, &info)) {
        m_sampleRate = info.freq;
        m_channels = info.chans;
    } else {
        LogBassError("BASS_ChannelGetInfo(m_sourceStream, &info)");
    }
    Logger::output(LogLevel::Info, "", "Silence: Silence threshold is %f.", m_threshold);

    m_blockSize = BlockBytes(m_sampleRate, m_channels);
    const size_t block = m_blockSize;
    m_leadSilenceRing = std::make_shared<RingBuffer>(2 * block);
    m_trailSilenceRing = std::make_shared<RingBuffer>(2 * block);
    // Large frames (high rates with many channels) make blocks of 4096 bytes
    // or more; the rings grow with them so that whole blocks still fit.
    m_inputRing = std::make_shared<RingBuffer>(std::max(kInputRingBytes, 2 * block));
    m_outputRing = std::make_shared<RingBuffer>(std::max(kOutputRingBytes, 8 * block));
    m_block = std::make_unique<float[]>(block / sizeof(float));
    m_mixA = std::make_unique<float[]>(2 * block / sizeof(float));
    m_mixB = std::make_unique<float[]>(2 * block / sizeof(float));
    m_sourceBuffer = std::make_unique<float[]>(kSourceChunkBytes / sizeof(float));
    // One read may run through at most a second of source audio (or 16
    // source reads), so that a very long silence stalls the mixer thread for
    // no more than one call's work at a time.
    m_readBudget
        = std::max<size_t>(16 * kSourceChunkBytes, size_t(m_sampleRate) * m_channels * sizeof(float));

    m_stream = BassStreamGuard(BASS_StreamCreate(
        m_sampleRate, m_channels, BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE, StreamProc, this));
    if (!m_stream)
        LogBassError(
            "m_stream = BASS_StreamCreate((DWORD)m_sampleRate, (DWORD)m_channels, BASS_SAMPLE_FLOAT | "
            "BASS_STREAM_DECODE, StreamProc, this)");
}

SilenceCompressor::~SilenceCompressor()
{
    Logger::output(LogLevel::Info, "", "Silence: Destroying compressor.");
    // Waits for a procedure in flight on the mixer thread; none starts after.
    m_stream.reset();
}

DWORD SilenceCompressor::StreamProc(HSTREAM handle, void* buffer, DWORD length, void* user)
{
    return static_cast<SilenceCompressor*>(user)->read(handle, buffer, length, user);
}

// The thread that seeks the source, after the seek succeeded.
void SilenceCompressor::flush()
{
    LockGuard<Mutex> guard(m_mutex);
    if (m_stream && !BASS_ChannelSetPosition(m_stream.get(), 0, BASS_POS_BYTE))
        LogBassError("BASS_ChannelSetPosition(m_stream, 0, BASS_POS_BYTE)");
    m_outputRing->clear(0);
    m_inputRing->clear(0);
    m_leadSilenceRing->clear(0);
    m_trailSilenceRing->clear(0);
    m_sourceEnded = false;
    m_endFinished = false;
}

// The thread that takes the compressor out of the read chain.
void SilenceCompressor::drain()
{
    LockGuard<Mutex> guard(m_mutex);
    m_sourceEnded = true;
}

// Mixer thread.
DWORD SilenceCompressor::read(HSTREAM, void* buffer, DWORD length, void*)
{
    LockGuard<Mutex> guard(m_mutex);
    if (m_blockSize == 0 || buffer == nullptr)
        return BASS_STREAMPROC_END;
    if (length == 0)
        return 0;

    size_t budget = m_readBudget;
    for (;;) {
        const bool wanted = m_outputRing->dataSize() < length
            && m_outputRing->freeSize() > kMostBlocksPerBlock * m_blockSize;
        if (!wanted)
            break;
        if (!m_sourceEnded) {
            // A source that has nothing right now (or a silence longer than
            // the budget) ends this call with what is buffered, possibly
            // nothing; the next call goes on.
            if (budget == 0)
                break;
            const size_t before = budget;
            if (!refillLocked(budget) && !m_sourceEnded && budget == before)
                break;
            continue;
        }
        // The room check always passes once the output ring has drained.
        if (!m_endFinished && m_outputRing->freeSize() >= finishRoomLocked())
            finishLocked();
        break;
    }

    const size_t available = m_outputRing->dataSize();
    if (available == 0) {
        if (!m_sourceEnded || !m_endFinished)
            return 0;
        Logger::output(LogLevel::Info, "", "Silence: Stream processing has completed.");
        return BASS_STREAMPROC_END;
    }
    const size_t n = std::min<size_t>(length, available);
    m_outputRing->read(static_cast<char*>(buffer), n);
    return static_cast<DWORD>(n);
}

bool SilenceCompressor::refillLocked(size_t& budget)
{
    m_mutex.assertHeld();
    const size_t wanted = std::min({kSourceChunkBytes, m_inputRing->freeSize(), budget});
    char* scratch = reinterpret_cast<char*>(m_sourceBuffer.get());
    const DWORD got
        = BASS_ChannelGetData(m_sourceStream, scratch, static_cast<DWORD>(wanted) | BASS_DATA_FLOAT);
    if (got == 0xFFFFFFFF) {
        m_sourceEnded = true;
    } else {
        // Never trust a count above what was asked for.
        const size_t appended = std::min<size_t>(got, wanted);
        m_inputRing->write(scratch, appended);
        budget -= appended;
    }

    bool processed = false;
    while (m_outputRing->freeSize() >= kMostBlocksPerBlock * m_blockSize
        && m_inputRing->dataSize() > m_blockSize) {
        processBlockLocked();
        processed = true;
    }
    updateSpeedLocked();
    return processed;
}

void SilenceCompressor::processBlockLocked()
{
    m_mutex.assertHeld();
    char* block = reinterpret_cast<char*>(m_block.get());
    m_inputRing->read(block, m_blockSize);
    if (isChunkSilent(m_block.get(), m_blockSize))
        processSilentChunk(m_block.get(), m_blockSize);
    else
        processAudioChunk(m_block.get(), m_blockSize);
    ++m_blockCount;
}

bool SilenceCompressor::isChunkSilent(const float* block, size_t size) const
{
    // A NaN is not measured as quiet: such a block passes on unchanged
    // rather than being summed into or dropped with a silence.
    const size_t samples = size / sizeof(float);
    for (size_t i = 0; i < samples; ++i) {
        if (!(std::fabs(block[i]) <= m_threshold))
            return false;
    }
    return true;
}

void SilenceCompressor::processSilentChunk(const float* block, size_t size)
{
    m_mutex.assertHeld();
    const char* bytes = reinterpret_cast<const char*>(block);
    if (!m_leadSilenceRing->full()) {
        m_leadSilenceRing->write(bytes, size);
    } else {
        if (m_trailSilenceRing->full())
            m_trailSilenceRing->skip(m_blockSize);
        m_trailSilenceRing->write(bytes, size);
    }
    ++m_silentBlocks;
}

void SilenceCompressor::processAudioChunk(const float* block, size_t size)
{
    m_mutex.assertHeld();
    releaseHeldSilenceLocked();
    m_outputRing->write(reinterpret_cast<const char*>(block), size);
}

void SilenceCompressor::releaseHeldSilenceLocked()
{
    m_mutex.assertHeld();
    char* mixA = reinterpret_cast<char*>(m_mixA.get());
    char* mixB = reinterpret_cast<char*>(m_mixB.get());
    if (m_leadSilenceRing->full() && m_trailSilenceRing->full()) {
        // A run of four blocks or more becomes its first two blocks with its
        // last two laid over them.
        const size_t two = 2 * m_blockSize;
        m_leadSilenceRing->read(mixA, two);
        m_trailSilenceRing->read(mixB, two);
        const size_t samples = two / sizeof(float);
        for (size_t i = 0; i < samples; ++i)
            m_mixA[i] += m_mixB[i];
        m_outputRing->write(mixA, two);
        m_silentBlocks -= 4;
        return;
    }
    for (RingBuffer* ring : {m_leadSilenceRing.get(), m_trailSilenceRing.get()}) {
        const size_t held = ring->dataSize();
        if (held == 0)
            continue;
        ring->read(mixA, held);
        m_outputRing->write(mixA, held);
        m_silentBlocks -= held / m_blockSize;
    }
}

void SilenceCompressor::updateSpeedLocked()
{
    m_mutex.assertHeld();
    if (m_blockCount % kSpeedUpdateBlocks != 0)
        return;
    const uint64_t deltaBlocks = m_blockCount - m_lastBlockCount;
    const uint64_t deltaSilent = m_silentBlocks - m_lastSilentBlocks;
    if (deltaBlocks == deltaSilent || m_blockCount == m_silentBlocks)
        return;
    const double instant = double(deltaBlocks) / double(deltaBlocks - deltaSilent);
    const double overall = double(m_blockCount) / double(m_blockCount - m_silentBlocks);
    const double smoothed
        = kRateSmoothing * m_rate.load(std::memory_order_relaxed) + (1 - kRateSmoothing) * instant;
    m_rate.store(smoothed, std::memory_order_relaxed);
    if (m_blockCount % kSpeedLogBlocks == 0)
        Logger::output(LogLevel::Info, "",
            "Silence: Silence-suppressed speed: %.2f overall %.2f instant %.2f smoothed (silent blocks: "
            "%zu).",
            overall, instant, smoothed, size_t(m_silentBlocks));
    m_lastBlockCount = m_blockCount;
    m_lastSilentBlocks = m_silentBlocks;
}

size_t SilenceCompressor::finishRoomLocked() const
{
    m_mutex.assertHeld();
    return m_inputRing->dataSize() + kMostBlocksPerBlock * m_blockSize;
}

void SilenceCompressor::finishLocked()
{
    m_mutex.assertHeld();
    // The source gives no more, so the last whole block, the short rest and
    // the silence held before them are passed on as if audio followed: the
    // tail of an item is never lost.
    while (m_inputRing->dataSize() >= m_blockSize)
        processBlockLocked();
    releaseHeldSilenceLocked();
    const size_t rest = m_inputRing->dataSize();
    if (rest > 0) {
        char* block = reinterpret_cast<char*>(m_block.get());
        m_inputRing->read(block, rest);
        m_outputRing->write(block, rest);
    }
    m_endFinished = true;
}
