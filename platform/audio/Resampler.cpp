/*
 * Wraps one soxr stream converter: configure() builds it, process() feeds and empties it, and
 * drain() takes out the tail once input has ended. Without a converter the calls do nothing and
 * report zero frames, so a failed configure() leaves silence rather than a crash. After drain(),
 * reset() readies the same converter for new input.
 */
#include "platform/audio/Resampler.h"

#include "core/Logger.h"

unsigned long Resampler::RecipeForQuality(int quality)
{
    switch (quality) {
    case 0:
        return SOXR_QQ;
    case 1:
        return SOXR_LQ;
    case 2:
        return SOXR_MQ;
    case 3:
        return SOXR_HQ;
    default:
        return quality < 0 ? SOXR_QQ : SOXR_VHQ;
    }
}

bool Resampler::configure(unsigned inRate, unsigned outRate, unsigned channels, int quality)
{
    // The old converter goes first, and the settings are stored even if creation fails; matches()
    // also checks the handle, so a failed setup never counts as a match.
    m_handle.reset();
    m_inRate = inRate;
    m_outRate = outRate;
    m_channels = channels;
    m_quality = quality;
    if (inRate == 0 || outRate == 0 || channels == 0)
        return false;

    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    soxr_quality_spec_t q = soxr_quality_spec(RecipeForQuality(quality), 0);
    soxr_error_t error = nullptr;
    soxr_t handle = soxr_create(inRate, outRate, channels, &error, &io, &q, nullptr);
    if (error || !handle) {
        Logger::output(LogLevel::Error, "", "BASS: Unable to create a resampler from %u to %u Hz (%s).",
            inRate, outRate, error ? error : "unknown error");
        if (handle)
            soxr_delete(handle);
        return false;
    }
    m_handle.reset(handle);
    return true;
}

size_t Resampler::process(const float* in, size_t inFrames, size_t* consumed, float* out, size_t outCapacity)
{
    size_t used = 0;
    size_t written = 0;
    // A null input would mean "end of input" to soxr; with no new frames we
    // still pass a pointer so that output the filter already holds comes out.
    static const float kNoInput[1] = {0.0f};
    // When this is skipped, *consumed is 0 as well, so a caller must not loop until its input is
    // used up.
    if (m_handle && outCapacity > 0)
        soxr_process(
            m_handle.get(), inFrames > 0 ? in : kNoInput, inFrames, &used, out, outCapacity, &written);
    if (consumed)
        *consumed = used;
    return written;
}

size_t Resampler::drain(float* out, size_t outCapacity)
{
    size_t written = 0;
    // The null input is what tells soxr that no more frames will come.
    if (m_handle && outCapacity > 0)
        soxr_process(m_handle.get(), nullptr, 0, nullptr, out, outCapacity, &written);
    return written;
}

void Resampler::reset()
{
    // soxr_clear drops the signal but keeps the rates and quality, so no new configure() is
    // needed.
    if (m_handle)
        soxr_clear(m_handle.get());
}
