#pragma once

#include "core/Mutex.h"
#include "platform/audio/HandleTable.h"

#include <memory>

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

    // Each starts with assertLocked(). An override repeats the REQUIRES:
    // the analysis does not carry it over from here.
    virtual void processLocked(float* frames, uint32_t count) REQUIRES(m_mutex) = 0;
    virtual bool setParametersLocked(const void* params) REQUIRES(m_mutex) = 0;
    virtual bool getParametersLocked(void* params) REQUIRES(m_mutex) = 0;
    virtual void resetLocked() REQUIRES(m_mutex) { }

    void assertLocked(CallSite where = {__builtin_FILE(), __builtin_LINE(), __builtin_FUNCTION()}) const
        ASSERT_CAPABILITY(m_mutex)
    {
        m_mutex.assertHeld(where);
    }

    const DWORD m_freq;
    const DWORD m_chans;
    // Guards the parameters and state of the effect (the fields of each
    // kind of effect say so).
    Mutex m_mutex;

private:
    const DWORD m_type;
    const int m_priority;
    std::weak_ptr<Channel> m_owner; // set once, before the effect is published
};
