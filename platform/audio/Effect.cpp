/*
 * Picks the effect class for a type and wraps the work of each effect in its lock. The public
 * methods take m_mutex and then call the subclass's ...Locked() hook, so audio, parameter changes
 * and resets never overlap within one effect.
 */
#include "platform/audio/Effect.h"

#include "platform/audio/CompressorEffect.h"
#include "platform/audio/ErrorCode.h"
#include "platform/audio/PeakEqEffect.h"
#include "platform/audio/VolumeEffect.h"

// Returns null for a type without a class here and sets no error code itself.
std::shared_ptr<Effect> Effect::Create(DWORD type, int priority, DWORD freq, DWORD chans)
{
    switch (type) {
    case BASS_FX_VOLUME:
        return std::make_shared<VolumeEffect>(priority, freq, chans);
    case BASS_FX_BFX_PEAKEQ:
        return std::make_shared<PeakEqEffect>(priority, freq, chans);
    case BASS_FX_BFX_COMPRESSOR2:
        return std::make_shared<CompressorEffect>(priority, freq, chans);
    default:
        return nullptr;
    }
}

Effect::Effect(DWORD type, int priority, DWORD freq, DWORD chans)
    : HandleObject(HandleKind::Effect)
    , m_freq(freq)
    , m_chans(chans)
    , m_type(type)
    , m_priority(priority)
{
}

void Effect::process(float* frames, uint32_t count)
{
    // Held for the whole block, so new parameters take effect between blocks, not inside one.
    LockGuard<Mutex> lock(m_mutex);
    processLocked(frames, count);
}

bool Effect::setParameters(const void* params)
{
    if (params == nullptr) {
        return ErrorCode::fail(BASS_ERROR_ILLPARAM, false);
    }
    LockGuard<Mutex> lock(m_mutex);
    // The hook gets an untyped pointer, so the caller must pass the structure that belongs to this
    // effect's type.
    if (!setParametersLocked(params)) {
        return ErrorCode::fail(BASS_ERROR_ILLPARAM, false);
    }
    return ErrorCode::ok(true);
}

bool Effect::getParameters(void* params)
{
    if (params == nullptr) {
        return ErrorCode::fail(BASS_ERROR_ILLPARAM, false);
    }
    LockGuard<Mutex> lock(m_mutex);
    if (!getParametersLocked(params)) {
        return ErrorCode::fail(BASS_ERROR_ILLPARAM, false);
    }
    return ErrorCode::ok(true);
}

void Effect::reset()
{
    LockGuard<Mutex> lock(m_mutex);
    resetLocked();
}
