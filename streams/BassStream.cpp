#include "streams/BassStream.h"

#include "cache/CachingFileReader.h"
#include "core/Logger.h"
#include "platform/audio/BassLog.h"
#include "streams/BassFileContext.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr QWORD kLengthFailed = ~QWORD(0);

} // namespace

const BASS_FILEPROCS BassStream::proc = {
    BassCachingNetworkFileClose,
    BassCachingNetworkLen,
    BassCachingNetworkRead,
    BassCachingNetworkSeek,
};

// The procedures hold the context and its reader for the whole call, so a
// close meanwhile cannot pull either away; they never hold a lock while they
// wait on the reader.
void BassCachingNetworkFileClose(void* user)
{
    BassFileContext::Destroy(static_cast<BassFileContext*>(user));
}

QWORD BassCachingNetworkLen(void* user)
{
    auto context = BassFileContext::Find(user);
    auto reader = context ? context->reader() : nullptr;
    if (!reader)
        return 0;
    return reader->length();
}

DWORD BassCachingNetworkRead(void* buffer, DWORD length, void* user)
{
    auto context = BassFileContext::Find(user);
    auto reader = context ? context->reader() : nullptr;
    if (!reader)
        return 0xFFFFFFFF;
    const int64_t got = reader->read(length, static_cast<char*>(buffer));
    return got < 0 ? 0xFFFFFFFF : static_cast<DWORD>(got);
}

BOOL BassCachingNetworkSeek(QWORD offset, void* user)
{
    auto context = BassFileContext::Find(user);
    auto reader = context ? context->reader() : nullptr;
    if (!reader)
        return FALSE;
    return reader->seek(offset) ? TRUE : FALSE;
}

BassStream::BassStream(const std::shared_ptr<CachingFileReader>& reader, double durationSeconds)
    : AudioStream(reader, durationSeconds)
{
}

BassStream::~BassStream()
{
    LockGuard<Mutex> guard(m_mutex);
    BassFileContext::Destroy(m_context.get());
}

uint32_t BassStream::doOpen(int startMs, int endMs)
{
    const DWORD flags = BASS_ASYNCFILE | BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT;
    HSTREAM ret = 0;
    if (!m_reader)
        return 0;
    if (!m_reader->isFullyCached() && !m_reader->isFile()) {
        m_reader->open(0);
        std::shared_ptr<BassFileContext> context = BassFileContext::Create(m_reader);
        {
            // close() may run on another thread while this waits for the network.
            LockGuard<Mutex> guard(m_mutex);
            m_context = context;
        }
        // The procedures may already run inside this call.
        ret = BASS_StreamCreateFileUser((DWORD)STREAMFILE_NOBUFFER, flags, &proc, context.get());
        if (ret == 0) {
            LogBassError("ret = BASS_StreamCreateFileUser((DWORD)STREAMFILE_NOBUFFER, flags, &proc, "
                         "m_context.get())");
            BassFileContext::Destroy(context.get());
        }
    } else {
        ret = BASS_StreamCreateFile(FALSE, m_reader->path().c_str(), 0, 0, (DWORD)flags);
        if (ret == 0)
            LogBassError("ret = BASS_StreamCreateFile(FALSE, m_reader->path().c_str(), 0, 0, (DWORD)flags)");
        Logger::output(LogLevel::Info, "", "Cache: Media was fully cached, just reading from disk.");
    }
    if (ret != 0 && startMs != 0) {
        const int startOffset = startMs;
        if (!BASS_ChannelSetPosition(
                ret, BASS_ChannelSeconds2Bytes(ret, startOffset / 1000.0), BASS_POS_INEXACT | BASS_POS_BYTE))
            LogBassError("BASS_ChannelSetPosition(ret, BASS_ChannelSeconds2Bytes(ret, startOffset / 1000.0), "
                         "BASS_POS_INEXACT | BASS_POS_BYTE)");
    }
    if (ret != 0 && endMs >= 1) {
        const int endOffset = endMs;
        if (!BASS_ChannelSetPosition(
                ret, BASS_ChannelSeconds2Bytes(ret, endOffset / 1000.0), BASS_POS_END | BASS_POS_BYTE))
            LogBassError("BASS_ChannelSetPosition(ret, BASS_ChannelSeconds2Bytes(ret, endOffset / 1000.0), "
                         "BASS_POS_END | BASS_POS_BYTE)");
    }
    return ret;
}

void BassStream::doClose()
{
    m_mutex.assertHeld();
    BassFileContext::Destroy(m_context.get());
    m_context.reset();
}

double BassStream::duration()
{
    return BASS_ChannelBytes2Seconds(m_stream, BASS_ChannelGetLength(m_stream, BASS_POS_BYTE));
}

bool BassStream::seek(double seconds)
{
    const double d = duration();
    const QWORD length = BASS_ChannelGetLength(m_stream, BASS_POS_BYTE);
    // Without a known length (no channel, or a stream still finding its end)
    // there is no byte to aim at; a division by it would give garbage.
    if (length == kLengthFailed || length == 0 || !(d > 0.0) || !std::isfinite(seconds)) {
        Logger::output(
            LogLevel::Error, "", "BASS: Cannot seek to %.2f seconds, the stream has no length.", seconds);
        return true;
    }
    // length × (seconds / d) in whole frames, taken from the time itself: the
    // quotient's rounding lands a target such as 2.5 s a frame early.
    QWORD target = BASS_ChannelSeconds2Bytes(m_stream, std::max(0.0, seconds));
    if (target == kLengthFailed)
        target = 0;
    // Past a length that is only guessed (from the bit rate of a file still
    // downloading) the frame may well be there; a length that is known
    // refuses it, and the seek lands on the last frame.
    if (target > length && BASS_ChannelSetPosition(m_stream, target, BASS_POS_BYTE | BASS_POS_INEXACT))
        return true;
    const QWORD byteOffset = std::min(target, length - 1);
    if (!BASS_ChannelSetPosition(m_stream, byteOffset, BASS_POS_BYTE | BASS_POS_INEXACT))
        LogBassError("BASS_ChannelSetPosition(m_stream, byteOffset, BASS_POS_BYTE | BASS_POS_INEXACT)");
    return true;
}
