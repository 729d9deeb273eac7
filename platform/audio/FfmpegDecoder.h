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
        BadRate, // a sample rate no real recording has
    };

    // Opens and decodes the first frame (to learn the real output format).
    // `mono` down-mixes by averaging; `gainDb` is applied to DSD. With
    // `threads` above 1, codecs that can decode several frames at once do so
    // on that many threads of their own.
    static std::unique_ptr<FfmpegDecoder> Open(
        AudioFile& file, bool mono, float dsdGainDb, OpenError& error, int threads = 1);
    ~FfmpegDecoder();

    DWORD freq() const { return m_freq; }
    DWORD chans() const { return m_outChans; }
    DWORD ctype() const { return m_ctype; }
    DWORD origres() const { return m_origres; }
    // The codec record of kind 11 (MP4 and ADTS files), or null.
    const TAG_CA_CODEC* codecTag() const { return m_hasTag ? &m_tag : nullptr; }
    // Total frames, or -1 when not known.
    int64_t totalFrames() const { return m_totalFrames; }
    // The total is only guessed from the bit rate (a file read without
    // seeks while it opened), until the decode reaches the end: frames past
    // it may still be there.
    bool totalIsEstimate() const;
    float bitrateKbps() const;

    // Up to `frames` frames; fewer only at the end (`ended` set) or on a
    // read failure that looks like the end.
    uint32_t read(float* out, uint32_t frames, bool& ended);
    // Moves to `frame`: what follows is exactly what a decode from the start
    // gives from that frame on. Formats whose decoders carry state from
    // packet to packet start decoding earlier and drop what comes before the
    // frame. False when the file cannot be repositioned there.
    bool seek(uint64_t frame);

    // The most frames a length may count for `chans` channels, so that its
    // byte count (4 bytes a sample) fits a 64-bit position.
    static int64_t MaxFrames(DWORD chans);

private:
    // One group of packets of a demuxer whose timestamps after a seek are not
    // to be trusted: the packets that start at one byte position (an Ogg
    // page, a Musepack packet), with the exact timestamp of the first of
    // them, as seen when reading in order from the start.
    struct IndexEntry {
        int64_t pos;
        int64_t pts;
        uint64_t hash; // of the group's first packet, which identifies it after a seek
    };

    FfmpegDecoder() = default;
    static int Read(void* opaque, uint8_t* buffer, int size);
    static int64_t Seek(void* opaque, int64_t offset, int whence);

    // Opens the demuxer and the decoder; with `seekableProbe` false a user
    // file is probed without seeks (a download is not read far ahead).
    bool start(bool mono, float dsdGainDb, bool seekableProbe, OpenError& error);
    // Decodes the next frame into m_pending; false at the end.
    bool decodeNext();
    void convert(const AVFrame* frame);
    int64_t frameIndexOf(const AVFrame* frame) const;
    // The next packet of the decoded stream into m_packet (a held one
    // first), its timestamps made exact where the demuxer's are not; false
    // at the end or on a read failure.
    bool readPacket();
    void trackPacket();
    // The frame at which a packet's output starts, AV_NOPTS_VALUE when not known.
    int64_t packetFrame(const AVPacket* packet) const;
    int64_t frameTimestamp(int64_t frame) const;
    // Leaves the packet that holds `frame` (or an earlier one) as the next
    // packet, the demuxer positioned after it; false when no attempt lands
    // at or before the frame.
    bool positionAt(int64_t frame);
    bool landAt(int64_t timestamp, int64_t frame);
    // Positions for `target` with `preRoll` frames decoded ahead of it.
    bool reposition(int64_t target, int64_t preRoll);
    // A decoder context as new for the stream; false (the old one kept) on failure.
    bool openCodec();
    // Nothing more to decode until the next seek.
    void endHere();

    AudioFile* m_file = nullptr;
    bool m_seekable = true; // the IO answers seeks (off while probing user files)
    std::unique_ptr<IoContext> m_io;
    FormatContext m_format;
    const AVCodec* m_decoder = nullptr;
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
    int m_threads = 1;
    float m_gain = 1.0f;
    bool m_hasTag = false;
    TAG_CA_CODEC m_tag {};
    int64_t m_totalFrames = -1;
    bool m_clipToTotal = false; // the container's sample count is exact: cut padding there
    bool m_endReached = false; // m_totalFrames is where the decode ended

    std::vector<float> m_pending; // decoded frames not yet handed out
    size_t m_pendingOffset = 0; // in frames
    int64_t m_nextFrame = 0; // index of the frame m_pending[m_pendingOffset] is
    int64_t m_leadFrames = 0; // decoder output before the track's first frame
    int64_t m_leadLeft = 0; // of that, still to drop (at the start only)
    int64_t m_seekTarget = -1; // after a seek: the frame the next output must start at
    int64_t m_expectedFrame = AV_NOPTS_VALUE; // the next decoded frame's index, where known
    int64_t m_preRoll = 0; // frames decoded ahead of a seek target
    bool m_eof = false;
    bool m_drained = false;

    Packet m_held; // the next packet to decode, read ahead by a seek
    bool m_hasHeld = false;
    // Demuxers whose timestamps after a seek cannot be trusted: packets are
    // timed by the index of groups read in order from the start, and from
    // there by their durations.
    bool m_trackPackets = false;
    std::vector<IndexEntry> m_index; // ascending positions
    size_t m_indexAt = 0; // the current group's entry, while m_inStep
    bool m_inStep = true; // the packets read follow the index without a gap
    int64_t m_groupPos = -1; // byte position of the current group
    int64_t m_nextPts = AV_NOPTS_VALUE; // the next packet's exact timestamp
    bool m_distrustGroup = false; // the first group after a seek: its durations may be off
    int64_t m_firstPacketPts = AV_NOPTS_VALUE; // of the stream's first packet
};
