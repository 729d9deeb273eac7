#pragma once

#include "platform/audio/bass.h"
#include "streams/OpusStream.h"

#include <cstdint>

// The engine's own Opus add-on, handed to the audio library with
// BASS_PluginLoad((const char*)BASSOpusplugin, BASS_PLUGIN_PROC).
const void* BASSOpusplugin(DWORD face);

// A stream of the Opus add-on: the Opus decode path read through the audio
// library's add-on file functions instead of a caching reader. Always
// seekable; the library owns it and destroys it through Free.
class OpusStreamPlugin : public OpusStream {
public:
    explicit OpusStreamPlugin(BASSFILE file);
    ~OpusStreamPlugin() override;

    bool transcoding() const override { return false; }

    static HSTREAM StreamCreateProc(BASSFILE file, DWORD flags);

    // Channel functions; inst is the stream object.
    static void Free(void* inst);
    static QWORD GetLength(void* inst, DWORD mode);
    static void GetInfo(void* inst, BASS_CHANNELINFO* info);
    static BOOL CanSetPosition(void* inst, QWORD position, DWORD mode);
    static QWORD SetPosition(void* inst, QWORD position, DWORD mode);
    static BOOL Attribute(void* inst, DWORD attribute, float* value, int type);

    static int BassOpusRead(void* plugin, unsigned char* buffer, int n);
    static int BassOpusSeek(void* plugin, opus_int64 offset, int whence);
    static opus_int64 BassOpusTell(void* plugin);

    int64_t getStreamLength() const;

    static const ADDON_CHANNEL_FUNCTIONS AddOnFuncs;

private:
    static OpusStreamPlugin* FromInst(void* inst)
    {
        return static_cast<OpusStreamPlugin*>(OpusStream::FromUser(inst));
    }

    BASSFILE m_file;
    uint64_t m_fileLength = 0;
};
