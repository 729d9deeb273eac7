/*
 * Holds what decoders share however their channel is made: the opening sequence, the locked handle
 * and the questions put to an open channel. open() lets doOpen() make the channel and then stores
 * its handle. Position, bit rate and format take a copy of that handle through getStream() and ask
 * BASS, giving zero or empty strings when there is none, while the buffered share comes from the
 * reader alone.
 */
#include "streams/AudioStream.h"

#include "cache/CachingFileReader.h"
#include "platform/audio/BassLog.h"
#include "platform/audio/bass.h"

#include <algorithm>

namespace {

// BASS reports a failed position as all ones, which lies above this bound.
constexpr QWORD kPositionFailed = 0xF000000000000000ull;

bool IsAnyOf(const std::string& text, std::initializer_list<const char*> words)
{
    return std::any_of(words.begin(), words.end(), [&](const char* word) { return text == word; });
}

} // namespace

std::string FourCC2Str(int code)
{
    // Shifting an unsigned copy keeps codes with the top bit set from being treated as negative
    // numbers.
    const auto bits = static_cast<uint32_t>(code);
    std::string text(4, '\0');
    for (int i = 0; i < 4; ++i)
        text[size_t(i)] = static_cast<char>((bits >> (8 * i)) & 0xFF);
    return text;
}

AudioStream::AudioStream(const std::shared_ptr<CachingFileReader>& reader, double durationSeconds)
    : m_reader(reader)
    , m_duration(durationSeconds)
{
}

AudioStream::~AudioStream() = default;

uint32_t AudioStream::open(int startMs, int endMs)
{
    if (m_reader)
        m_reader->touch();
    // Runs without m_mutex: an implementation may wait for the network or take that lock itself,
    // as BassStream does, and getStream() must not block meanwhile.
    const uint32_t stream = doOpen(startMs, endMs);
    if (stream != 0)
        BASS_ChannelSetDevice(stream, BASS_NODEVICE);
    // The player may close the stream from another thread while it opens.
    LockGuard<Mutex> guard(m_mutex);
    m_stream = stream;
    return stream;
}

void AudioStream::close()
{
    // doClose() and the clearing of the handle share one lock, so getStream() sees the handle from
    // before the close or 0.
    LockGuard<Mutex> guard(m_mutex);
    doClose();
    m_stream = 0;
}

uint32_t AudioStream::getStream()
{
    LockGuard<Mutex> guard(m_mutex);
    return m_stream;
}

double AudioStream::position()
{
    const uint32_t stream = getStream();
    if (stream == 0)
        return 0.0;
    QWORD bytes = BASS_ChannelGetPosition(stream, BASS_POS_BYTE);
    if (bytes > kPositionFailed)
        bytes = 0;
    // The conversion gives a negative number on failure, which becomes 0 here.
    return std::max(0.0, BASS_ChannelBytes2Seconds(stream, bytes));
}

double AudioStream::buffered()
{
    if (!m_reader)
        return 0.0;
    if (m_reader->isFullyCached())
        return 100.0;
    if (m_reader->hasLength()) {
        const uint64_t length = m_reader->length();
        // Converted to double before dividing, since whole numbers would give 0 until the end: 3
        // MB of 4 MB gives 75.
        if (length > 0)
            return double(m_reader->cachedLength()) / double(length) * 100.0;
    }
    return 0.0;
}

int AudioStream::bitrate()
{
    float bitrate = 0.0f;
    const uint32_t stream = getStream();
    if (stream != 0 && !BASS_ChannelGetAttribute(stream, BASS_ATTRIB_BITRATE, &bitrate)) {
        LogBassError("BASS_ChannelGetAttribute(stream, BASS_ATTRIB_BITRATE, &bitrate)");
        bitrate = 0.0f;
    }
    // The fraction is cut off, not rounded: 127.9 becomes 127.
    return static_cast<int>(bitrate);
}

std::string AudioStream::codec()
{
    return formatAndCodec().second;
}

std::string AudioStream::container()
{
    return formatAndCodec().first;
}

std::pair<std::string, std::string> AudioStream::formatAndCodec()
{
    std::pair<std::string, std::string> words;
    const uint32_t stream = getStream();
    BASS_CHANNELINFO info {};
    if (stream == 0 || !BASS_ChannelGetInfo(stream, &info))
        return words;
    switch (info.ctype) {
    case BASS_CTYPE_STREAM_MP3:
        words = {"mp3", "mp3"};
        break;
    case BASS_CTYPE_STREAM_FLAC:
        words = {"flac", "flac"};
        break;
    case BASS_CTYPE_STREAM_MP4:
        words = {"mp4", "aac"};
        break;
    case BASS_CTYPE_STREAM_ALAC:
        words = {"mp4", "alac"};
        break;
    case BASS_CTYPE_STREAM_OPUS:
        words = {"ogg", "opus"};
        break;
    case BASS_CTYPE_STREAM_CA: {
        const auto* tag
            = reinterpret_cast<const TAG_CA_CODEC*>(BASS_ChannelGetTags(stream, BASS_TAG_CA_CODEC));
        // Without the tag both words stay empty, as they do for an unlisted channel type.
        if (!tag)
            break;
        // The codes may come in either byte order.
        const std::string file = FourCC2Str(static_cast<int>(tag->ftype));
        const std::string format = FourCC2Str(static_cast<int>(tag->atype));
        // File type and codec are matched separately, so one word may be filled and the other
        // empty. A type of 0x6D346166 reads lowest byte first as "fa4m", the reverse of "m4af",
        // and still gives "mp4".
        if (IsAnyOf(file, {"m4af", "fa4m", "mp4f", "f4pm"}))
            words.first = "mp4";
        if (IsAnyOf(format, {"alac", "cala"}))
            words.second = "alac";
        else if (IsAnyOf(format, {"aac ", " caa"}))
            words.second = "aac";
        break;
    }
    default:
        break;
    }
    return words;
}
