#pragma once

#include "core/Mutex.h"
#include "platform/audio/HandleTable.h"

#include <memory>
#include <mutex>

class Channel;

// One effect on a channel's effect chain (BASS_ChannelSetFX). It runs inside
// the pull of the channel it sits on, on interleaved float frames in place.
// m_mutex guards its parameters and state: a host thread may change the
// parameters while the pulling thread processes.
class Effect : public HandleObject {
public:
    // A new effect of that type for a channel of `freq` Hz and `chans`
    // channels, or null (BASS_ERROR_ILLTYPE) for an unknown type.
    static std::shared_ptr<Effect> Create(DWORD type, int priority, DWORD freq, DWORD chans);

    DWORD type() const { return m_type; }
    int priority() const { return m_priority; }
    std::weak_ptr<Channel> owner() const { return m_owner; }
    void setOwner(const std::weak_ptr<Channel>& owner) { m_owner = owner; }

    // The pulling thread.
    void process(float* frames, uint32_t count);
    // Any thread; false with the error code set for invalid parameters.
    bool setParameters(const void* params);
    bool getParameters(void* params);
    void reset();

protected:
    Effect(DWORD type, int priority, DWORD freq, DWORD chans);

    // Called with m_mutex held; each starts with assertLocked().
    virtual void processLocked(float* frames, uint32_t count) = 0;
    virtual bool setParametersLocked(const void* params) = 0;
    virtual bool getParametersLocked(void* params) = 0;
    virtual void resetLocked() { }

    void assertLocked(CallSite where = {__builtin_FILE(), __builtin_LINE(), __builtin_FUNCTION()}) const
    {
        m_mutex.assertHeld(where);
    }

    const DWORD m_freq;
    const DWORD m_chans;

private:
    const DWORD m_type;
    const int m_priority;
    std::weak_ptr<Channel> m_owner; // set once, before the effect is published
    Mutex m_mutex;
};
