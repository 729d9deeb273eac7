// The output-device calls of bass.h, on OutputDevice and MixerStream.

#include "platform/audio/ErrorCode.h"
#include "platform/audio/MixerStream.h"
#include "platform/audio/OutputDevice.h"

namespace {

// Only mixers play to a device; any other channel is a decoding channel.
std::shared_ptr<MixerStream> PlayableMixer(DWORD handle)
{
    // The shared pointer keeps the channel alive for the whole call, even if its handle is freed
    // meanwhile.
    std::shared_ptr<Channel> channel = Channel::Find(handle);
    if (!channel)
        return nullptr;
    // The type test must come before the cast below, which checks nothing at run time. A mixer
    // made for decoding is refused as well.
    if (channel->ctype() != BASS_CTYPE_STREAM_MIXER || channel->isDecode()) {
        ErrorCode::set(BASS_ERROR_DECODE);
        return nullptr;
    }
    return std::static_pointer_cast<MixerStream>(channel);
}

} // namespace

BOOL BASS_GetDeviceInfo(DWORD device, BASS_DEVICEINFO* info)
{
    if (!info)
        return ErrorCode::fail(BASS_ERROR_ILLPARAM, FALSE);
    return OutputDevice::Get().deviceInfo(device, *info) ? TRUE : FALSE;
}

// The last two arguments are ignored. Device -1 becomes 1 when the sound server connects,
// otherwise 0; a second call without BASS_DEVICE_REINIT fails with BASS_ERROR_ALREADY.
BOOL BASS_Init(int device, DWORD freq, DWORD flags, void*, void*)
{
    return OutputDevice::Get().init(device, freq, flags) ? TRUE : FALSE;
}

BOOL BASS_GetInfo(BASS_INFO* info)
{
    if (!info)
        return ErrorCode::fail(BASS_ERROR_ILLPARAM, FALSE);
    return OutputDevice::Get().getInfo(*info) ? TRUE : FALSE;
}

// Gives 0xFFFFFFFF when nothing is initialised, because 0 is a valid device.
DWORD BASS_GetDevice()
{
    return OutputDevice::Get().getDevice();
}

BOOL BASS_Start()
{
    return OutputDevice::Get().start() ? TRUE : FALSE;
}

BOOL BASS_Stop()
{
    return OutputDevice::Get().stop() ? TRUE : FALSE;
}

// Mixers are marked device-paused, not detached as in BASS_Stop, and BASS_Start clears that mark.
BOOL BASS_Pause()
{
    return OutputDevice::Get().pause() ? TRUE : FALSE;
}

// An uninitialised device reads as 0 with no error set.
DWORD BASS_IsStarted()
{
    return OutputDevice::Get().startedState();
}

BOOL BASS_Free()
{
    return OutputDevice::Get().free() ? TRUE : FALSE;
}

BOOL BASS_ChannelPlay(DWORD handle, BOOL restart)
{
    std::shared_ptr<MixerStream> mixer = PlayableMixer(handle);
    if (!mixer)
        return FALSE;
    return mixer->play(restart != FALSE) ? TRUE : FALSE;
}

BOOL BASS_ChannelPause(DWORD handle)
{
    std::shared_ptr<MixerStream> mixer = PlayableMixer(handle);
    if (!mixer)
        return FALSE;
    return mixer->pause() ? TRUE : FALSE;
}

BOOL BASS_ChannelStop(DWORD handle)
{
    std::shared_ptr<MixerStream> mixer = PlayableMixer(handle);
    if (!mixer)
        return FALSE;
    return mixer->stop() ? TRUE : FALSE;
}
