#pragma once

#include "core/Mutex.h"
#include "core/RingBuffer.h"
#include "platform/audio/BassStreamGuard.h"
#include "platform/audio/bass.h"

#include <atomic>
#include <cstdint>
#include <memory>

// Shortens pauses for long-form items: a decode-only float stream of its own
// that pulls the decoder channel, cuts its samples into blocks of about 2 ms,
// passes audible blocks and silent runs of up to three blocks unchanged, and
// turns every silent run of four or more blocks into two blocks (the sum of
// its first two and its last two blocks). It measures the speed-up it gets.
//
// The stream procedure runs on the mixer thread; flush() on the thread that
// seeks. Both hold m_mutex for their whole work. The destructor frees the
// stream first, which waits for a procedure in flight, so the procedure never
// sees a half-destroyed object.
class SilenceCompressor {
public:
    // Reads the source's format and makes the compressor's own stream; a
    // failure leaves stream() at 0.
    explicit SilenceCompressor(uint32_t sourceStream);
    ~SilenceCompressor();
    SilenceCompressor(const SilenceCompressor&) = delete;
    SilenceCompressor& operator=(const SilenceCompressor&) = delete;

    // The channel the read chain pulls in place of the source.
    uint32_t stream() const { return m_stream.get(); }
    // The smoothed speed factor (1.0 while nothing has been shortened).
    double rate() const { return m_rate.load(std::memory_order_relaxed); }
    // Forgets everything buffered after the source was repositioned; the
    // compressor reads the source again even when it had ended.
    void flush();
    // Reads nothing more from the source, as if it had ended here: what is
    // held (output, silence, the last part block) is passed on, then the
    // stream ends. For a compressor taken out of the read chain.
    void drain();

    // The body of the stream procedure (mixer thread).
    DWORD read(HSTREAM handle, void* buffer, DWORD length, void* user);
    static DWORD StreamProc(HSTREAM handle, void* buffer, DWORD length, void* user);

private:
    bool isChunkSilent(const float* block, size_t size) const;
    void processSilentChunk(const float* block, size_t size) REQUIRES(m_mutex);
    void processAudioChunk(const float* block, size_t size) REQUIRES(m_mutex);
    // Passes on the silence held so far as an audible block would find it.
    void releaseHeldSilenceLocked() REQUIRES(m_mutex);
    // Takes the next block from the input ring and processes it.
    void processBlockLocked() REQUIRES(m_mutex);
    // One read of the source (within the budget, which it lowers by what it
    // got) and the blocks it completes; true when it processed a block.
    bool refillLocked(size_t& budget) REQUIRES(m_mutex);
    void updateSpeedLocked() REQUIRES(m_mutex);
    // At the source's end: the rest of the input and the held silence.
    void finishLocked() REQUIRES(m_mutex);
    size_t finishRoomLocked() const REQUIRES(m_mutex);

    uint32_t m_sourceStream;
    BassStreamGuard m_stream;
    std::shared_ptr<RingBuffer> m_outputRing;
    std::shared_ptr<RingBuffer> m_inputRing;
    std::shared_ptr<RingBuffer> m_leadSilenceRing;
    std::shared_ptr<RingBuffer> m_trailSilenceRing;
    float m_threshold;
    uint64_t m_blockSize = 0; // bytes, whole frames
    uint32_t m_sampleRate = 0;
    uint32_t m_channels = 0;
    uint64_t m_blockCount GUARDED_BY(m_mutex) = 0;
    uint64_t m_silentBlocks GUARDED_BY(m_mutex) = 0;
    bool m_sourceEnded GUARDED_BY(m_mutex) = false;
    bool m_endFinished GUARDED_BY(m_mutex) = false; // the end's rest was passed on
    Mutex m_mutex;
    // Scratch, made at construction so that the read path allocates nothing.
    std::unique_ptr<float[]> m_block;
    std::unique_ptr<float[]> m_mixA;
    std::unique_ptr<float[]> m_mixB;
    std::unique_ptr<float[]> m_sourceBuffer;
    // Written on the mixer thread, read by rate() on any thread.
    std::atomic<double> m_rate {1.0};
    uint64_t m_lastBlockCount GUARDED_BY(m_mutex) = 0;
    uint64_t m_lastSilentBlocks GUARDED_BY(m_mutex) = 0;
    size_t m_readBudget = 0; // most source bytes one read may consume
};
