#pragma once

#include "core/Mutex.h"
#include "core/PointerTracker.h"
#include "core/RingBuffer.h"
#include "platform/audio/bass.h"
#include "platform/lib/opus/OpusFileHandle.h"
#include "streams/AudioStream.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

class StreamRecorder;

// Rewrites interleaved frames in place from the Vorbis channel order of Opus
// to the WAVE order the audio library uses (3 to 8 channels; others stay).
void RemapOpusToBassLayout(float* samples, uint32_t frames, int channels);

// The decoder of a server transcode (Ogg Opus) while it downloads: libopusfile
// over the caching reader, decoded 48 kHz float samples buffered in a ring and
// served through a decode-only user stream. Seeks restart the transcode on the
// server until the whole file is cached; then they seek inside the file.
//
// The stream procedure gets the object's address and reaches it only through
// PointerTracker, so a call after destruction began does nothing.
// Lock order: the tracker's lock, then m_mutex, then the reader's locks.
class OpusStream : public AudioStream, public PointerTracker {
public:
    static constexpr size_t kRingSize = 0x20000;
    static constexpr int kSamplesPerPass = 5760; // per channel, 120 ms
    // How far before a target an exact seek starts decoding: enough for the
    // decoder's state to reach what a decode from the start has.
    static constexpr int64_t kExactSeekPreRoll = 48000;
    // The most bytes a stream's positions may count.
    static constexpr int64_t kMaxStreamBytes = INT64_MAX;

    OpusStream(
        const std::shared_ptr<CachingFileReader>& reader, double durationSeconds, int conversionBitrate);
    ~OpusStream() override;

    bool seek(double seconds) override;
    double position() override;
    double duration() override;
    double buffered() override;
    bool transcoding() const override { return true; }
    std::string codec() override { return "opus"; }
    std::string container() override { return "ogg"; }

    // The body of the stream procedure (mixer thread).
    uint32_t read(void* buffer, uint32_t length, void* user);
    static DWORD StreamProc(HSTREAM handle, void* buffer, DWORD length, void* user);

    // The address the audio library is given for this object.
    void* userPointer() { return static_cast<void*>(this); }
    static OpusStream* FromUser(void* user) { return static_cast<OpusStream*>(user); }

protected:
    uint32_t doOpen(int startMs, int endMs) override;

    bool openOpusFile(bool seekable) REQUIRES(m_mutex);
    bool initializeOpusFile(bool seekable) REQUIRES(m_mutex);
    void updateTotalSamplesFromCache() REQUIRES(m_mutex);
    // Samples per channel of the links the stream plays; -1 when unknown.
    int64_t playableSamplesLocked() REQUIRES(m_mutex);
    // Moves the decoder to `sample` so that what follows is exactly what a
    // decode from the start gives there: libopusfile's own pre-roll leaves
    // the decoder's prediction state short of that, so the seek lands a
    // second earlier and decodes forward.
    bool seekExactlyLocked(int64_t sample) REQUIRES(m_mutex);
    // The end position for an item that ends at m_endMs, measured from the
    // stream's start at m_offset.
    void applyEndLocked(HSTREAM stream) REQUIRES(m_mutex);

    static int OpusRead(void* user, unsigned char* buffer, int n);
    static int OpusSeek(void* user, opus_int64 offset, int whence);
    static opus_int64 OpusTell(void* user);

    OpusFileHandle m_opusFile GUARDED_BY(m_mutex);
    RingBuffer m_ring;
    std::shared_ptr<StreamRecorder> m_recorder;
    bool m_seekable = false;
    std::atomic<double> m_offset {0.0}; // item time of stream position 0; read by position() on any thread
    int m_conversionBitrate = 0;
    int64_t m_totalSamples = 0; // per channel, 0 while unknown
    int64_t m_samplesOutput = 0; // per channel, since the last open or seek
    // Serialises doOpen, seek, read and destruction. It hides the base's
    // m_mutex, which guards only the channel handle.
    Mutex m_mutex;
    std::atomic<bool> m_reading {true};
    std::vector<float> m_decodeBuffer GUARDED_BY(m_mutex); // one decode pass
    int m_endMs GUARDED_BY(m_mutex) = 0; // the item's end in item time, 0 for none
    bool m_totalLookedUp GUARDED_BY(m_mutex) = false; // the cached file was asked once
};
