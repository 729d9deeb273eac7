// The channel, effect, sync and set-up functions of bass.h. Each one sets
// the calling thread's error code; nothing here throws.

#include "core/ThreadUtils.h"
#include "platform/audio/AudioConfig.h"
#include "platform/audio/Channel.h"
#include "platform/audio/Effect.h"
#include "platform/audio/ErrorCode.h"
#include "platform/audio/FormatLimits.h"
#include "platform/audio/UserStream.h"
#include "platform/audio/bass.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace {

// The failure result of the functions returning a QWORD, where 0 is a valid length or position.
constexpr QWORD kFailed = std::numeric_limits<QWORD>::max();

// Runs `body` and turns an escaping exception (out of memory, mostly) into
// the given failure result; the layer never throws to its caller.
template <typename T, typename F> T Guarded(T failure, F&& body)
{
    // `failure` has the type of the function's result, so each caller passes its own failure
    // value: 0 for handles, FALSE for BOOL, all bits set for lengths and data.
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return ErrorCode::fail(BASS_ERROR_MEM, failure);
    } catch (...) {
        // Some C++ runtimes end a thread by unwinding its stack as an exception. Swallowing that
        // one would break the thread's exit, so it is passed on, unlike all others.
        if (ThreadUtils::CaughtThreadUnwinding()) {
            throw;
        }
        return ErrorCode::fail(BASS_ERROR_UNKNOWN, failure);
    }
}

} // namespace

// ---------------------------------------------------------------------------
// Set-up
// ---------------------------------------------------------------------------

BOOL BASS_SetConfig(DWORD option, DWORD value)
{
    if (!AudioConfig::set(option, value)) {
        return ErrorCode::fail(BASS_ERROR_ILLTYPE, FALSE);
    }
    return ErrorCode::ok(TRUE);
}

DWORD BASS_GetConfig(DWORD option)
{
    DWORD value;
    if (!AudioConfig::get(option, value)) {
        // 0 is a valid setting, so failure is all bits set. A setting can hold that number too;
        // the error code tells the two apart.
        return ErrorCode::fail(BASS_ERROR_ILLTYPE, 0xFFFFFFFFu);
    }
    return ErrorCode::ok(value);
}

DWORD BASS_GetVersion()
{
    return ErrorCode::ok(0x01000000u);
}

DWORD BASS_FX_GetVersion()
{
    return ErrorCode::ok(0x01000000u);
}

int BASS_ErrorGetCode()
{
    // Reading the code is the one call that leaves it as it is.
    return ErrorCode::get();
}

// ---------------------------------------------------------------------------
// Streams
// ---------------------------------------------------------------------------

HSTREAM BASS_StreamCreate(DWORD freq, DWORD chans, DWORD flags, STREAMPROC* proc, void* user)
{
    return Guarded<HSTREAM>(0, [&]() -> HSTREAM {
        if (proc == nullptr) {
            return ErrorCode::fail(BASS_ERROR_ILLPARAM, 0u);
        }
        // Only decoding streams are made: the caller pulls the audio with BASS_ChannelGetData, and
        // a request for a stream that plays by itself is refused.
        if (!(flags & BASS_STREAM_DECODE)) {
            return ErrorCode::fail(BASS_ERROR_DECODE, 0u);
        }
        if (freq == 0 || freq > FormatLimits::kStreamMaxRate || chans == 0
            || chans > FormatLimits::kStreamMaxChannels) {
            return ErrorCode::fail(BASS_ERROR_FORMAT, 0u);
        }
        Channel::Format format;
        format.freq = freq;
        format.chans = chans;
        // Other flags are dropped without an error.
        format.flags = flags & (BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE);
        format.ctype = BASS_CTYPE_STREAM;
        const HSTREAM handle = Channel::Register(std::make_shared<UserStream>(format, proc, user));
        // A zero handle is passed on without setting a code here, so the one left by Register is
        // not overwritten.
        return handle ? ErrorCode::ok(handle) : 0u;
    });
}

BOOL BASS_StreamFree(HSTREAM handle)
{
    return Guarded<BOOL>(FALSE, [&]() -> BOOL {
        // The shared pointer keeps the channel alive until free() has returned, even though the
        // handle goes away during the call. As in the functions below, a null result from Find
        // gets no code here.
        auto channel = Channel::Find(handle);
        if (!channel) {
            return FALSE;
        }
        return channel->free() ? TRUE : FALSE;
    });
}

// ---------------------------------------------------------------------------
// Channels
// ---------------------------------------------------------------------------

BOOL BASS_ChannelGetInfo(DWORD handle, BASS_CHANNELINFO* info)
{
    // The handle is checked before the pointer, so a call with both wrong reports the handle.
    auto channel = Channel::Find(handle);
    if (!channel) {
        return FALSE;
    }
    if (info == nullptr) {
        return ErrorCode::fail(BASS_ERROR_ILLPARAM, FALSE);
    }
    channel->getInfo(*info);
    return ErrorCode::ok(TRUE);
}

const char* BASS_ChannelGetTags(DWORD handle, DWORD tags)
{
    auto channel = Channel::Find(handle);
    if (!channel) {
        return nullptr;
    }
    const char* result = channel->getTags(tags);
    // Only a found tag resets the code; on null it stays as the lookup left it.
    if (result) {
        ErrorCode::set(0);
    }
    return result;
}

DWORD BASS_ChannelGetData(DWORD handle, void* buffer, DWORD length)
{
    // 0 can be a valid byte count, so failure is reported as all bits set.
    return Guarded<DWORD>(0xFFFFFFFFu, [&]() -> DWORD {
        auto channel = Channel::Find(handle);
        if (!channel) {
            return 0xFFFFFFFFu;
        }
        return channel->getData(buffer, length);
    });
}

QWORD BASS_ChannelGetLength(DWORD handle, DWORD mode)
{
    return Guarded<QWORD>(kFailed, [&]() -> QWORD {
        auto channel = Channel::Find(handle);
        return channel ? channel->getLength(mode) : kFailed;
    });
}

QWORD BASS_ChannelGetPosition(DWORD handle, DWORD mode)
{
    return Guarded<QWORD>(kFailed, [&]() -> QWORD {
        auto channel = Channel::Find(handle);
        return channel ? channel->getPosition(mode) : kFailed;
    });
}

BOOL BASS_ChannelSetPosition(DWORD handle, QWORD pos, DWORD mode)
{
    return Guarded<BOOL>(FALSE, [&]() -> BOOL {
        auto channel = Channel::Find(handle);
        return channel && channel->setPosition(pos, mode) ? TRUE : FALSE;
    });
}

double BASS_ChannelBytes2Seconds(DWORD handle, QWORD pos)
{
    auto channel = Channel::Find(handle);
    if (!channel) {
        // Negative, because 0.0 is the valid answer for the start of the channel.
        return -1.0;
    }
    // Integer division drops a partial frame: with 4 bytes per frame, position 10 counts as 2
    // frames, which at 44100 Hz is about 0.000045 s.
    const QWORD frames = pos / channel->bytesPerFrame();
    return ErrorCode::ok(static_cast<double>(frames) / channel->freq());
}

QWORD BASS_ChannelSeconds2Bytes(DWORD handle, double pos)
{
    auto channel = Channel::Find(handle);
    if (!channel) {
        return kFailed;
    }
    // Written as a negated comparison so that NaN, for which every comparison is false, is refused
    // along with negative times. Infinity passes that test and is caught by isfinite; converting
    // it to an integer would be undefined.
    if (!(pos >= 0.0) || !std::isfinite(pos)) {
        return ErrorCode::fail(BASS_ERROR_ILLPARAM, kFailed);
    }
    // Whole frames, rounded down (with a little slack, so 1.0 s is exactly
    // `freq` frames even when the double is a hair below).
    const QWORD frames = static_cast<QWORD>(std::floor(pos * channel->freq() + 1e-6));
    // Multiplying whole frames keeps the result on a frame boundary: 0.5 s at 44100 Hz with 4
    // bytes per frame is 22050 frames, or 88200 bytes.
    return ErrorCode::ok(frames * channel->bytesPerFrame());
}

DWORD BASS_ChannelIsActive(DWORD handle)
{
    auto channel = Channel::Find(handle);
    if (!channel) {
        // The same answer as for a channel that has stopped, so the result alone does not show
        // whether the handle still exists.
        return BASS_ACTIVE_STOPPED;
    }
    return ErrorCode::ok(channel->isActive());
}

BOOL BASS_ChannelGetAttribute(DWORD handle, DWORD attrib, float* value)
{
    auto channel = Channel::Find(handle);
    if (!channel) {
        return FALSE;
    }
    if (value == nullptr) {
        return ErrorCode::fail(BASS_ERROR_ILLPARAM, FALSE);
    }
    return channel->getAttribute(attrib, *value) ? TRUE : FALSE;
}

BOOL BASS_ChannelSetAttribute(DWORD handle, DWORD attrib, float value)
{
    return Guarded<BOOL>(FALSE, [&]() -> BOOL {
        // A missing channel and a refused value both give FALSE; the code for a refusal is left to
        // the channel.
        auto channel = Channel::Find(handle);
        return channel && channel->setAttribute(attrib, value) ? TRUE : FALSE;
    });
}

BOOL BASS_ChannelSlideAttribute(DWORD handle, DWORD attrib, float value, DWORD time)
{
    return Guarded<BOOL>(FALSE, [&]() -> BOOL {
        auto channel = Channel::Find(handle);
        return channel && channel->slideAttribute(attrib, value, time) ? TRUE : FALSE;
    });
}

BOOL BASS_ChannelIsSliding(DWORD handle, DWORD attrib)
{
    auto channel = Channel::Find(handle);
    if (!channel) {
        // An unknown handle reads as not sliding.
        return FALSE;
    }
    return ErrorCode::ok(channel->isSliding(attrib) ? TRUE : FALSE);
}

BOOL BASS_ChannelSetDevice(DWORD handle, DWORD device)
{
    auto channel = Channel::Find(handle);
    return channel && channel->setDevice(device) ? TRUE : FALSE;
}

DWORD BASS_ChannelGetDevice(DWORD handle)
{
    auto channel = Channel::Find(handle);
    if (!channel) {
        return 0xFFFFFFFFu;
    }
    return ErrorCode::ok(channel->device());
}

BOOL BASS_ChannelLock(DWORD handle, BOOL lock)
{
    // The channels this thread holds locked. A free from another thread takes
    // the handle away at once and then waits for the lock to be released, so
    // the unlock must still find the channel by its handle.
    thread_local std::vector<std::pair<DWORD, std::shared_ptr<Channel>>> held;
    if (lock) {
        auto channel = Channel::Find(handle);
        if (!channel || !channel->lock(true))
            return FALSE;
        // Recorded only once the lock is really held. Locking the same channel again adds another
        // entry, so each unlock uses up one of them.
        held.emplace_back(handle, std::move(channel));
        return TRUE;
    }
    // Searched from the back, so the newest lock of this handle is undone first.
    const auto it
        = std::find_if(held.rbegin(), held.rend(), [&](const auto& entry) { return entry.first == handle; });
    // This thread took no lock through this function, but it may still hold one:
    // AddonStream::lockForCreation locks the channel directly, and the add-on releases that lock
    // by calling here with FALSE.
    if (it == held.rend()) {
        auto channel = Channel::Find(handle);
        return channel && channel->lock(false) ? TRUE : FALSE;
    }
    // Moved out before the entry is erased, because this may be the last reference: it has to keep
    // the channel alive until lock(false) has returned.
    std::shared_ptr<Channel> channel = std::move(it->second);
    // Turns the reverse iterator into a forward one for the same element. base() points one past
    // it, so the step comes first: for a match at index 1, it.base() is index 2 and
    // next(it).base() is index 1.
    held.erase(std::next(it).base());
    return channel->lock(false) ? TRUE : FALSE;
}

// ---------------------------------------------------------------------------
// Effects
// ---------------------------------------------------------------------------

HFX BASS_ChannelSetFX(DWORD handle, DWORD type, int priority)
{
    return Guarded<HFX>(0, [&]() -> HFX {
        auto channel = Channel::Find(handle);
        // Returns the new effect's handle, or 0 if it could not be added. The parameter functions
        // below take that handle alone, without the channel.
        return channel ? channel->addEffect(type, priority) : 0u;
    });
}

BOOL BASS_ChannelRemoveFX(DWORD handle, HFX fx)
{
    auto channel = Channel::Find(handle);
    return channel && channel->removeEffect(fx) ? TRUE : FALSE;
}

BOOL BASS_FXSetParameters(HFX handle, const void* params)
{
    // Effects share one handle table with other objects such as add-ons. Asking for the Effect
    // kind makes a handle of another kind fail here instead of being used as an effect.
    auto effect = HandleTable::Get().get<Effect>(handle, HandleKind::Effect);
    if (!effect) {
        return ErrorCode::fail(BASS_ERROR_HANDLE, FALSE);
    }
    return effect->setParameters(params) ? TRUE : FALSE;
}

BOOL BASS_FXGetParameters(HFX handle, void* params)
{
    auto effect = HandleTable::Get().get<Effect>(handle, HandleKind::Effect);
    if (!effect) {
        return ErrorCode::fail(BASS_ERROR_HANDLE, FALSE);
    }
    return effect->getParameters(params) ? TRUE : FALSE;
}

BOOL BASS_FXReset(HFX handle)
{
    auto effect = HandleTable::Get().get<Effect>(handle, HandleKind::Effect);
    if (!effect) {
        return ErrorCode::fail(BASS_ERROR_HANDLE, FALSE);
    }
    // reset() reports no result, so the call succeeds for any live effect.
    effect->reset();
    return ErrorCode::ok(TRUE);
}

// ---------------------------------------------------------------------------
// Syncs
// ---------------------------------------------------------------------------

HSYNC BASS_ChannelSetSync(DWORD handle, DWORD type, QWORD param, SYNCPROC* proc, void* user)
{
    return Guarded<HSYNC>(0, [&]() -> HSYNC {
        auto channel = Channel::Find(handle);
        // Null procedures and unknown sync types are not checked here; they go to addSync as
        // given.
        return channel ? channel->addSync(type, param, proc, user) : 0u;
    });
}

BOOL BASS_ChannelRemoveSync(DWORD handle, HSYNC sync)
{
    // Unlike an effect's parameters, a sync is reached through its channel, so the caller must
    // keep both handles.
    auto channel = Channel::Find(handle);
    return channel && channel->removeSync(sync) ? TRUE : FALSE;
}
