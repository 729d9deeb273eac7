// The BASS_Mixer_* calls of bass.h, on MixerStream.

#include "platform/audio/ErrorCode.h"
#include "platform/audio/MixerStream.h"

DWORD BASS_Mixer_GetVersion()
{
    return ErrorCode::ok(DWORD(0x02040100));
}

HSTREAM BASS_Mixer_StreamCreate(DWORD freq, DWORD chans, DWORD flags)
{
    return MixerStream::Create(freq, chans, flags);
}

BOOL BASS_Mixer_StreamAddChannel(HSTREAM handle, DWORD channel, DWORD flags)
{
    // Zero start means no delay, and zero length means no limit.
    return BASS_Mixer_StreamAddChannelEx(handle, channel, flags, 0, 0);
}

// Start and length are bytes in the mixer's format, not the source's: at 8 bytes per frame, a
// start of 4800 waits 600 frames.
BOOL BASS_Mixer_StreamAddChannelEx(HSTREAM handle, DWORD channel, DWORD flags, QWORD start, QWORD length)
{
    std::shared_ptr<MixerStream> mixer = MixerStream::FindMixer(handle);
    if (!mixer)
        return FALSE;
    return mixer->addSource(channel, flags, start, length) ? TRUE : FALSE;
}

BOOL BASS_Mixer_ChannelRemove(DWORD handle)
{
    std::shared_ptr<MixerStream> mixer = MixerStream::MixerOfSource(handle);
    if (!mixer)
        return FALSE;
    return mixer->removeSource(handle) ? TRUE : FALSE;
}

DWORD BASS_Mixer_ChannelFlags(DWORD handle, DWORD flags, DWORD mask)
{
    std::shared_ptr<MixerStream> mixer = MixerStream::MixerOfSource(handle);
    if (!mixer)
        return 0xFFFFFFFF;
    // Only bits set in mask can change, so a zero mask just reads the flags.
    return mixer->sourceFlags(handle, flags, mask);
}

// A non-zero after must be a source of the same mixer; 0 clears the link.
BOOL BASS_Mixer_ChannelStartAfter(DWORD handle, DWORD after)
{
    std::shared_ptr<MixerStream> mixer = MixerStream::MixerOfSource(handle);
    if (!mixer)
        return FALSE;
    return mixer->startAfter(handle, after) ? TRUE : FALSE;
}

DWORD BASS_Mixer_StreamGetChannels(DWORD handle, DWORD* channels, DWORD count)
{
    std::shared_ptr<MixerStream> mixer = MixerStream::FindMixer(handle);
    if (!mixer)
        return 0xFFFFFFFF;
    // With three sources and a count of 2, two handles are written and 3 is returned; a null array
    // only counts.
    return mixer->sources(channels, count);
}

HSYNC BASS_Mixer_ChannelSetSync(DWORD handle, DWORD type, QWORD param, SYNCPROC* proc, void* user)
{
    // Only a membership check: the sync is set on the source channel itself.
    if (!MixerStream::MixerOfSource(handle))
        return 0;
    return BASS_ChannelSetSync(handle, type, param, proc, user);
}
