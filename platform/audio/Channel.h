#pragma once

// The channel core of the audio layer.
//
// Every stream (file, user, tempo, add-on, mixer) is a Channel: a handle
// object that produces interleaved float frames when it is pulled, and that
// carries the attributes, the effect chain, the syncs, the device association
// and the position bookkeeping every channel shares.
//
// How a new kind of channel (the mixer, for example) plugs in:
// - Derive from Channel and pass the format (rate, channels, flags, channel
//   type) to the constructor. Override render(): it writes up to `frames`
//   frames and reports the end. It runs on the pulling thread with this
//   channel's pull gate held and no lock of the layer held, so it may pull
//   other channels (Channel::pull) and run procedures. Override seek() when
//   the channel can be repositioned, getLength()/getPosition() when the base
//   bookkeeping (frames rendered since the last reposition) is not the
//   answer, onFree() to drop what the channel holds (sources, decoders), and
//   getSpecialData() for BASS_ChannelGetData requests with the 0x80000000 bit
//   (FFT data). isActive() may be overridden (an output mixer: playing,
//   stalled, paused); mixer sources can also be given a state to report with
//   setActiveOverride().
// - Register it: `HSTREAM h = Channel::Register(std::make_shared<Mixer>(...));`
//   puts it in the handle table (0 with the error code set on failure). From
//   then on every BASS_Channel* call works on it, and BASS_StreamFree frees it.
// - BASS_ChannelGetData dispatches to getData(): requests with the 0x80000000
//   bit go to getSpecialData(); sample requests take the pull gate, call
//   render() once, clip at the end position, run the effect chain, count the
//   position, convert to 16-bit when the caller did not ask for float, fire
//   the end syncs and leave the gate. On a channel without
//   BASS_STREAM_DECODE (an output mixer) every request goes to
//   getSpecialData(), so reading never takes what the output plays. pull()
//   is the same path for a mixer pulling a source (or an output pulling its
//   mixer), in float frames of the channel.
// - setPosition() bumps positionSerial() and resets the base position
//   whenever seek() succeeds, with or without the gate (seekNeedsGate()).
// - Syncs: BASS_ChannelSetSync and BASS_Mixer_ChannelSetSync both go to
//   addSync(); any code fires them with fireSyncs(type, data) with no lock of
//   its own held. The core fires BASS_SYNC_END (on the pulling thread, inside
//   the gate), BASS_SYNC_SLIDE (from the slide timer thread or the thread
//   that ended the slide) and BASS_SYNC_FREE (last, after onFree()). A mixer
//   fires BASS_SYNC_STALL on its sources, an output BASS_SYNC_DEV_FAIL.
// - The volume attribute (BASS_ATTRIB_VOL) is not applied by the core: the
//   mixer or output that consumes a channel applies attributeNow(VOL) to it.
//   BASS_ATTRIB_FREQ likewise tells a mixer at which rate to take a source.
//
// Locks and threads:
// - m_mutex guards the small state below (flags, position, attributes, syncs,
//   effect chain pointer). It is never held while render(), a procedure, an
//   effect or a sync runs, and nothing else is locked while it is held.
// - The pull gate serialises everything that touches the producer's state:
//   pulls, seeks of decoders, BASS_ChannelLock, the free. It is re-entrant
//   for the thread that holds it, so a procedure may reposition or free its
//   own channel (a free from inside is deferred to when the gate is left).
//   User streams reposition without the gate, so a procedure blocked on the
//   network never stops a reposition from another thread.
// - A freed channel is torn down (onFree(), then the free syncs) by the last
//   thread to leave its gate, while it still holds the gate: a pull or seek
//   waiting for the gate gets in only afterwards and finds the channel freed.

#include "core/Mutex.h"
#include "platform/audio/HandleTable.h"
#include "platform/audio/bass.h"

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

class Effect;

// One sync on a channel (BASS_ChannelSetSync).
struct Sync : public HandleObject {
    Sync()
        : HandleObject(HandleKind::Sync)
    {
    }
    DWORD type = 0; // the base type, without BASS_SYNC_MIXTIME and BASS_SYNC_ONETIME
    bool oneTime = false;
    QWORD param = 0;
    SYNCPROC* proc = nullptr;
    void* user = nullptr;
    // Guarded by the owning channel's m_mutex.
    bool removed = false;
    int inFlight = 0;
    std::thread::id firingThread;
};

class Channel : public HandleObject {
public:
    struct Format {
        DWORD freq = 44100;
        DWORD chans = 2;
        DWORD flags = BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE;
        DWORD ctype = BASS_CTYPE_STREAM;
    };

    // Result of one pull.
    struct PullResult {
        uint32_t frames = 0; // frames written
        bool ended = false; // the channel has ended (now or before)
        bool failed = false; // the channel was freed; nothing was written
    };

    ~Channel() override;

    // Puts the channel into the handle table and returns its handle, or 0
    // (BASS_ERROR_NOCHAN) when the table is full.
    static HSTREAM Register(const std::shared_ptr<Channel>& channel);
    // The live channel of a handle, or null with BASS_ERROR_HANDLE set.
    static std::shared_ptr<Channel> Find(DWORD handle);

    // Format.
    DWORD freq() const { return m_format.freq; }
    DWORD chans() const { return m_format.chans; }
    DWORD flags() const { return m_format.flags; }
    DWORD ctype() const { return m_format.ctype; }
    bool isDecode() const { return (m_format.flags & BASS_STREAM_DECODE) != 0; }
    bool isFloat() const { return (m_format.flags & BASS_SAMPLE_FLOAT) != 0; }
    // Bytes of one frame in the channel's own sample format (positions,
    // lengths and BASS_ChannelGetData without BASS_DATA_FLOAT use it).
    DWORD bytesPerFrame() const { return m_format.chans * (isFloat() ? 4 : 2); }
    virtual void getInfo(BASS_CHANNELINFO& info) const;
    // BASS_ChannelGetTags; null with BASS_ERROR_NOTAVAIL when there is none.
    virtual const char* getTags(DWORD kind);

    // BASS_ChannelGetData (sets the error code).
    DWORD getData(void* buffer, DWORD length);
    // A mixer pulling a source: up to `frames` float frames (the source's
    // channel count) through the same path as getData. Any thread.
    PullResult pull(float* out, uint32_t frames);

    // Lengths and positions in bytes of the channel's own format; all ones
    // with the error code set on failure.
    virtual QWORD getLength(DWORD mode);
    virtual QWORD getPosition(DWORD mode);
    // BASS_ChannelSetPosition (sets the error code): BASS_POS_END sets the
    // end position, anything else repositions through seek().
    bool setPosition(QWORD pos, DWORD mode);
    // Incremented by every successful reposition; a stage over this channel
    // (a tempo stream) compares it to know when to flush.
    uint64_t positionSerial() const;
    bool hasEnded() const;

    // BASS_ChannelIsActive: base answer BASS_ACTIVE_STOPPED once ended, else
    // the override when one is set, else BASS_ACTIVE_PLAYING.
    virtual DWORD isActive();
    void setActiveOverride(int state); // -1 clears

    // Attributes (set the error code). getAttribute of a sliding attribute
    // gives the value at this moment.
    bool getAttribute(DWORD attrib, float& value);
    bool setAttribute(DWORD attrib, float value);
    bool slideAttribute(DWORD attrib, float value, DWORD ms);
    bool isSliding(DWORD attrib);
    // The value at the current thread's render moment (RenderClock::Now(),
    // the steady clock outside a render), for consumers (the mixer's volume);
    // `fallback` when the channel has no such attribute.
    float attributeNow(DWORD attrib, float fallback);

    // Device association (BASS_NODEVICE for decode channels unless set).
    virtual bool setDevice(DWORD device);
    DWORD device() const;

    // BASS_ChannelLock.
    virtual bool lock(bool on);

    // Effects (set the error code).
    HFX addEffect(DWORD type, int priority);
    bool removeEffect(HFX fx);

    // Syncs. addSync sets the error code; fireSyncs calls every matching sync
    // in the order they were set, with no lock held, and removes one-time
    // syncs before calling them. `type` is the base type.
    HSYNC addSync(DWORD type, QWORD param, SYNCPROC* proc, void* user);
    bool removeSync(HSYNC sync);
    void fireSyncs(DWORD type, DWORD data);

    // BASS_StreamFree: unregisters the handle at once, waits for a pull in
    // flight on another thread (or defers when called from inside one), then
    // runs onFree() and the free syncs. False (BASS_ERROR_HANDLE) when it was
    // already freed.
    bool free();
    bool isFreed() const;

    // Slide timer: ends the slides that are due at `now`; returns the next
    // time one is due (time_point::max() when none).
    std::chrono::steady_clock::time_point finishDueSlides(std::chrono::steady_clock::time_point now);

protected:
    explicit Channel(const Format& format);

    // The producer. Writes up to `frames` interleaved float frames to `out`
    // (never more), returns how many, and sets `ended` when the channel has no
    // more data until it is repositioned. Fewer frames without `ended` means
    // nothing more is available now. Pulling thread, gate held, no lock held.
    virtual uint32_t render(float* out, uint32_t frames, bool& ended) = 0;
    // Repositions to `frame` (frames of this channel). Returns false with the
    // error code set; may change `frame` to where it actually landed.
    // Called with the gate held unless seekNeedsGate() is false.
    virtual bool seek(QWORD& frame, DWORD mode);
    virtual bool seekNeedsGate() const { return true; }
    // After a seek succeeded and the position was reset (with the gate held
    // when seekNeedsGate()): a channel that buffers what it rendered drops it
    // here, so every frame it keeps from now on counts from the new position.
    virtual void onRepositioned() { }
    // Starts the count of rendered frames again from `frame`, as a reposition
    // does: a render that began before counts nothing. For a channel whose
    // buffer is emptied after the reset, so the frames rendered in between
    // are dropped too. Takes the channel's lock.
    void restartPositionCount(QWORD frame);
    // Takes `frames` off the count without a reposition (a render in flight
    // still counts): for frames an output dropped unheard, so that the
    // count keeps matching what is heard. Takes the channel's lock.
    void uncountFrames(QWORD frames);
    // BASS_ChannelGetData requests with the 0x80000000 bit. Returns the bytes
    // written or 0xFFFFFFFF with the error code set.
    virtual DWORD getSpecialData(void* buffer, DWORD length);
    // Attributes beyond VOL and FREQ: defineAttribute() in the constructor
    // adds a settable one; readAttribute() answers computed ones (bitrate);
    // onAttributeChanged() sees every set (not every slide step).
    void defineAttribute(DWORD attrib, float initial);
    virtual bool readAttribute(DWORD attrib, float& value);
    virtual void onAttributeChanged(DWORD attrib, float value);
    // Drops what the channel holds; runs once, after its last render, on the
    // thread that completed the free, with no lock held.
    virtual void onFree() { }

    // Frames rendered since the last reposition (the base position).
    QWORD renderedFrames() const;
    // The gate, for subclasses that must keep pulls out (an add-on stream
    // that starts locked). Re-entrant for the holding thread.
    void enterGate();
    void leaveGate();
    bool gateHeldByMe() const;

private:
    struct Slide {
        bool active = false;
        // Ended by the timer; its course still answers for render moments
        // before its end (RenderClock) until the attribute is set again.
        bool kept = false;
        bool log = false;
        float from = 0.0f;
        float to = 0.0f;
        std::chrono::steady_clock::time_point start;
        std::chrono::steady_clock::time_point end;
        // For a render that runs ahead of the clock (RenderClock): its course
        // as rendered starts with the first block that reads it.
        bool rendered = false;
        std::chrono::steady_clock::duration renderOffset {};
        std::chrono::steady_clock::time_point lastRendered;
    };
    struct Attribute {
        DWORD id = 0;
        float value = 0.0f;
        Slide slide;
    };

    PullResult pullInternal(float* out, uint32_t frames);
    Attribute* findAttributeLocked(DWORD attrib) REQUIRES(m_mutex);
    static float slideValue(const Slide& slide, std::chrono::steady_clock::time_point now);
    void teardown();

    const Format m_format;

    mutable Mutex m_mutex;
    ConditionVariable m_syncDone; // a sync in flight finished
    bool m_ended GUARDED_BY(m_mutex) = false;
    QWORD m_positionFrames GUARDED_BY(m_mutex) = 0;
    QWORD m_endFrame GUARDED_BY(m_mutex) = 0; // 0 = no end position
    uint64_t m_positionSerial GUARDED_BY(m_mutex) = 0;
    int m_activeOverride GUARDED_BY(m_mutex) = -1;
    DWORD m_device GUARDED_BY(m_mutex);
    std::vector<Attribute> m_attributes GUARDED_BY(m_mutex);
    std::vector<std::shared_ptr<Sync>> m_syncs GUARDED_BY(m_mutex);
    // Copied on write, so a pull runs the chain it took without the lock.
    std::shared_ptr<const std::vector<std::shared_ptr<Effect>>> m_effects GUARDED_BY(m_mutex);
    bool m_freed GUARDED_BY(m_mutex) = false;
    bool m_tornDown GUARDED_BY(m_mutex) = false;

    // The pull gate. It is this state (which thread is inside, how deep),
    // not a lock the analysis sees: m_gateMutex is held only to read or
    // change it, never while a thread is inside the gate.
    mutable Mutex m_gateMutex;
    ConditionVariable m_gateFree;
    std::thread::id m_gateOwner GUARDED_BY(m_gateMutex);
    int m_gateDepth GUARDED_BY(m_gateMutex) = 0;
    int m_userLocks GUARDED_BY(m_gateMutex) = 0; // BASS_ChannelLock depth

    std::vector<float> m_scratch; // used with the gate held
};
