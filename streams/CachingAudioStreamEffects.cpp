// The per-stream effects of a caching stream: the gain on the decoder
// channel, the dynamic-boost compressor, the limiter, silence compression and
// the tempo stage.

#include "core/Logger.h"
#include "core/Settings.h"
#include "media/MediaItem.h"
#include "platform/audio/BassLog.h"
#include "streams/CachingAudioStream.h"
#include "streams/SilenceCompressor.h"

#include <cmath>
#include <utility>
#include <vector>

namespace {

constexpr DWORD kCompressorType = BASS_FX_BFX_COMPRESSOR2;
constexpr int kCompressorPriority = 10;

} // namespace

float CachingAudioStream::configurePreamp()
{
    float gain = 0.0f;
    if (hasGain())
        gain = m_item->gain + m_settings->preampGain.load();
    // Never amplified; a NaN preamp leaves no usable gain either.
    if (!(gain < 0.0f))
        return 0.0f;
    m_preamp = BASS_ChannelSetFX(m_channel.load(), BASS_FX_VOLUME, 1);
    if (m_preamp == 0) {
        LogBassError("m_preamp = BASS_ChannelSetFX(m_channel, BASS_FX_VOLUME, 1)");
        return gain;
    }
    const BASS_FX_VOLUME_PARAM vol {float(std::pow(10.0, gain / 20.0)), 1.0f, 0.0f, 0};
    if (!BASS_FXSetParameters(m_preamp, &vol))
        LogBassError("BASS_FXSetParameters(m_preamp, &vol)");
    Logger::output(LogLevel::Debug, "", "BASS: Setting stream gain for %s to %.1f dB.", identifier(), gain);
    return gain;
}

void CachingAudioStream::createResampler()
{
    m_readMutex.assertHeld();
    const DWORD source = m_silenceCompressor ? m_silenceCompressor->stream() : m_channel.load();
    m_resampler = BassStreamGuard(BASS_FX_TempoCreate(source, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT));
    if (!m_resampler) {
        LogBassError("m_resampler = BASS_FX_TempoCreate(source, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT)");
        return;
    }
    if (!BASS_ChannelSetDevice(m_resampler.get(), BASS_NODEVICE))
        LogBassError("BASS_ChannelSetDevice(m_resampler, BASS_NODEVICE)");
    if (!BASS_ChannelSetAttribute(m_resampler.get(), BASS_ATTRIB_TEMPO_OPTION_USE_QUICKALGO, 1.0f))
        LogBassError("BASS_ChannelSetAttribute(m_resampler, BASS_ATTRIB_TEMPO_OPTION_USE_QUICKALGO, 1)");
    if (!BASS_ChannelSetAttribute(m_resampler.get(), BASS_ATTRIB_TEMPO_OPTION_PREVENT_CLICK, 1.0f))
        LogBassError("BASS_ChannelSetAttribute(m_resampler, BASS_ATTRIB_TEMPO_OPTION_PREVENT_CLICK, 1)");
}

void CachingAudioStream::pushDrainingLocked(RetiredStage stage)
{
    m_readMutex.assertHeld();
    m_draining.push_back(std::move(stage));
    // An item that nobody pulls (paused) while its rate changes again and
    // again keeps only a few (a stage never pulled holds nothing). The front
    // stays: a pull in flight may be reading it.
    while (m_draining.size() > kMaxDraining) {
        m_retired.push_back(std::move(m_draining[1]));
        m_draining.erase(m_draining.begin() + 1);
    }
}

std::vector<CachingAudioStream::RetiredStage> CachingAudioStream::takeFreeableLocked()
{
    m_readMutex.assertHeld();
    std::vector<RetiredStage> stages;
    if (m_pullsInFlight == 0)
        stages.swap(m_retired);
    return stages;
}

void CachingAudioStream::retireTempoLocked()
{
    m_readMutex.assertHeld();
    if (!m_resampler)
        return;
    BassStreamGuard tempo = std::move(m_resampler);
    // It reads nothing more from its source: what it holds plays out, then
    // the chain goes on from where the stage had read up to.
    if (!BASS_ChannelSetAttribute(tempo.get(), BASS_ATTRIB_TEMPO_DRAIN, 1.0f))
        LogBassError("BASS_ChannelSetAttribute(tempo, BASS_ATTRIB_TEMPO_DRAIN, 1)");
    pushDrainingLocked(RetiredStage {nullptr, std::move(tempo)});
}

std::shared_ptr<SilenceCompressor> CachingAudioStream::retireCompressorLocked()
{
    m_readMutex.assertHeld();
    if (!m_silenceCompressor)
        return nullptr;
    std::shared_ptr<SilenceCompressor> compressor = std::move(m_silenceCompressor);
    // A tempo stage over the compressor keeps stretching what the compressor
    // still holds; both leave the chain together.
    pushDrainingLocked(RetiredStage {compressor, std::move(m_resampler)});
    return compressor;
}

std::vector<CachingAudioStream::RetiredStage> CachingAudioStream::discardDrainingLocked()
{
    m_readMutex.assertHeld();
    for (RetiredStage& stage : m_draining)
        m_retired.push_back(std::move(stage));
    m_draining.clear();
    return takeFreeableLocked();
}

void CachingAudioStream::setRate(float rate)
{
    if (m_channel.load() == 0)
        return;
    std::vector<RetiredStage> toFree;
    {
        LockGuard<Mutex> guard(m_readMutex);
        setRateLocked(rate);
        toFree = takeFreeableLocked();
    }
    // Freeing waits for a pull of the stage in flight: not under m_readMutex.
    FreeStages(toFree);
}

void CachingAudioStream::setRateLocked(float rate)
{
    m_readMutex.assertHeld();
    if (m_resampler && rate == 1.0f) {
        retireTempoLocked();
    } else {
        if (!m_resampler && rate != 1.0f) {
            Logger::output(LogLevel::Debug, "", "BASS: Creating resampler for rate %.1f.", rate);
            createResampler();
        }
        if (m_resampler) {
            Logger::output(LogLevel::Debug, "", "BASS: Setting channel rate of %.1f.", rate);
            const float tempo = (rate - 1.0f) * 100.0f;
            if (!BASS_ChannelSetAttribute(m_resampler.get(), BASS_ATTRIB_TEMPO, tempo))
                LogBassError("BASS_ChannelSetAttribute(m_resampler, BASS_ATTRIB_TEMPO, tempo)");
        }
    }
    m_rate = rate;
}

void CachingAudioStream::setDynamicBoost(bool on)
{
    if (!m_item || !m_item->longFormAudio)
        return;
    LockGuard<Mutex> guard(m_effectsMutex);
    if (on && !m_compressor) {
        const DWORD channel = m_channel.load();
        BassFxGuard fx(channel, BASS_ChannelSetFX(channel, kCompressorType, kCompressorPriority));
        if (!fx) {
            Logger::output(
                LogLevel::Error, "", "BASS: Error enabling effects on channels: %d.", BASS_ErrorGetCode());
            return;
        }
        m_compressor = std::move(fx);
        m_dynamicBoost = true;
        const BASS_BFX_COMPRESSOR2 params {9.0f, -24.0f, 2.5f, 2.0f, 12.0f, BASS_BFX_CHANALL};
        if (!BASS_FXSetParameters(m_compressor.get(), &params))
            LogBassError("BASS_FXSetParameters(m_compressor, &params)");
        Logger::output(LogLevel::Debug, "", "BASS: Enabling compressor as part of dynamic boost.");
    } else if (!on && m_compressor) {
        if (!m_compressor.reset())
            LogBassError("BASS_ChannelRemoveFX(m_channel, m_compressor)");
        m_dynamicBoost = false;
    }
}

void CachingAudioStream::setLimiter(bool on)
{
    if (!m_item || m_item->longFormAudio)
        return;
    LockGuard<Mutex> guard(m_effectsMutex);
    if (on && !m_limiter) {
        const DWORD channel = m_channel.load();
        BassFxGuard fx(channel, BASS_ChannelSetFX(channel, kCompressorType, kCompressorPriority));
        if (!fx) {
            Logger::output(
                LogLevel::Error, "", "BASS: Error enabling effects on channels: %d.", BASS_ErrorGetCode());
            return;
        }
        m_limiter = std::move(fx);
        Logger::output(LogLevel::Debug, "", "BASS: Enabling limiter.");
        const BASS_BFX_COMPRESSOR2 params {0.0f, -1.0f, 10.0f, 5.0f, 100.0f, BASS_BFX_CHANALL};
        if (!BASS_FXSetParameters(m_limiter.get(), &params))
            LogBassError("BASS_FXSetParameters(m_limiter, &params)");
    } else if (!on && m_limiter) {
        if (!m_limiter.reset())
            LogBassError("BASS_ChannelRemoveFX(m_channel, m_limiter)");
    }
}

void CachingAudioStream::setSilenceCompression(bool on)
{
    if (!m_item || !m_item->longFormAudio || m_channel.load() == 0)
        return;
    std::shared_ptr<SilenceCompressor> retired;
    std::vector<RetiredStage> toFree;
    {
        LockGuard<Mutex> guard(m_readMutex);
        if (on == bool(m_silenceCompressor))
            return;
        retired = changeSilenceCompressionLocked(on);
        toFree = takeFreeableLocked();
    }
    // Told to stop reading its source only now: the compressor's lock is
    // held across a pull, which may wait for the network, and m_readMutex
    // never waits for one.
    if (retired)
        retired->drain();
    FreeStages(toFree);
}

std::shared_ptr<SilenceCompressor> CachingAudioStream::changeSilenceCompressionLocked(bool on)
{
    m_readMutex.assertHeld();
    // A tempo stage reads from the compressor or the decoder channel; it is
    // made again over the new chain so that the compressor is in it (or the
    // dropped compressor no longer feeds it).
    const bool hadTempo = bool(m_resampler);
    std::shared_ptr<SilenceCompressor> retired;
    if (on) {
        retireTempoLocked();
        m_silenceCompressor = std::make_shared<SilenceCompressor>(m_channel.load());
    } else {
        retired = retireCompressorLocked();
    }
    if (hadTempo) {
        createResampler();
        const float tempo = (m_rate.load() - 1.0f) * 100.0f;
        if (m_resampler && !BASS_ChannelSetAttribute(m_resampler.get(), BASS_ATTRIB_TEMPO, tempo))
            LogBassError("BASS_ChannelSetAttribute(m_resampler, BASS_ATTRIB_TEMPO, tempo)");
    }
    return retired;
}

double CachingAudioStream::rate()
{
    LockGuard<Mutex> guard(m_readMutex);
    if (m_silenceCompressor)
        return m_silenceCompressor->rate();
    return m_rate.load();
}

bool CachingAudioStream::silenceCompression()
{
    LockGuard<Mutex> guard(m_readMutex);
    return bool(m_silenceCompressor);
}
