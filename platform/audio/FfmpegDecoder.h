#pragma once

#include "platform/audio/bass.h"
#include "platform/lib/ffmpeg/CodecContext.h"
#include "platform/lib/ffmpeg/FormatContext.h"
#include "platform/lib/ffmpeg/Frame.h"
#include "platform/lib/ffmpeg/IoContext.h"
#include "platform/lib/ffmpeg/Packet.h"

#include <cstdint>
#include <memory>
#include <vector>

class AudioFile;

// The built-in decoders: FFmpeg's demuxers and decoders over an AudioFile,
// giving interleaved float frames in the WAVE channel order (FFmpeg's native
// order) with the encoder delay and padding trimmed, so a track has exactly
// its original sample count. Used on one thread at a time.
class FfmpegDecoder {
public:
    // Why open() failed.
    enum class OpenError {
        None,
        NotRecognised, // not a format the built-in decoders take: try the add-ons
        Unsupported, // recognised, but no decoder here
        Failed, // recognised and broken
    };

    // Opens and decodes the first frame (to learn the real output format).
    // `mono` down-mixes by averaging; `gainDb` is applied to DSD.
    static std::unique_ptr<FfmpegDecoder> Open(AudioFile& file, bool mono, float dsdGainDb, OpenError& error);
    ~FfmpegDecoder();

    DWORD freq() const { return m_freq; }
    DWORD chans() const { return m_outChans; }
    DWORD ctype() const { return m_ctype; }
    DWORD origres() const { return m_origres; }
    // The codec record of kind 11 (MP4 and ADTS files), or null.
    const TAG_CA_CODEC* codecTag() const { return m_hasTag ? &m_tag : nullptr; }
    // Total frames, or -1 when not known.
    int64_t totalFrames() const { return m_totalFrames; }
    float bitrateKbps() const;

    // Up to `frames` frames; fewer only at the end (`ended` set) or on a
    // read failure that looks like the end.
    uint32_t read(float* out, uint32_t frames, bool& ended);
    // Moves to `frame` exactly (lossless formats land on the sample; others
    // as exactly as their timestamps allow). False when the format cannot.
    bool seek(uint64_t frame);

private:
    FfmpegDecoder() = default;
    static int Read(void* opaque, uint8_t* buffer, int size);
    static int64_t Seek(void* opaque, int64_t offset, int whence);

    bool start(bool mono, float dsdGainDb, OpenError& error);
    // Decodes the next frame into m_pending; false at the end.
    bool decodeNext();
    void convert(const AVFrame* frame);
    int64_t frameIndexOf(const AVFrame* frame) const;

    AudioFile* m_file = nullptr;
    bool m_seekable = true; // the IO answers seeks (off while probing user files)
    std::unique_ptr<IoContext> m_io;
    FormatContext m_format;
    CodecContext m_codec;
    Packet m_packet;
    Frame m_frame;
    int m_streamIndex = -1;
    AVRational m_timeBase {1, 1};
    int64_t m_firstPts = AV_NOPTS_VALUE;

    DWORD m_freq = 0;
    DWORD m_inChans = 0;
    DWORD m_outChans = 0;
    DWORD m_ctype = 0;
    DWORD m_origres = 0;
    bool m_mono = false;
    float m_gain = 1.0f;
    bool m_hasTag = false;
    TAG_CA_CODEC m_tag {};
    int64_t m_totalFrames = -1;
    bool m_clipToTotal = false; // the container's sample count is exact: cut padding there

    std::vector<float> m_pending; // decoded frames not yet handed out
    std::vector<float> m_mixBuffer; // a decoded frame before the mono down-mix
    size_t m_pendingOffset = 0; // in frames
    int64_t m_nextFrame = 0; // index of the frame m_pending[m_pendingOffset] is
    int64_t m_leadFrames = 0; // decoder output before the track's first frame
    int64_t m_leadLeft = 0; // of that, still to drop (at the start only)
    int64_t m_seekTarget = -1; // after a seek: the frame the next output must start at
    bool m_eof = false;
    bool m_drained = false;
};
