#include "streams/GaplessStream.h"

#include "core/Logger.h"
#include "core/ThreadPool.h"
#include "core/ThreadUtils.h"
#include "platform/audio/BassLog.h"
#include "streams/CachingAudioStream.h"
#include "streams/CachingAudioStreamHandler.h"
#include "streams/GaplessStreamMixer.h"
#include "streams/StreamRecorder.h"

#include <utility>

namespace {

using WeakGapless = std::weak_ptr<GaplessStream>;

} // namespace

std::shared_ptr<GaplessStream> GaplessStream::Create(const std::shared_ptr<GaplessStreamMixer>& mixer,
    const std::shared_ptr<CachingAudioStream>& stream, CachingAudioStreamHandler* handler, bool paused)
{
    auto gapless = std::make_shared<GaplessStream>(mixer, stream, handler);
    gapless->initialize(paused);
    return gapless;
}

GaplessStream::GaplessStream(const std::shared_ptr<GaplessStreamMixer>& mixer,
    const std::shared_ptr<CachingAudioStream>& stream, CachingAudioStreamHandler* handler)
    : m_mixer(mixer)
    , m_recorder(std::make_shared<StreamRecorder>("Gapless"))
    , m_currentStream(stream)
    , m_handler(handler)
{
}

GaplessStream::~GaplessStream()
{
    Logger::output(LogLevel::Info, "", "BASS: Deleting gapless stream 0x%08lx.", stream());
    if (!m_stream)
        return;
    if (!BASS_Mixer_ChannelRemove(stream()))
        LogBassError("BASS_Mixer_ChannelRemove(m_stream)");
    // The free sync deletes the procedure's weak pointer once the channel is gone.
    if (!m_stream.reset())
        LogBassError("BASS_StreamFree(m_stream)");
}

void GaplessStream::initialize(bool paused)
{
    BASS_CHANNELINFO info {};
    if (BASS_ChannelGetInfo(m_currentStream->sourceChannel(), &info)) {
        m_sampleRate = info.freq;
        m_channels = info.chans;
    } else {
        LogBassError("BASS_ChannelGetInfo(m_currentStream->sourceChannel(), &info)");
    }

    auto* weakSelf = new WeakGapless(weak_from_this());
    m_stream = BassStreamGuard(BASS_StreamCreate(m_sampleRate, m_channels,
        BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE, &GaplessStream::StreamProc, weakSelf));
    if (!m_stream)
        LogBassError("m_stream = BASS_StreamCreate(m_sampleRate, m_channels, BASS_SAMPLE_FLOAT | "
                     "BASS_STREAM_DECODE, [](HSTREAM handle, void* buffer, DWORD length, void* user) { auto* "
                     "weakSelfPtr = static_cast<std::weak_ptr<GaplessStream>*>(user); if (GaplessStreamPtr "
                     "gaplessStream = weakSelfPtr->lock()) return gaplessStream->streamProc(handle, buffer, "
                     "length); return (DWORD)BASS_STREAMPROC_END; }, weakSelf)");

    Logger::output(LogLevel::Info, "",
        "BASS: Created a gapless source stream for %s (channel: 0x%08lx) with sample rate of %d and %d "
        "channels "
        "(paused: %d)",
        m_currentStream->identifier(), stream(), m_sampleRate, m_channels, paused);

    if (!m_stream) {
        delete weakSelf;
        return;
    }
    // The free sync first, so the weak pointer is deleted whatever happens next.
    if (!BASS_ChannelSetSync(stream(), BASS_SYNC_FREE, 0, &GaplessStream::OnFree, weakSelf))
        LogBassError("BASS_ChannelSetSync(m_stream, BASS_SYNC_FREE, 0, OnFree, weakSelf)");
    m_mixer->addStream(stream(), paused);
    BASS_ChannelSetDevice(stream(), BASS_NODEVICE);
}

// Runs on the thread that pulls the mixer, inside the mixer's pull.
DWORD GaplessStream::StreamProc(HSTREAM handle, void* buffer, DWORD length, void* user)
{
    auto* weakSelfPtr = static_cast<WeakGapless*>(user);
    if (GaplessStreamPtr gaplessStream = weakSelfPtr->lock())
        return gaplessStream->streamProc(handle, buffer, length);
    return BASS_STREAMPROC_END;
}

// Runs on the thread that frees the channel, or the last to leave its gate.
void GaplessStream::OnFree(HSYNC, DWORD, DWORD, void* user)
{
    delete static_cast<WeakGapless*>(user);
}

bool GaplessStream::isCompatible(const std::shared_ptr<CachingAudioStream>& other)
{
    if (!other)
        return false;
    BASS_CHANNELINFO info {};
    if (!BASS_ChannelGetInfo(other->sourceChannel(), &info)) {
        LogBassError("BASS_ChannelGetInfo(stream->sourceChannel(), &info)");
        return false;
    }
    return info.freq == m_sampleRate && info.chans == m_channels;
}

void GaplessStream::setNextStream(const std::shared_ptr<CachingAudioStream>& next)
{
    LockGuard<Mutex> guard(m_streamMutex);
    m_nextStream = next;
}

std::shared_ptr<CachingAudioStream> GaplessStream::takeNextStream()
{
    LockGuard<Mutex> guard(m_streamMutex);
    return std::move(m_nextStream);
}

std::shared_ptr<CachingAudioStream> GaplessStream::currentStream()
{
    LockGuard<Mutex> guard(m_streamMutex);
    return m_currentStream;
}

// Runs on the seeking thread, or inside the pull when a looping stream goes
// back to its start.
bool GaplessStream::resuscitate()
{
    LockGuard<Mutex> guard(m_mutex);
    if (!m_gaveLastByte)
        return false;
    Logger::output(LogLevel::Debug, "", "BASS: The gapless stream was brought back to life.");
    // User streams reposition without waiting for a procedure in flight, so
    // this is safe from the looping path inside the procedure too.
    if (!BASS_ChannelSetPosition(stream(), 0, BASS_POS_BYTE))
        LogBassError("BASS_ChannelSetPosition(m_stream, 0, BASS_POS_BYTE)");
    if (BASS_Mixer_ChannelFlags(stream(), 0, BASS_MIXER_PAUSE) == 0xFFFFFFFF)
        LogBassError("BASS_Mixer_ChannelFlags(m_stream, 0, BASS_MIXER_PAUSE)");
    m_gaveLastByte = false;
    m_firstRead = true;
    return true;
}

void GaplessStream::assertPulledByOutput() const
{
#ifndef NDEBUG
    // A decoding mixer may be pulled on any thread (one at a time: the
    // channel's gate sees to that); a playing mixer by its output alone.
    const HSTREAM mixer = m_mixer ? m_mixer->getStream() : 0;
    BASS_CHANNELINFO info {};
    if (mixer == 0 || !BASS_ChannelGetInfo(mixer, &info) || (info.flags & BASS_STREAM_DECODE))
        return;
    if (!ThreadUtils::CurrentThreadIs("Audio Output"))
        ThreadUtils::AssertCurrentThreadIs("Audio Update");
#endif
}

// Runs on the thread that pulls the mixer, inside the mixer's pull.
DWORD GaplessStream::streamProc(HSTREAM, void* buffer, DWORD length)
{
    assertPulledByOutput();
    auto self = shared_from_this();
    auto& pool = ThreadPool::Get().pool();
    CachingAudioStreamHandler* handler = m_handler;
    for (;;) {
        if (m_firstRead.exchange(false)) {
            Logger::output(LogLevel::Debug, "", "BASS: Gapless 0x%08lx sprang to life as %s", stream(),
                m_currentStream->identifier());
            if (handler) {
                pool.push_task([self, handler] {
                    if (auto current = self->currentStream())
                        handler->onStreamSprangToLife(current);
                });
            }
            m_bytesRead = 0;
        }

        const DWORD n = m_currentStream->readData(buffer, length);
        if (n != 0xFFFFFFFF) {
            m_recorder->write(buffer, n);
            m_bytesRead += n;
            return n;
        }

        // The current stream gave nothing.
        std::shared_ptr<CachingAudioStream> old = m_currentStream;
        bool firstDry = false;
        {
            LockGuard<Mutex> guard(m_mutex);
            firstDry = !m_gaveLastByte;
            m_gaveLastByte = true;
        }
        if (firstDry) {
            Logger::output(LogLevel::Debug, "", "BASS: Gapless 0x%08lx gave last byte (%d total) as %s",
                stream(), m_bytesRead, old->identifier());
            if (handler)
                pool.push_task([self, handler, old] { handler->onStreamGaveLastByte(old); });
        }

        if (!m_looping) {
            std::shared_ptr<CachingAudioStream> next;
            {
                LockGuard<Mutex> guard(m_streamMutex);
                next = m_nextStream;
            }
            if (next && next != old && !old->isDying()) {
                m_firstRead = true;
                {
                    LockGuard<Mutex> guard(m_mutex);
                    m_gaveLastByte = false;
                }
                // Only the channel changes hands here; everything that takes the
                // mixer's lock or frees a channel runs in the job below, so no
                // thread that holds those while it waits for the mix can block us.
                GaplessStreamPtr displaced = next->stealGaplessStream(old);
                Logger::output(LogLevel::Info, "", "BASS: Gaplessly transitioning to the next stream.");
                // A connection the next stream already made on its own channel
                // goes on with it, or the queue would stop after it.
                std::shared_ptr<CachingAudioStream> afterNext
                    = displaced ? displaced->takeNextStream() : nullptr;
                {
                    LockGuard<Mutex> guard(m_streamMutex);
                    m_currentStream = next;
                    m_nextStream = std::move(afterNext);
                }
                std::shared_ptr<GaplessStreamMixer> mixer = m_mixer;
                pool.push_task([self, handler, old, mixer, displaced]() mutable {
                    old->takeFreshGaplessStream(mixer, handler);
                    displaced.reset();
                    if (handler)
                        handler->onStreamEnded(old);
                });
                continue;
            }
            Logger::output(LogLevel::Info, "",
                "BASS: The gapless stream for stream %s is dying a natural death after %d bytes.",
                old->identifier(), m_bytesRead);
            return BASS_STREAMPROC_END;
        }

        if (m_bytesRead <= 0) {
            Logger::output(
                LogLevel::Warning, "", "BASS: Not looping because stream didn't generate any bytes.");
            return BASS_STREAMPROC_END;
        }
        Logger::output(LogLevel::Info, "", "BASS: Looping current stream.");
        if (!old->seekTime(0.0)) {
            // A stream that cannot go back to its start would loop on nothing.
            return BASS_STREAMPROC_END;
        }
        m_bytesRead = 0;
    }
}
