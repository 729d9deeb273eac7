#include "platform/audio/FfmpegDecoder.h"

#include "platform/audio/AudioFile.h"
#include "platform/audio/GaplessInfo.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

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

bool IsDsd(AVCodecID id)
{
    return id == AV_CODEC_ID_DSD_LSBF || id == AV_CODEC_ID_DSD_MSBF || id == AV_CODEC_ID_DSD_LSBF_PLANAR
        || id == AV_CODEC_ID_DSD_MSBF_PLANAR;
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
    AudioFile& file, bool mono, float dsdGainDb, OpenError& error)
{
    static std::once_flag quiet;
    // FFmpeg would write its own warnings to stderr of the host process; the
    // layer reports failures through its error codes instead.
    std::call_once(quiet, [] { av_log_set_level(AV_LOG_QUIET); });
    std::unique_ptr<FfmpegDecoder> decoder(new FfmpegDecoder());
    decoder->m_file = &file;
    if (!decoder->m_packet || !decoder->m_frame || !decoder->start(mono, dsdGainDb, error)) {
        if (error == OpenError::None) {
            error = OpenError::Failed;
        }
        return nullptr;
    }
    error = OpenError::None;
    return decoder;
}

FfmpegDecoder::~FfmpegDecoder()
{
    // The format context goes before the IO context it reads through.
    m_format.reset();
    m_io.reset();
}

bool FfmpegDecoder::start(bool mono, float dsdGainDb, OpenError& error)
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
        if (m_file->read(head, 10) == 10 && std::memcmp(head, "ID3", 3) == 0) {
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
    if (m_file->isUser()) {
        // A reader that is still downloading: recognise the format without
        // seeking, and read its header without seeking to the end, except for
        // MP4, whose index may lie anywhere in the file.
        m_seekable = false;
        (*m_io)->seekable = 0;
        if (av_probe_input_buffer2(m_io->get(), &input, "", nullptr, 0, static_cast<unsigned>(probeSize)) < 0
            || !input) {
            return false;
        }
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
    m_format = FormatContext(context);
    if (avformat_find_stream_info(context, nullptr) < 0) {
        return false;
    }
    const AVCodec* codec = nullptr;
    m_streamIndex = av_find_best_stream(context, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
    if (m_streamIndex < 0) {
        return false;
    }
    AVStream* stream = context->streams[m_streamIndex];
    for (unsigned i = 0; i < context->nb_streams; ++i) {
        if (static_cast<int>(i) != m_streamIndex) {
            context->streams[i]->discard = AVDISCARD_ALL;
        }
    }
    const AVCodecID id = stream->codecpar->codec_id;
    if (id == AV_CODEC_ID_OPUS) {
        return false; // left to the add-ons
    }
    if (!codec) {
        error = OpenError::Unsupported;
        return false;
    }
    error = OpenError::Failed;
    m_codec = CodecContext(codec);
    if (!m_codec || avcodec_parameters_to_context(m_codec.get(), stream->codecpar) < 0) {
        return false;
    }
    m_codec->pkt_timebase = stream->time_base;
    m_codec->thread_count = 1;
    if (avcodec_open2(m_codec.get(), codec, nullptr) < 0) {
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
    m_gain = IsDsd(id) ? static_cast<float>(std::pow(10.0, dsdGainDb / 20.0)) : 1.0f;
    m_origres = static_cast<DWORD>(std::max(stream->codecpar->bits_per_raw_sample, 0));

    // The first frame gives the real output format (HE-AAC doubles the rate
    // of its core, for one).
    if (!decodeNext() || m_freq == 0 || m_inChans == 0) {
        return false;
    }

    const int64_t duration = stream->duration != AV_NOPTS_VALUE && stream->duration > 0
        ? av_rescale_q(stream->duration, m_timeBase, AVRational {1, static_cast<int>(m_freq)})
        : (context->duration > 0
                ? av_rescale_q(context->duration, AV_TIME_BASE_Q, AVRational {1, static_cast<int>(m_freq)})
                : -1);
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
    // Without a down-mix the frame goes straight into m_pending; both buffers
    // keep their capacity from frame to frame.
    std::vector<float>& interleaved = (m_mono && chans > 1) ? m_mixBuffer : m_pending;
    interleaved.resize(static_cast<size_t>(n) * chans);
    switch (av_get_packed_sample_fmt(format)) {
    case AV_SAMPLE_FMT_U8:
        Interleave<uint8_t>(frame, chans, planar, interleaved.data());
        break;
    case AV_SAMPLE_FMT_S16:
        Interleave<int16_t>(frame, chans, planar, interleaved.data());
        break;
    case AV_SAMPLE_FMT_S32:
        Interleave<int32_t>(frame, chans, planar, interleaved.data());
        break;
    case AV_SAMPLE_FMT_S64:
        Interleave<int64_t>(frame, chans, planar, interleaved.data());
        break;
    case AV_SAMPLE_FMT_FLT:
        Interleave<float>(frame, chans, planar, interleaved.data());
        break;
    case AV_SAMPLE_FMT_DBL:
        Interleave<double>(frame, chans, planar, interleaved.data());
        break;
    default:
        std::fill(interleaved.begin(), interleaved.end(), 0.0f);
        break;
    }
    m_pendingOffset = 0;
    if (m_mono && chans > 1) {
        m_pending.resize(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) {
            float sum = 0.0f;
            for (int c = 0; c < chans; ++c) {
                sum += interleaved[static_cast<size_t>(i) * chans + c];
            }
            m_pending[i] = sum / static_cast<float>(chans);
        }
    }
    if (m_gain != 1.0f) {
        for (float& sample : m_pending) {
            sample *= m_gain;
        }
    }
}

bool FfmpegDecoder::decodeNext()
{
    int errors = 0;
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
            const int64_t index = frameIndexOf(frame);
            convert(frame);
            av_frame_unref(frame);
            const size_t frames = m_pending.size() / m_outChans;
            if (m_seekTarget >= 0) {
                const int64_t at = index == AV_NOPTS_VALUE ? m_seekTarget : index;
                if (at + static_cast<int64_t>(frames) <= m_seekTarget) {
                    continue; // wholly before the target
                }
                m_pendingOffset = at < m_seekTarget ? static_cast<size_t>(m_seekTarget - at) : 0;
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
        const int read = av_read_frame(m_format.get(), m_packet.get());
        if (read < 0) {
            // The end, or a read failure: either way nothing more comes.
            m_eof = true;
            continue;
        }
        if (m_packet->stream_index == m_streamIndex) {
            const int sent = avcodec_send_packet(m_codec.get(), m_packet.get());
            if (sent < 0 && sent != AVERROR(EAGAIN)) {
                if (++errors > kMaxConsecutiveErrors) {
                    av_packet_unref(m_packet.get());
                    return false;
                }
            } else {
                errors = 0;
            }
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
                if (!m_clipToTotal) {
                    // Where the length was an estimate, the end tells it exactly.
                    m_totalFrames = m_nextFrame;
                }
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
    if (!m_seekable) {
        return false;
    }
    if (m_totalFrames > 0 && static_cast<int64_t>(frame) > m_totalFrames && m_clipToTotal) {
        return false;
    }
    const int64_t base = m_firstPts == AV_NOPTS_VALUE ? 0 : m_firstPts;
    const int64_t ts = base
        + av_rescale_q(
            static_cast<int64_t>(frame) + m_leadFrames, AVRational {1, static_cast<int>(m_freq)}, m_timeBase);
    if (av_seek_frame(m_format.get(), m_streamIndex, ts, AVSEEK_FLAG_BACKWARD) < 0
        && avformat_seek_file(m_format.get(), m_streamIndex, INT64_MIN, ts, ts, 0) < 0) {
        return false;
    }
    avcodec_flush_buffers(m_codec.get());
    m_pending.clear();
    m_pendingOffset = 0;
    m_eof = false;
    m_drained = false;
    m_seekTarget = static_cast<int64_t>(frame);
    m_leadLeft = 0;
    m_nextFrame = static_cast<int64_t>(frame);
    return true;
}
