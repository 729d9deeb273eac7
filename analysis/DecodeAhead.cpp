#include "analysis/DecodeAhead.h"

#include "core/Logger.h"
#include "core/ThreadUtils.h"

#include <algorithm>
#include <cstring>

namespace {
// Four blocks of 65536 floats: about 6 s of 44.1 kHz mono decoded ahead
// (1 MiB), enough to ride out the puller's uneven reads; blocks this large
// keep the two threads' hand-overs (and their wake-ups) rare.
constexpr size_t kBlocks = 4;
constexpr size_t kBlockFloats = 65536;
// The puller takes a block several times faster than it is decoded, so it
// would sleep and be woken for every block. Once it has run dry it sleeps
// until this many are filled instead: a third of the wake-ups, and the
// decoder still has a free block to fill meanwhile and never waits.
constexpr size_t kWakeFilled = kBlocks - 1;
} // namespace

DecodeAhead::DecodeAhead(HSTREAM source, const std::string& path, const std::atomic<bool>& cancel)
    : m_source(source)
    , m_path(path)
    , m_cancel(cancel)
    , m_ring(kBlocks)
{
    BASS_CHANNELINFO info {};
    if (!BASS_ChannelGetInfo(source, &info) || info.freq == 0 || info.chans == 0) {
        Logger::output(LogLevel::Warning, "", "Analyzer: Could not read the format of %s (BASS error %d).",
            path, BASS_ErrorGetCode());
        return;
    }
    m_stream = BassStreamGuard(
        BASS_StreamCreate(info.freq, info.chans, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT, Proc, this));
    if (!m_stream) {
        Logger::output(LogLevel::Warning, "", "Analyzer: Failed to create the decode stream (BASS error %d).",
            BASS_ErrorGetCode());
        return;
    }
    for (Block& block : m_ring)
        block.samples.reserve(kBlockFloats);
    m_thread = std::thread(&DecodeAhead::run, this);
}

DecodeAhead::~DecodeAhead()
{
    {
        LockGuard<Mutex> guard(m_mutex);
        m_stop = true;
    }
    m_changed.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

// The decode thread: fills free blocks in ring order until the source ends,
// fails, or the analysis stops.
void DecodeAhead::run()
{
    ThreadUtils::SetCurrentThreadName("Analyzer Decode");
    size_t next = 0;
    std::vector<float> samples;
    samples.reserve(kBlockFloats);
    while (true) {
        {
            UniqueLock<Mutex> lock(m_mutex);
            while (!m_stop && m_filled >= kBlocks)
                m_changed.wait(lock);
            if (m_stop)
                return;
        }
        if (m_cancel.load(std::memory_order_relaxed))
            break;
        samples.resize(kBlockFloats);
        const DWORD got = BASS_ChannelGetData(
            m_source, samples.data(), DWORD(kBlockFloats * sizeof(float)) | BASS_DATA_FLOAT);
        if (got == 0xFFFFFFFFu) {
            const int code = BASS_ErrorGetCode();
            if (code != BASS_ERROR_ENDED) {
                Logger::output(LogLevel::Warning, "",
                    "Analyzer: BASS_ChannelGetData error %d during analysis of %s.", code, m_path);
            }
            break;
        }
        if (got == 0)
            break;
        // Never trust the layer to stay inside the buffer it was given.
        samples.resize(std::min<size_t>(got / sizeof(float), kBlockFloats));
        bool wake = false;
        {
            LockGuard<Mutex> guard(m_mutex);
            Block& block = m_ring[next];
            // The puller is done with this block: its vector is swapped in,
            // so nothing is allocated or copied here.
            block.samples.swap(samples);
            block.used = 0;
            ++m_filled;
            wake = m_filled == kWakeFilled;
        }
        if (wake)
            m_changed.notify_all();
        next = (next + 1) % kBlocks;
    }
    {
        LockGuard<Mutex> guard(m_mutex);
        m_ended = true;
    }
    m_changed.notify_all();
}

// The pulling thread, inside the mixer's read.
DWORD DecodeAhead::Proc(HSTREAM, void* buffer, DWORD length, void* user)
{
    return static_cast<DecodeAhead*>(user)->pull(static_cast<float*>(buffer), length / sizeof(float));
}

DWORD DecodeAhead::pull(float* out, size_t floats)
{
    size_t given = 0;
    UniqueLock<Mutex> lock(m_mutex);
    while (given < floats) {
        if (m_filled == 0) {
            while (m_filled < kWakeFilled && !m_ended && !m_stop)
                m_changed.wait(lock);
        }
        if (m_filled == 0)
            break;
        Block& block = m_ring[m_head];
        const size_t n = std::min(floats - given, block.samples.size() - block.used);
        // The decode thread never touches a block it has filled until the
        // puller hands it back, so the copy needs no lock.
        lock.unlock();
        std::memcpy(out + given, block.samples.data() + block.used, n * sizeof(float));
        lock.lock();
        block.used += n;
        given += n;
        if (block.used == block.samples.size()) {
            m_head = (m_head + 1) % kBlocks;
            --m_filled;
            m_changed.notify_all();
        }
    }
    const bool ended = m_filled == 0 && (m_ended || m_stop);
    return DWORD(given * sizeof(float)) | (ended ? BASS_STREAMPROC_END : 0u);
}
