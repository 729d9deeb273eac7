#include "platform/audio/FfmpegDecoder.h"

#include "platform/audio/AudioFile.h"
#include "platform/audio/FormatLimits.h"
#include "platform/audio/GaplessInfo.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <vector>

namespace {

constexpr int kIoBufferSize = 32 * 1024;
// Small probes: opening must not read far into a file that is still
// downloading.
constexpr int64_t kProbeSize = 256 * 1024;
// An ID3v2 tag (cover art) ahead of the audio is probed past, up to this size.
constexpr int64_t kMaxTagProbe = 32 * 1024 * 1024;
// The file is read through our own IO only; no demuxer may open anything
// else (a playlist's entries, a reference in a container) through FFmpeg's
// protocols.
constexpr const char* kProtocolWhitelist = "none";
constexpr int64_t kAnalyzeDuration = AV_TIME_BASE / 2;
// A broken file must not keep a pull decoding garbage forever.
constexpr int kMaxConsecutiveErrors = 64;
constexpr int kDsfBlockBytes = 4096;
// Packets read after a demuxer seek to find one whose position is known.
constexpr int kIdentifyPackets = 512;
// Further tries of a seek whose first decoded frame came after its target.
constexpr int kMaxReseeks = 3;

constexpr DWORD FourCC(char a, char b, char c, char d)
{
    return (static_cast<DWORD>(static_cast<unsigned char>(a)) << 24)
        | (static_cast<DWORD>(static_cast<unsigned char>(b)) << 16)
        | (static_cast<DWORD>(static_cast<unsigned char>(c)) << 8)
        | static_cast<DWORD>(static_cast<unsigned char>(d));
}

bool IsMovFamily(const AVInputFormat* format)
{
    return format && std::strncmp(format->name, "mov,", 4) == 0;
}

bool IsFormat(const AVInputFormat* format, const char* name)
{
    return format && std::strcmp(format->name, name) == 0;
}

// How far from its end an Ogg file's last page is looked for: a page holds
// at most 65307 bytes.
constexpr QWORD kOggTailBytes = 65536 + 27 + 255;

uint32_t ReadLe32(const unsigned char* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Reads up to size bytes at offset; the count read.
size_t ReadAt(AudioFile& file, QWORD offset, unsigned char* buffer, size_t size)
{
    size_t got = 0;
    if (file.seek(offset)) {
        while (got < size) {
            const DWORD n = file.read(buffer + got, static_cast<DWORD>(size - got));
            if (n == 0) {
                break;
            }
            got += n;
        }
    }
    return got;
}

// The granule position of the last whole page of the file's first logical
// stream (the one its first page begins), read from the file's tail; -1 when
// none is found. The file's position is put back where it was.
int64_t OggLastGranule(AudioFile& file)
{
    const QWORD length = file.length();
    const QWORD resume = file.position();
    unsigned char head[27] = {};
    if (length < sizeof(head) || ReadAt(file, 0, head, sizeof(head)) != sizeof(head)
        || std::memcmp(head, "OggS", 4) != 0) {
        file.seek(resume);
        return -1;
    }
    const uint32_t serial = ReadLe32(head + 14);
    const QWORD start = length > kOggTailBytes ? length - kOggTailBytes : 0;
    std::vector<unsigned char> tail(static_cast<size_t>(length - start));
    const size_t got = ReadAt(file, start, tail.data(), tail.size());
    file.seek(resume);
    int64_t granule = -1;
    for (size_t at = 0; at + 27 <= got; ++at) {
        const unsigned char* page = tail.data() + at;
        if (std::memcmp(page, "OggS", 4) != 0 || page[4] != 0) {
            continue;
        }
        const size_t segments = page[26];
        if (at + 27 + segments > got) {
            continue;
        }
        size_t body = 0;
        for (size_t i = 0; i < segments; ++i) {
            body += page[27 + i];
        }
        if (at + 27 + segments + body > got) {
            continue; // cut off: not a whole page
        }
        const int64_t position
            = static_cast<int64_t>(uint64_t(ReadLe32(page + 6)) | uint64_t(ReadLe32(page + 10)) << 32);
        if (ReadLe32(page + 14) == serial && position >= 0) {
            granule = position;
        }
    }
    return granule;
}

bool IsDsd(AVCodecID id)
{
    return id == AV_CODEC_ID_DSD_LSBF || id == AV_CODEC_ID_DSD_MSBF || id == AV_CODEC_ID_DSD_LSBF_PLANAR
        || id == AV_CODEC_ID_DSD_MSBF_PLANAR;
}

// Frames a decoder must decode before a seek target for its output there to
// be what a decode from the start gives: the state one packet carries into
// the next (overlap, the MP3 bit reservoir, synthesis filters). Intra-coded
// formats need none.
int64_t PreRollFrames(AVCodecID id, DWORD freq)
{
    switch (id) {
    case AV_CODEC_ID_FLAC:
    case AV_CODEC_ID_ALAC:
    case AV_CODEC_ID_APE:
    case AV_CODEC_ID_WAVPACK:
    case AV_CODEC_ID_TTA:
        return 0;
    case AV_CODEC_ID_MP1:
    case AV_CODEC_ID_MP2:
    case AV_CODEC_ID_MP3:
        // The bit reservoir reaches up to 511 bytes back: several frames at
        // low bit rates.
        return 10 * 1152;
    default:
        break;
    }
    if (id >= AV_CODEC_ID_FIRST_AUDIO && id < AV_CODEC_ID_ADPCM_IMA_QT) {
        return 0; // plain PCM
    }
    // Lossy codecs with overlapping transforms (AAC, Vorbis, Musepack), DSD's
    // filter, and anything else: a tenth of a second covers several packets.
    return std::max<int64_t>(8192, freq / 10);
}

uint64_t PacketHash(const AVPacket* packet)
{
    uint64_t hash = 14695981039346656037ull;
    for (int i = 0; i < packet->size; ++i) {
        hash = (hash ^ packet->data[i]) * 1099511628211ull;
    }
    return hash ^ static_cast<uint64_t>(packet->size);
}

template <typename T> float SampleToFloat(T value);
template <> float SampleToFloat<uint8_t>(uint8_t value)
{
    return static_cast<float>(static_cast<int>(value) - 0x80) * (1.0f / 128.0f);
}
template <> float SampleToFloat<int16_t>(int16_t value)
{
    return static_cast<float>(value) * (1.0f / 32768.0f);
}
template <> float SampleToFloat<int32_t>(int32_t value)
{
    return static_cast<float>(value) * (1.0f / 2147483648.0f);
}
template <> float SampleToFloat<int64_t>(int64_t value)
{
    return static_cast<float>(static_cast<double>(value) * (1.0 / 9223372036854775808.0));
}
template <> float SampleToFloat<float>(float value)
{
    return value;
}
template <> float SampleToFloat<double>(double value)
{
    return static_cast<float>(value);
}

// Interleaves one decoded frame into `out` (frames × chans floats).
template <typename T> void Interleave(const AVFrame* frame, int chans, bool planar, float* out)
{
    const int n = frame->nb_samples;
    if (planar) {
        for (int c = 0; c < chans; ++c) {
            const T* in = reinterpret_cast<const T*>(frame->extended_data[c]);
            for (int i = 0; i < n; ++i) {
                out[static_cast<size_t>(i) * chans + c] = SampleToFloat<T>(in[i]);
            }
        }
    } else {
        const T* in = reinterpret_cast<const T*>(frame->extended_data[0]);
        const size_t total = static_cast<size_t>(n) * chans;
        for (size_t i = 0; i < total; ++i) {
            out[i] = SampleToFloat<T>(in[i]);
        }
    }
}

// Averages the channels of one decoded frame into `out` (one float a frame),
// in the same float steps as interleaving first and averaging after would.
template <typename T> void DownMix(const AVFrame* frame, int chans, bool planar, float* out)
{
    const int n = frame->nb_samples;
    const float divisor = static_cast<float>(chans);
    if (planar && chans == 2) {
        // Stereo, the usual case: halving is exactly the division by two.
        const T* left = reinterpret_cast<const T*>(frame->extended_data[0]);
        const T* right = reinterpret_cast<const T*>(frame->extended_data[1]);
        for (int i = 0; i < n; ++i) {
            float sum = 0.0f;
            sum += SampleToFloat<T>(left[i]);
            sum += SampleToFloat<T>(right[i]);
            out[i] = sum * 0.5f;
        }
        return;
    }
    if (planar) {
        const T* in[8];
        if (chans <= 8) {
            for (int c = 0; c < chans; ++c) {
                in[c] = reinterpret_cast<const T*>(frame->extended_data[c]);
            }
            for (int i = 0; i < n; ++i) {
                float sum = 0.0f;
                for (int c = 0; c < chans; ++c) {
                    sum += SampleToFloat<T>(in[c][i]);
                }
                out[i] = sum / divisor;
            }
            return;
        }
        for (int i = 0; i < n; ++i) {
            float sum = 0.0f;
            for (int c = 0; c < chans; ++c) {
                sum += SampleToFloat<T>(reinterpret_cast<const T*>(frame->extended_data[c])[i]);
            }
            out[i] = sum / divisor;
        }
        return;
    }
    const T* in = reinterpret_cast<const T*>(frame->extended_data[0]);
    if (chans == 2) {
        for (int i = 0; i < n; ++i) {
            float sum = 0.0f;
            sum += SampleToFloat<T>(in[2 * static_cast<size_t>(i)]);
            sum += SampleToFloat<T>(in[2 * static_cast<size_t>(i) + 1]);
            out[i] = sum * 0.5f;
        }
        return;
    }
    for (int i = 0; i < n; ++i) {
        float sum = 0.0f;
        for (int c = 0; c < chans; ++c) {
            sum += SampleToFloat<T>(in[static_cast<size_t>(i) * chans + c]);
        }
        out[i] = sum / divisor;
    }
}

} // namespace

int FfmpegDecoder::Read(void* opaque, uint8_t* buffer, int size)
{
    auto* self = static_cast<FfmpegDecoder*>(opaque);
    const DWORD n = self->m_file->read(buffer, static_cast<DWORD>(std::max(size, 0)));
    return n == 0 ? AVERROR_EOF : static_cast<int>(n);
}

int64_t FfmpegDecoder::Seek(void* opaque, int64_t offset, int whence)
{
    auto* self = static_cast<FfmpegDecoder*>(opaque);
    AudioFile& file = *self->m_file;
    if (whence == AVSEEK_SIZE) {
        const QWORD length = file.length();
        return length > 0 ? static_cast<int64_t>(length) : AVERROR(ENOSYS);
    }
    if (!self->m_seekable) {
        return AVERROR(ESPIPE);
    }
    int64_t target;
    switch (whence & ~AVSEEK_FORCE) {
    case SEEK_SET:
        target = offset;
        break;
    case SEEK_CUR:
        target = static_cast<int64_t>(file.position()) + offset;
        break;
    case SEEK_END: {
        const QWORD length = file.length();
        if (length == 0) {
            return AVERROR(ENOSYS);
        }
        target = static_cast<int64_t>(length) + offset;
        break;
    }
    default:
        return AVERROR(EINVAL);
    }
    if (target < 0 || !file.seek(static_cast<QWORD>(target))) {
        return AVERROR(EIO);
    }
    return target;
}

std::unique_ptr<FfmpegDecoder> FfmpegDecoder::Open(
    AudioFile& file, bool mono, float dsdGainDb, OpenError& error, int threads)
{
    static std::once_flag quiet;
    // FFmpeg would write its own warnings to stderr of the host process; the
    // layer reports failures through its error codes instead.
    std::call_once(quiet, [] { av_log_set_level(AV_LOG_QUIET); });
    auto attempt = [&](bool seekableProbe) -> std::unique_ptr<FfmpegDecoder> {
        std::unique_ptr<FfmpegDecoder> decoder(new FfmpegDecoder());
        decoder->m_file = &file;
        decoder->m_threads = std::max(1, threads);
        if (!decoder->m_packet || !decoder->m_frame || !decoder->m_held
            || !decoder->start(mono, dsdGainDb, seekableProbe, error)) {
            if (error == OpenError::None) {
                error = OpenError::Failed;
            }
            return nullptr;
        }
        error = OpenError::None;
        return decoder;
    };
    if (!file.isUser()) {
        return attempt(true);
    }
    auto decoder = attempt(false);
    // A format that jumps while it reads its header (Musepack SV8 to its seek
    // table) opens from seekable procedures just as it opens from a path.
    if (!decoder && error == OpenError::Failed && file.canSeek() && file.seek(0)) {
        decoder = attempt(true);
    }
    return decoder;
}

int64_t FfmpegDecoder::MaxFrames(DWORD chans)
{
    return std::numeric_limits<int64_t>::max() / (static_cast<int64_t>(std::max<DWORD>(chans, 1)) * 4);
}

FfmpegDecoder::~FfmpegDecoder()
{
    // The format context goes before the IO context it reads through.
    m_format.reset();
    m_io.reset();
}

bool FfmpegDecoder::start(bool mono, float dsdGainDb, bool seekableProbe, OpenError& error)
{
    error = OpenError::NotRecognised;
    m_io = std::make_unique<IoContext>(kIoBufferSize, this, &Read, m_file->canSeek() ? &Seek : nullptr);
    if (!*m_io) {
        error = OpenError::Failed;
        return false;
    }
    // The probe must reach past an ID3v2 tag to see the first audio frame.
    int64_t probeSize = kProbeSize;
    if (m_file->canSeek()) {
        unsigned char head[10] = {};
        DWORD got = 0;
        while (got < sizeof(head)) {
            const DWORD n = m_file->read(head + got, sizeof(head) - got);
            if (n == 0) {
                break;
            }
            got += n;
        }
        if (got == sizeof(head) && std::memcmp(head, "ID3", 3) == 0) {
            const int64_t tag = (int64_t(head[6] & 0x7F) << 21) | (int64_t(head[7] & 0x7F) << 14)
                | (int64_t(head[8] & 0x7F) << 7) | int64_t(head[9] & 0x7F);
            probeSize = std::min(kMaxTagProbe, std::max(probeSize, tag + 20 + kProbeSize));
        }
        if (!m_file->seek(0)) {
            error = OpenError::Failed;
            return false;
        }
    }
    const AVInputFormat* input = nullptr;
    if (!seekableProbe) {
        // A reader that is still downloading: recognise the format without
        // seeking, and read its header without seeking to the end, except for
        // MP4, whose index may lie anywhere in the file.
        m_seekable = false;
        (*m_io)->seekable = 0;
        if (av_probe_input_buffer2(m_io->get(), &input, "", nullptr, 0, static_cast<unsigned>(probeSize)) < 0
            || !input) {
            return false;
        }
        // Recognised: a failure from here on is worth a try with seeks.
        error = OpenError::Failed;
        if (IsMovFamily(input)) {
            m_seekable = true;
            (*m_io)->seekable = AVIO_SEEKABLE_NORMAL;
        }
    }
    AVFormatContext* context = avformat_alloc_context();
    if (!context) {
        error = OpenError::Failed;
        return false;
    }
    context->pb = m_io->get();
    context->flags |= AVFMT_FLAG_CUSTOM_IO;
    context->probesize = probeSize;
    context->format_probesize = static_cast<int>(probeSize);
    context->protocol_whitelist = av_strdup(kProtocolWhitelist);
    context->max_analyze_duration = kAnalyzeDuration;
    // Only our own IO is used: a path never reaches FFmpeg's protocols.
    if (avformat_open_input(&context, "", input, nullptr) < 0) {
        return false; // context was freed by FFmpeg
    }
    // From here the format is known (also when found by the open itself).
    error = OpenError::Failed;
    m_format = FormatContext(context);
    if (avformat_find_stream_info(context, nullptr) < 0) {
        return false;
    }
    const AVCodec* codec = nullptr;
    m_streamIndex = av_find_best_stream(context, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
    if (m_streamIndex < 0) {
        return false;
    }
    // MPEG audio layers I and II: the float decoders. The fixed-point ones
    // carry a rounding dither from frame to frame, so that no seek could land
    // on the samples a decode from the start gives.
    if (codec && (codec->id == AV_CODEC_ID_MP1 || codec->id == AV_CODEC_ID_MP2)) {
        if (const AVCodec* floating
            = avcodec_find_decoder_by_name(codec->id == AV_CODEC_ID_MP1 ? "mp1float" : "mp2float")) {
            codec = floating;
        }
    }
    AVStream* stream = context->streams[m_streamIndex];
    for (unsigned i = 0; i < context->nb_streams; ++i) {
        if (static_cast<int>(i) != m_streamIndex) {
            context->streams[i]->discard = AVDISCARD_ALL;
        }
    }
    const AVCodecID id = stream->codecpar->codec_id;
    if (id == AV_CODEC_ID_OPUS) {
        error = OpenError::NotRecognised;
        return false; // left to the add-ons
    }
    if (!codec) {
        error = OpenError::Unsupported;
        return false;
    }
    error = OpenError::Failed;
    m_trackPackets = IsFormat(context->iformat, "ogg") || IsFormat(context->iformat, "mpc8");
    m_decoder = codec;
    if (!openCodec()) {
        return false;
    }
    m_timeBase = stream->time_base;
    m_mono = mono;
    const AVInputFormat* format = context->iformat;

    switch (id) {
    case AV_CODEC_ID_MP1:
        m_ctype = BASS_CTYPE_STREAM_MP1;
        break;
    case AV_CODEC_ID_MP2:
        m_ctype = BASS_CTYPE_STREAM_MP2;
        break;
    case AV_CODEC_ID_MP3:
        m_ctype = BASS_CTYPE_STREAM_MP3;
        break;
    case AV_CODEC_ID_FLAC:
        m_ctype = BASS_CTYPE_STREAM_FLAC;
        break;
    case AV_CODEC_ID_VORBIS:
        m_ctype = BASS_CTYPE_STREAM_VORBIS;
        break;
    case AV_CODEC_ID_APE:
        m_ctype = BASS_CTYPE_STREAM_APE;
        break;
    case AV_CODEC_ID_MUSEPACK7:
    case AV_CODEC_ID_MUSEPACK8:
        m_ctype = BASS_CTYPE_STREAM_MPC;
        break;
    case AV_CODEC_ID_AAC:
        if (IsMovFamily(format)) {
            m_ctype = BASS_CTYPE_STREAM_MP4;
            m_tag = {FourCC('m', '4', 'a', 'f'), FourCC('a', 'a', 'c', ' '), "AAC"};
            m_hasTag = true;
        } else if (IsFormat(format, "aac")) {
            m_ctype = BASS_CTYPE_STREAM_CA;
            m_tag = {FourCC('a', 'd', 't', 's'), FourCC('a', 'a', 'c', ' '), "AAC"};
            m_hasTag = true;
        } else {
            m_ctype = BASS_CTYPE_STREAM_OTHER;
        }
        break;
    case AV_CODEC_ID_ALAC:
        m_ctype = BASS_CTYPE_STREAM_ALAC;
        if (IsMovFamily(format)) {
            m_tag = {FourCC('m', '4', 'a', 'f'), FourCC('a', 'l', 'a', 'c'), "Apple Lossless"};
            m_hasTag = true;
        }
        break;
    default:
        if (IsDsd(id)) {
            m_ctype = BASS_CTYPE_STREAM_DSD;
        } else if (IsFormat(format, "aiff")) {
            m_ctype = BASS_CTYPE_STREAM_AIFF;
        } else if (IsFormat(format, "wav") || IsFormat(format, "w64")) {
            m_ctype = BASS_CTYPE_STREAM_WAV;
        } else {
            m_ctype = BASS_CTYPE_STREAM_OTHER;
        }
        break;
    }
    // DSF keeps its bits in blocks of 4096 bytes a channel; a header that
    // claims tiny blocks would make every output sample a packet of its own
    // and the decode slower than playback.
    if (IsDsd(id) && IsFormat(format, "dsf")
        && stream->codecpar->block_align
            < kDsfBlockBytes * std::max(stream->codecpar->ch_layout.nb_channels, 1)) {
        return false;
    }
    m_gain = IsDsd(id) ? static_cast<float>(std::pow(10.0, dsdGainDb / 20.0)) : 1.0f;
    m_origres = static_cast<DWORD>(std::max(stream->codecpar->bits_per_raw_sample, 0));

    // The first frame gives the real output format (HE-AAC doubles the rate
    // of its core, for one).
    if (!decodeNext() || m_freq == 0 || m_inChans == 0) {
        return false;
    }
    if (m_freq < FormatLimits::kDecodeMinRate
        || m_freq > (IsDsd(id) ? FormatLimits::kDsdDecodeMaxRate : FormatLimits::kDecodeMaxRate)) {
        error = OpenError::BadRate;
        return false;
    }
    m_preRoll = std::max<int64_t>(PreRollFrames(id, m_freq),
        av_rescale(stream->codecpar->seek_preroll, m_freq, std::max(stream->codecpar->sample_rate, 1)));

    // A length whose byte count cannot be given is no length.
    const int64_t maxFrames = MaxFrames(m_outChans);
    int64_t duration = stream->duration != AV_NOPTS_VALUE && stream->duration > 0
        ? av_rescale_q(stream->duration, m_timeBase, AVRational {1, static_cast<int>(m_freq)})
        : (context->duration > 0
                ? av_rescale_q(context->duration, AV_TIME_BASE_Q, AVRational {1, static_cast<int>(m_freq)})
                : -1);
    // Ogg keeps its length only in its last page, which a header read without
    // seeks never sees: FFmpeg then guesses it from the bitrate, which can be
    // far off. The tail is read here instead, as a seekable open would.
    if (!seekableProbe && IsFormat(format, "ogg") && m_file->canSeek()) {
        const int64_t granule = OggLastGranule(*m_file);
        const int64_t first = stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0;
        if (granule > first) {
            duration = av_rescale_q(granule - first, m_timeBase, AVRational {1, static_cast<int>(m_freq)});
        }
    }
    if (duration <= 0 || duration > maxFrames) {
        duration = -1;
    }
    m_totalFrames = duration;
    // MP4 gives the exact duration (its edit list) but its decoders do not cut
    // the encoder padding at the end: cut it there.
    m_clipToTotal = IsMovFamily(format) && m_totalFrames > 0;
    GaplessInfo::Trim trim;
    if (id == AV_CODEC_ID_MP3 && IsFormat(format, "mp3")) {
        trim = GaplessInfo::Mp3(*m_file);
    } else if (id == AV_CODEC_ID_MUSEPACK8) {
        trim = GaplessInfo::MusepackSv8(*m_file);
    } else if (IsDsd(id) && IsFormat(format, "dsf")) {
        trim = GaplessInfo::Dsf(*m_file);
    } else if (id == AV_CODEC_ID_AAC && IsMovFamily(format)) {
        trim = GaplessInfo::Mp4ItunesComment(*m_file);
    }
    if (trim.totalFrames > maxFrames) {
        trim = GaplessInfo::Trim {}; // a header this far off tells nothing reliable
    }
    if (trim.totalFrames > 0) {
        m_totalFrames = trim.totalFrames;
        m_clipToTotal = true;
    }
    if (trim.leadFrames > 0) {
        // Output before the track's first sample: the first frames decoded
        // so far start that far before it.
        m_leadFrames = trim.leadFrames;
        m_pendingOffset = static_cast<size_t>(std::min<int64_t>(m_leadFrames, m_pending.size() / m_outChans));
        m_leadLeft = m_leadFrames - static_cast<int64_t>(m_pendingOffset);
    }

    // Seeks are possible again once the header is read.
    m_seekable = m_file->canSeek();
    (*m_io)->seekable = m_seekable ? AVIO_SEEKABLE_NORMAL : 0;
    error = OpenError::None;
    return true;
}

float FfmpegDecoder::bitrateKbps() const
{
    int64_t bitrate = m_format ? m_format->bit_rate : 0;
    if (bitrate <= 0 && m_format && m_streamIndex >= 0) {
        bitrate = m_format->streams[m_streamIndex]->codecpar->bit_rate;
    }
    return bitrate > 0 ? static_cast<float>(bitrate) / 1000.0f : 0.0f;
}

int64_t FfmpegDecoder::frameIndexOf(const AVFrame* frame) const
{
    const int64_t pts
        = frame->best_effort_timestamp != AV_NOPTS_VALUE ? frame->best_effort_timestamp : frame->pts;
    if (pts == AV_NOPTS_VALUE || m_firstPts == AV_NOPTS_VALUE) {
        return AV_NOPTS_VALUE;
    }
    return av_rescale_q(pts - m_firstPts, m_timeBase, AVRational {1, static_cast<int>(m_freq)})
        - m_leadFrames;
}

void FfmpegDecoder::convert(const AVFrame* frame)
{
    const int chans = frame->ch_layout.nb_channels;
    const int n = frame->nb_samples;
    const auto format = static_cast<AVSampleFormat>(frame->format);
    const bool planar = av_sample_fmt_is_planar(format) != 0;
    // The frame goes straight into m_pending (averaged on the way when
    // mono); the buffer keeps its capacity from frame to frame.
    const bool mix = m_mono && chans > 1;
    m_pending.resize(static_cast<size_t>(n) * (mix ? 1 : chans));
    float* out = m_pending.data();
    switch (av_get_packed_sample_fmt(format)) {
    case AV_SAMPLE_FMT_U8:
        mix ? DownMix<uint8_t>(frame, chans, planar, out) : Interleave<uint8_t>(frame, chans, planar, out);
        break;
    case AV_SAMPLE_FMT_S16:
        mix ? DownMix<int16_t>(frame, chans, planar, out) : Interleave<int16_t>(frame, chans, planar, out);
        break;
    case AV_SAMPLE_FMT_S32:
        mix ? DownMix<int32_t>(frame, chans, planar, out) : Interleave<int32_t>(frame, chans, planar, out);
        break;
    case AV_SAMPLE_FMT_S64:
        mix ? DownMix<int64_t>(frame, chans, planar, out) : Interleave<int64_t>(frame, chans, planar, out);
        break;
    case AV_SAMPLE_FMT_FLT:
        mix ? DownMix<float>(frame, chans, planar, out) : Interleave<float>(frame, chans, planar, out);
        break;
    case AV_SAMPLE_FMT_DBL:
        mix ? DownMix<double>(frame, chans, planar, out) : Interleave<double>(frame, chans, planar, out);
        break;
    default:
        std::fill(m_pending.begin(), m_pending.end(), 0.0f);
        break;
    }
    m_pendingOffset = 0;
    if (m_gain != 1.0f) {
        for (float& sample : m_pending) {
            sample *= m_gain;
        }
    }
}

bool FfmpegDecoder::readPacket()
{
    if (m_hasHeld) {
        m_hasHeld = false;
        av_packet_move_ref(m_packet.get(), m_held.get());
        return true;
    }
    while (av_read_frame(m_format.get(), m_packet.get()) >= 0) {
        if (m_packet->stream_index != m_streamIndex) {
            av_packet_unref(m_packet.get());
            continue;
        }
        if (m_trackPackets) {
            trackPacket();
        }
        if (m_firstPacketPts == AV_NOPTS_VALUE) {
            m_firstPacketPts = m_packet->pts;
        }
        return true;
    }
    return false;
}

void FfmpegDecoder::trackPacket()
{
    AVPacket* packet = m_packet.get();
    if (packet->pos >= 0 && packet->pos != m_groupPos) {
        m_groupPos = packet->pos;
        const uint64_t hash = PacketHash(packet);
        const auto found = std::lower_bound(m_index.begin(), m_index.end(), packet->pos,
            [](const IndexEntry& entry, int64_t pos) { return entry.pos < pos; });
        const bool known = found != m_index.end() && found->pos == packet->pos;
        if (m_distrustGroup && !(known && found == m_index.begin())) {
            // Right after a seek Ogg's Vorbis parser may give this group's
            // packets wrong durations (it lacks the block before them), so
            // timing starts with the next group. The stream's first group
            // reads as it did from the start.
            m_distrustGroup = false;
            m_inStep = false;
            m_nextPts = AV_NOPTS_VALUE;
        } else if (known) {
            m_distrustGroup = false;
            // A group seen before, known by its first packet.
            m_inStep = found->hash == hash;
            m_nextPts = m_inStep ? found->pts : AV_NOPTS_VALUE;
            m_indexAt = static_cast<size_t>(found - m_index.begin());
        } else if (m_inStep
            && (m_index.empty() || (m_indexAt + 1 == m_index.size() && packet->pos > m_index.back().pos))) {
            // Reading on past what the index knows.
            if (m_index.empty()) {
                m_nextPts = packet->pts != AV_NOPTS_VALUE ? packet->pts : 0;
            }
            if (m_nextPts != AV_NOPTS_VALUE) {
                m_index.push_back(IndexEntry {packet->pos, m_nextPts, hash});
                m_indexAt = m_index.size() - 1;
            }
        } else {
            m_inStep = false;
            m_nextPts = AV_NOPTS_VALUE;
        }
    }
    packet->pts = m_nextPts;
    packet->dts = m_nextPts;
    if (m_nextPts != AV_NOPTS_VALUE) {
        m_nextPts = packet->duration > 0 ? m_nextPts + packet->duration : AV_NOPTS_VALUE;
    }
}

int64_t FfmpegDecoder::packetFrame(const AVPacket* packet) const
{
    if (packet->pts == AV_NOPTS_VALUE || m_freq == 0) {
        return AV_NOPTS_VALUE;
    }
    const int64_t base = m_firstPts == AV_NOPTS_VALUE ? 0 : m_firstPts;
    return av_rescale_q(packet->pts - base, m_timeBase, AVRational {1, static_cast<int>(m_freq)})
        - m_leadFrames;
}

int64_t FfmpegDecoder::frameTimestamp(int64_t frame) const
{
    const int64_t base = m_firstPts == AV_NOPTS_VALUE ? 0 : m_firstPts;
    // Rounded down, so a backward seek never lands after the frame.
    return base
        + av_rescale_q_rnd(frame + m_leadFrames, AVRational {1, static_cast<int>(m_freq)}, m_timeBase,
            static_cast<AVRounding>(AV_ROUND_DOWN | AV_ROUND_PASS_MINMAX));
}

bool FfmpegDecoder::landAt(int64_t timestamp, int64_t frame)
{
    if (av_seek_frame(m_format.get(), m_streamIndex, timestamp, AVSEEK_FLAG_BACKWARD) < 0
        && avformat_seek_file(m_format.get(), m_streamIndex, INT64_MIN, timestamp, timestamp, 0) < 0) {
        return false;
    }
    m_inStep = false;
    m_groupPos = -1;
    m_nextPts = AV_NOPTS_VALUE;
    m_distrustGroup = m_trackPackets && IsFormat(m_format->iformat, "ogg");
    // The first packet whose frame is known tells where the seek landed.
    int64_t at = AV_NOPTS_VALUE;
    for (int read = 0; read < kIdentifyPackets && at == AV_NOPTS_VALUE; ++read) {
        if (!readPacket()) {
            return false;
        }
        at = packetFrame(m_packet.get());
        if (at == AV_NOPTS_VALUE) {
            av_packet_unref(m_packet.get());
        }
    }
    if (at == AV_NOPTS_VALUE || at > frame) {
        av_packet_unref(m_packet.get());
        return false; // landed after the frame, or nowhere known
    }
    // On to the packet that holds the frame, without decoding.
    while (m_packet->duration > 0) {
        const int64_t frames
            = av_rescale_q(m_packet->duration, m_timeBase, AVRational {1, static_cast<int>(m_freq)});
        if (at + frames > frame) {
            break;
        }
        av_packet_unref(m_packet.get());
        if (!readPacket()) {
            return false;
        }
        at = packetFrame(m_packet.get());
        if (at == AV_NOPTS_VALUE) {
            av_packet_unref(m_packet.get());
            return false;
        }
    }
    av_packet_move_ref(m_held.get(), m_packet.get());
    m_hasHeld = true;
    return true;
}

bool FfmpegDecoder::positionAt(int64_t frame)
{
    m_hasHeld = false;
    av_packet_unref(m_held.get());
    // Where to try, latest first: demuxers can land later than asked (and
    // Ogg and Musepack SV8 seeks report wrong times), so each landing is
    // checked and an earlier one tried; the stream's first packet last.
    std::vector<int64_t> attempts;
    if (m_trackPackets && !m_index.empty()) {
        const int64_t ts = frameTimestamp(frame);
        const auto after = std::upper_bound(m_index.begin(), m_index.end(), ts,
            [](int64_t value, const IndexEntry& entry) { return value < entry.pts; });
        const size_t at = after == m_index.begin() ? 0 : static_cast<size_t>(after - m_index.begin()) - 1;
        for (size_t entry : {at, at > 0 ? at - 1 : 0, at / 2, size_t(0)}) {
            attempts.push_back(m_index[entry].pts);
        }
    } else {
        const int64_t first = m_firstPacketPts == AV_NOPTS_VALUE ? frameTimestamp(0) : m_firstPacketPts;
        attempts.push_back(std::max(first, frameTimestamp(frame)));
        attempts.push_back(std::max(first, frameTimestamp(frame - 4 * m_preRoll - m_freq)));
        attempts.push_back(first);
    }
    int64_t tried = AV_NOPTS_VALUE;
    for (int64_t ts : attempts) {
        if (ts == tried) {
            continue;
        }
        tried = ts;
        if (landAt(ts, frame)) {
            return true;
        }
    }
    return false;
}

bool FfmpegDecoder::openCodec()
{
    const AVStream* stream = m_format->streams[m_streamIndex];
    CodecContext codec(m_decoder);
    if (!codec || avcodec_parameters_to_context(codec.get(), stream->codecpar) < 0) {
        return false;
    }
    codec->pkt_timebase = stream->time_base;
    codec->thread_count = m_threads;
    if (m_threads > 1) {
        // Frames decode side by side on the codec's own threads and come out
        // in order, the same samples as one thread gives.
        codec->thread_type = FF_THREAD_FRAME;
    }
    if (avcodec_open2(codec.get(), m_decoder, nullptr) < 0) {
        return false;
    }
    m_codec = std::move(codec);
    return true;
}

bool FfmpegDecoder::reposition(int64_t target, int64_t preRoll)
{
    // Not before the stream's first packet (the priming of AAC and MP3
    // lies before frame 0): a seek there lands on it.
    int64_t first = 0;
    if (m_firstPacketPts != AV_NOPTS_VALUE) {
        const int64_t base = m_firstPts == AV_NOPTS_VALUE ? 0 : m_firstPts;
        first = std::min<int64_t>(0,
            av_rescale_q(m_firstPacketPts - base, m_timeBase, AVRational {1, static_cast<int>(m_freq)})
                - m_leadFrames);
    }
    if (!positionAt(std::max(first, target - preRoll))) {
        return false;
    }
    // From the stream's first packet the decoder starts as new, as it did
    // for the decode from the start: a flush keeps some state (AAC's noise
    // generator, DSD's filter), and no pre-roll comes before that packet.
    if (m_held->pts != m_firstPacketPts || !openCodec()) {
        avcodec_flush_buffers(m_codec.get());
    }
    m_pending.clear();
    m_pendingOffset = 0;
    m_eof = false;
    m_drained = false;
    m_seekTarget = target;
    m_expectedFrame = AV_NOPTS_VALUE;
    m_leadLeft = 0;
    m_nextFrame = target;
    return true;
}

bool FfmpegDecoder::decodeNext()
{
    int errors = 0;
    int reseeks = 0;
    while (true) {
        const int received = avcodec_receive_frame(m_codec.get(), m_frame.get());
        if (received == 0) {
            AVFrame* frame = m_frame.get();
            if (frame->nb_samples <= 0 || frame->ch_layout.nb_channels <= 0) {
                av_frame_unref(frame);
                continue;
            }
            if (m_freq == 0) {
                m_freq = static_cast<DWORD>(frame->sample_rate);
                m_inChans = static_cast<DWORD>(frame->ch_layout.nb_channels);
                m_outChans = m_mono ? 1 : m_inChans;
                m_firstPts = frame->best_effort_timestamp != AV_NOPTS_VALUE ? frame->best_effort_timestamp
                                                                            : frame->pts;
            }
            if (static_cast<DWORD>(frame->ch_layout.nb_channels) != m_inChans) {
                // A mid-stream change of the channel count cannot be given in
                // this channel's format: such frames are dropped.
                av_frame_unref(frame);
                continue;
            }
            // A frame without a timestamp (the later frames of a Musepack
            // packet) follows the one before it.
            int64_t index = frameIndexOf(frame);
            if (index == AV_NOPTS_VALUE) {
                index = m_expectedFrame;
            }
            convert(frame);
            av_frame_unref(frame);
            const size_t frames = m_pending.size() / m_outChans;
            m_expectedFrame = index == AV_NOPTS_VALUE ? AV_NOPTS_VALUE : index + static_cast<int64_t>(frames);
            if (m_seekTarget >= 0) {
                if (index == AV_NOPTS_VALUE || index + static_cast<int64_t>(frames) <= m_seekTarget) {
                    continue; // before the target, or not placed: part of the pre-roll
                }
                if (index > m_seekTarget && reseeks < kMaxReseeks && m_seekable) {
                    // The decoder gave nothing for the target itself: start
                    // from further back.
                    ++reseeks;
                    const int64_t target = m_seekTarget;
                    if (reposition(target, (m_preRoll + m_freq / 10) << reseeks)) {
                        continue;
                    }
                    m_seekTarget = target;
                }
                m_pendingOffset = index < m_seekTarget ? static_cast<size_t>(m_seekTarget - index) : 0;
                m_nextFrame = m_seekTarget;
                m_seekTarget = -1;
            } else if (m_leadLeft > 0) {
                // The rest of the lead, when it spans more than the first frame.
                const int64_t skip = std::min<int64_t>(m_leadLeft, static_cast<int64_t>(frames));
                m_leadLeft -= skip;
                if (skip == static_cast<int64_t>(frames)) {
                    continue;
                }
                m_pendingOffset = static_cast<size_t>(skip);
            } else if (index != AV_NOPTS_VALUE && index < 0 && m_nextFrame == 0) {
                // Priming before the start of the track (negative timestamps).
                if (index + static_cast<int64_t>(frames) <= 0) {
                    continue;
                }
                m_pendingOffset = static_cast<size_t>(-index);
            }
            return true;
        }
        if (received == AVERROR_EOF) {
            return false;
        }
        if (received != AVERROR(EAGAIN)) {
            if (++errors > kMaxConsecutiveErrors) {
                return false;
            }
        }
        if (m_eof) {
            if (m_drained) {
                return false;
            }
            m_drained = true;
            avcodec_send_packet(m_codec.get(), nullptr);
            continue;
        }
        if (!readPacket()) {
            // The end, or a read failure: either way nothing more comes.
            m_eof = true;
            continue;
        }
        const int sent = avcodec_send_packet(m_codec.get(), m_packet.get());
        if (sent < 0 && sent != AVERROR(EAGAIN)) {
            if (++errors > kMaxConsecutiveErrors) {
                av_packet_unref(m_packet.get());
                return false;
            }
        } else {
            errors = 0;
        }
        av_packet_unref(m_packet.get());
    }
}

uint32_t FfmpegDecoder::read(float* out, uint32_t frames, bool& ended)
{
    uint32_t got = 0;
    while (got < frames) {
        if (m_clipToTotal && m_nextFrame >= m_totalFrames) {
            ended = true;
            break;
        }
        const size_t available = m_pending.size() / m_outChans - m_pendingOffset;
        if (available == 0) {
            if (!decodeNext()) {
                ended = true;
                // The end tells the length exactly: an estimate is replaced,
                // and so is a header's count that the decode fell short of.
                m_totalFrames = m_nextFrame;
                m_endReached = true;
                break;
            }
            continue;
        }
        size_t n = std::min<size_t>(available, frames - got);
        if (m_clipToTotal) {
            n = std::min<size_t>(n, static_cast<size_t>(m_totalFrames - m_nextFrame));
        }
        std::memcpy(out + static_cast<size_t>(got) * m_outChans,
            m_pending.data() + m_pendingOffset * m_outChans, n * m_outChans * sizeof(float));
        m_pendingOffset += n;
        m_nextFrame += static_cast<int64_t>(n);
        got += static_cast<uint32_t>(n);
    }
    return got;
}

bool FfmpegDecoder::seek(uint64_t frame)
{
    if (!m_seekable || frame > static_cast<uint64_t>(std::numeric_limits<int64_t>::max() / 2)) {
        return false;
    }
    if (m_totalFrames > 0 && static_cast<int64_t>(frame) > m_totalFrames && m_clipToTotal) {
        return false;
    }
    if (m_totalFrames >= 0 && static_cast<int64_t>(frame) == m_totalFrames && !totalIsEstimate()) {
        // At the end: nothing more to decode until the next seek.
        endHere();
        m_nextFrame = m_totalFrames;
        return true;
    }
    const int64_t resume = m_nextFrame;
    if (reposition(static_cast<int64_t>(frame), m_preRoll)) {
        return true;
    }
    if (totalIsEstimate() && static_cast<int64_t>(frame) > m_totalFrames) {
        // Past a guessed length and not there: past the real end as well,
        // where a seek ends the stream.
        endHere();
        m_nextFrame = static_cast<int64_t>(frame);
        return true;
    }
    // The tries may have moved the demuxer: back to where the stream was, or
    // else to its end, never on from somewhere else.
    if (!reposition(resume, m_preRoll)) {
        endHere();
    }
    return false;
}

bool FfmpegDecoder::totalIsEstimate() const
{
    return !m_clipToTotal && !m_endReached && m_format
        && m_format->duration_estimation_method == AVFMT_DURATION_FROM_BITRATE;
}

void FfmpegDecoder::endHere()
{
    m_hasHeld = false;
    m_pending.clear();
    m_pendingOffset = 0;
    m_seekTarget = -1;
    m_eof = true;
    m_drained = true;
}
