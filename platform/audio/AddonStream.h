#pragma once

#include "platform/audio/UserStream.h"

#include <memory>

class AudioFile;

// A stream made by an add-on (entry 2 of the add-on function table): its
// audio comes from the add-on's stream procedure, its length, positions,
// information and attributes from the add-on's channel functions. It owns
// the file the add-on read it from, and frees the add-on's instance (Free)
// after its last procedure call.
class AddonStream : public UserStream {
public:
    AddonStream(const Format& format, STREAMPROC* proc, void* inst, const ADDON_CHANNEL_FUNCTIONS* functions,
        HPLUGIN plugin);

    void attachFile(std::unique_ptr<AudioFile> file);
    // An add-on stream starts locked by the creating thread; the add-on's
    // BASS_ChannelLock(handle, FALSE) or the end of its creation procedure
    // releases that lock.
    void lockForCreation();
    void endCreation();

    bool lock(bool on) override;
    void getInfo(BASS_CHANNELINFO& info) const override;
    QWORD getLength(DWORD mode) override;

protected:
    bool seek(QWORD& frame, DWORD mode) override;
    bool seekNeedsGate() const override { return true; }
    bool readAttribute(DWORD attrib, float& value) override;
    void onFree() override;

private:
    // Enters the gate unless the stream was freed (then false).
    bool enterLive();

    void* const m_inst;
    const ADDON_CHANNEL_FUNCTIONS* const m_functions;
    const HPLUGIN m_plugin;
    std::unique_ptr<AudioFile> m_file; // gate held, or before registration
    bool m_creationLocked = false; // the creating thread only
    bool m_instanceFreed = false; // teardown only
};
