/*
 * Supplies endless silence to a mixer: the constructor creates a decoding stream in the mixer's
 * own format and attaches it paused, the callback fills it on demand, and the destructor detaches
 * it before freeing it.
 */
#include "player/SilentStream.h"

#include "core/Logger.h"
#include "platform/audio/BassLog.h"

#include <cstring>

SilentStream::SilentStream(HSTREAM mixer)
{
    BASS_CHANNELINFO info {};
    if (!BASS_ChannelGetInfo(mixer, &info))
        LogBassError("BASS_ChannelGetInfo(mixer, &info)");
    m_stream = BassStreamGuard(
        BASS_StreamCreate(info.freq, info.chans, BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE, StreamProc, this));
    if (!m_stream) {
        LogBassError(
            "m_stream = BASS_StreamCreate(info.freq, info.chans, BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE, "
            "StreamProc, this)");
        return;
    }
    Logger::output(LogLevel::Debug, "", "BASS: Adding silent stream to the mixer.");
    if (!BASS_Mixer_StreamAddChannel(mixer, m_stream.get(), BASS_MIXER_PAUSE))
        LogBassError("BASS_Mixer_StreamAddChannel(mixer, m_stream, BASS_MIXER_PAUSE)");
    // Tied to no device, the decoding stream is not freed along with the output device.
    BASS_ChannelSetDevice(m_stream.get(), BASS_NODEVICE);
}

SilentStream::~SilentStream()
{
    if (!m_stream)
        return;
    if (!BASS_Mixer_ChannelRemove(m_stream.get()))
        LogBassError("BASS_Mixer_ChannelRemove(m_stream)");
    if (!m_stream.reset())
        LogBassError("BASS_StreamFree(m_stream)");
}

DWORD SilentStream::StreamProc(HSTREAM, void* buffer, DWORD length, void*)
{
    // All-zero bytes are 0.0 in float samples; returning the full length without an end flag keeps
    // the stream from finishing.
    std::memset(buffer, 0, length);
    return length;
}
