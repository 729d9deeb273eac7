/*
 * Builds and drives the BASS mixer stream that sums the player's sources, either playing to a
 * device itself or decode-only, with its state taken from the device manager.
 * initializeAudioPipeline opens the output and creates the stream with its syncs, volume,
 * equalizer and preamp. resetDevice replaces that stream through suspendDevice, which lifts the
 * sources off, and resumeDevice, which rebuilds and puts them back. m_mutex covers builds and
 * source changes and is recursive because these steps nest; volume, flush and position calls use
 * the current handle without it. m_volume outlives a rebuild and is applied to the new stream.
 */
#include "player/Mixer.h"

#include "core/Logger.h"
#include "core/Settings.h"
#include "core/ThreadUtils.h"
#include "platform/audio/BassLog.h"
#include "player/AudioDeviceManager.h"
#include "player/AudioPlayer.h"
#include "player/SilentStream.h"
#include "streams/GaplessStream.h"

#include <fmt/printf.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <system_error>
#include <thread>

namespace {

bool MatchRate(const Settings& settings)
{
    return settings.sourceMatchingMode.load() != DeviceSourceMatching::Off;
}

// A volume the output can take: false (logged) for NaN, else held to
// 0..100 percent.
bool SaneVolume(float& percent)
{
    // NaN compares false with both bounds below and would pass as in range, so it is caught first.
    if (std::isnan(percent)) {
        Logger::output(LogLevel::Error, "", "BASS: Ignoring a volume that is not a number.");
        return false;
    }
    if (percent < 0.0f || percent > 100.0f) {
        const float held = std::clamp(percent, 0.0f, 100.0f);
        Logger::output(
            LogLevel::Warning, "", "BASS: Volume %.1f is out of range, using %.1f.", percent, held);
        percent = held;
    }
    return true;
}

} // namespace

// Only stores its collaborators. There is no stream to play or add to until
// initializeAudioPipeline has run.
Mixer::Mixer(std::shared_ptr<AudioDeviceManager> deviceManager, std::shared_ptr<Settings> settings,
    SYNCPROC* deviceFailureProc, void* user)
    : m_settings(std::move(settings))
    , m_deviceManager(std::move(deviceManager))
    , m_deviceFailureProc(deviceFailureProc)
    , m_deviceFailureUser(user)
{
}

Mixer::~Mixer()
{
    LockGuard<RecursiveMutex> guard(m_mutex);
    // The silent source leaves the mixer before the mixer goes.
    m_silentStream.reset();
    m_mixerStream.reset();
    // The effects went with the stream.
    m_equalizer.release();
    m_preamp.release();
}

// Read again for each source that is added, so a changed setting reaches later sources, while
// those already in the mixer keep their flags.
DWORD Mixer::mixdownFlag() const
{
    return m_settings->mixdownToStereo ? BASS_MIXER_DOWNMIX : 0;
}

void Mixer::initializeAudioPipeline(int sampleRate, int channels, bool soft, int& latency, bool decodeOnly)
{
    // The mixer itself becomes stereo here, whatever was asked: a request for 6 channels builds a
    // 2-channel mixer, and mixdownFlag makes the sources fold down into it.
    if (m_settings->mixdownToStereo)
        channels = 2;
    std::string audioDevice;
    m_settings->getAudioDevice(audioDevice);
    Logger::output(LogLevel::Debug, "",
        "Mixer: Initializing audio pipeline with sample rate: %d channels:%d soft: %d.", sampleRate, channels,
        int(soft));

    // A soft build leaves the device alone and makes only a new mixer stream. If the device
    // manager works with a decode-only mixer, the hardware's rate wins: a request for 44100 on
    // hardware running at 48000 gives a 48000 Hz mixer.
    int configuredSampleRate = sampleRate;
    if (soft) {
        if (m_deviceManager->isMixerDecodeOnly() && m_deviceManager->getHardwareSampleRate() > 0)
            configuredSampleRate = m_deviceManager->getHardwareSampleRate();
    } else {
        // Device 0 is the BASS no-sound device. It serves a decode-only mixer that the device
        // manager does not itself require; otherwise the device configured in the settings is
        // opened.
        const int device = decodeOnly && !m_deviceManager->isMixerDecodeOnly()
            ? 0
            : m_deviceManager->findDeviceByUuid(audioDevice);
        // The device manager logs its own failure; the mixer is built all the
        // same (a playing mixer then fails to be made, and says so).
        m_deviceManager->initializeDevice(unsigned(device), sampleRate, channels, latency,
            configuredSampleRate, AudioPlayer::GetPreferredAudioImplementation(), AudioPlayer::GetSessionId(),
            MatchRate(*m_settings), false);
    }

    BASS_SetConfig(BASS_CONFIG_MIXER_BUFFER, 200);

    // resetDevice already holds this lock when it gets here, and configureEqualizer and
    // configurePreamp take it once more below, so it has to stay recursive.
    LockGuard<RecursiveMutex> guard(m_mutex);
    // A decode-only mixer yields data only when asked for it. A playing one is made non-stop, as
    // it would otherwise stall whenever no source is active.
    const DWORD flags = BASS_SAMPLE_FLOAT | (decodeOnly ? BASS_STREAM_DECODE : BASS_MIXER_NONSTOP);
    Logger::output(LogLevel::Debug, "",
        "BASS: Creating a mixer with sample rate %d and %d channels (decode: %d).", configuredSampleRate,
        channels, int(decodeOnly));
    m_mixerStream
        = BassStreamGuard(BASS_Mixer_StreamCreate(DWORD(configuredSampleRate), DWORD(channels), flags));
    // m_mixerStream owns the stream; m_mixer is the plain handle that methods such as flush and
    // getPosition read without the lock.
    m_mixer = m_mixerStream.get();
    if (!m_mixer)
        LogBassError(
            "m_mixer = BASS_Mixer_StreamCreate((DWORD)configuredSampleRate, (DWORD)channels, flags)");

    // Syncs belong to the stream they are set on, so both are set again for each mixer that is
    // built.
    BASS_ChannelSetSync(m_mixer, BASS_SYNC_STALL, 0, OnMixerUnderflow, nullptr);
    BASS_ChannelSetSync(m_mixer, BASS_SYNC_DEV_FAIL, 0, m_deviceFailureProc, m_deviceFailureUser);

    // Changed only once the new stream has been made: until then resetDevice and suspendDevice
    // compare a request with the kind of the old mixer.
    m_decodeOnly = decodeOnly;
    // After a rebuild the existing silent stream comes back with the saved
    // sources. When the old mixer's sources could not be listed it was not
    // saved: it joins the new mixer here, paused, or the keep-alive would be
    // gone for good.
    if (!m_silentStream || !m_silentStream->handle()) {
        m_silentStream = std::make_shared<SilentStream>(m_mixer);
    } else if (m_mixer && BASS_Mixer_ChannelFlags(m_silentStream->handle(), 0, 0) == 0xFFFFFFFF) {
        Logger::output(LogLevel::Debug, "", "BASS: Adding silent stream back to the mixer.");
        if (!BASS_Mixer_StreamAddChannel(m_mixer, m_silentStream->handle(), BASS_MIXER_PAUSE))
            LogBassError("BASS_Mixer_StreamAddChannel(m_mixer, m_silentStream, BASS_MIXER_PAUSE)");
    }

    // Channel volume does not shape what a decoding mixer hands out, so there an effect does it.
    // Priority 5 puts it ahead of the preamp (2) and the equalizer (1). The 0 of a playing mixer
    // sends slideVolume to the channel attribute instead.
    m_volumeFx = decodeOnly ? BASS_ChannelSetFX(m_mixer, BASS_FX_VOLUME, 5) : 0;

    // The new stream and its effects start from neutral values, so the remembered volume and the
    // equalizer settings are applied afresh.
    setVolume(m_volume);
    configureEqualizer();
    configurePreamp();
}

// Runs on the audio layer's output thread, inside the mixer's pull.
void Mixer::OnMixerUnderflow(HSYNC, DWORD, DWORD data, void*)
{
    if (data == 0)
        Logger::output(LogLevel::Warning, "", "BASS: Mixer underflowed.");
    else
        Logger::output(LogLevel::Info, "", "BASS: Mixer underflow ended.");
}

// Sets the level that lasts. The value is remembered even when slideVolume returns early because
// the output is not started, so a later setVolume(volume()) can apply it.
void Mixer::setVolume(float percent)
{
    if (!SaneVolume(percent))
        return;
    slideVolume(percent, 0);
    m_volume = percent;
}

// Moves only the audible level and leaves m_volume alone. That is why a fade to silence loses
// nothing: the player gets the level back with setVolume(volume()).
void Mixer::slideVolume(float percent, int ms)
{
    if (BASS_IsStarted() == 0)
        return;
    if (!SaneVolume(percent))
        return;
    ms = std::max(ms, 0);
    const HFX volumeFx = m_volumeFx;
    if (volumeFx) {
        // The effect takes fractions and seconds where callers give percent and milliseconds: 50
        // over 300 ms becomes a target of 0.5 and a time of 0.3. Curve 1 is logarithmic, like the
        // BASS_SLIDE_LOG slide in the other branch.
        const BASS_FX_VOLUME_PARAM vol {percent / 100.0f, m_volume / 100.0f, float(ms) / 1000.0f, 1};
        if (!BASS_FXSetParameters(volumeFx, &vol))
            LogBassError("BASS_FXSetParameters(m_volumeFx, &vol)");
    } else if (!BASS_ChannelSlideAttribute(
                   m_mixer, BASS_ATTRIB_VOL | BASS_SLIDE_LOG, percent / 100.0f, DWORD(ms))) {
        LogBassError(
            "BASS_ChannelSlideAttribute(m_mixer, BASS_ATTRIB_VOL | BASS_SLIDE_LOG, volume/100.0, ms)");
    }
    Logger::output(LogLevel::Debug, "", "BASS: Sliding volume to %.1f over %d ms.", percent, ms);
}

void Mixer::configureEqualizer()
{
    LockGuard<RecursiveMutex> guard(m_mutex);
    // Nothing is lost without a mixer: initializeAudioPipeline calls this again after creating
    // one, and the settings are read then.
    if (!m_mixer)
        return;
    std::vector<int> frequencies;
    std::vector<float> gains;
    const bool active = m_settings->getEqualizerValues(frequencies, gains);
    // Switched off means the effect is removed, not flattened. The band record is emptied with it,
    // as it describes the bands of the effect that existed.
    if (!active) {
        if (m_equalizer && !m_equalizer.reset())
            LogBassError("BASS_ChannelRemoveFX(m_mixer, m_equalizer)");
        m_equalizerBands.clear();
        return;
    }
    // The effect stays on the stream from one change of settings to the next. A new one has no
    // bands yet, so the record starts empty too.
    if (!m_equalizer) {
        m_equalizer = BassFxGuard(m_mixer, BASS_ChannelSetFX(m_mixer, BASS_FX_BFX_PEAKEQ, 1));
        m_equalizerBands.clear();
    }
    if (!m_equalizer) {
        Logger::output(LogLevel::Error, "", "BASS: Unable to create equalizer: %d", BASS_ErrorGetCode());
        return;
    }
    // Frequencies and gains are parallel lists; if their lengths differ, the surplus of the longer
    // one is ignored.
    const size_t bands = std::min(frequencies.size(), gains.size());
    for (size_t i = 0; i < bands; ++i) {
        // With the bandwidth at 0, the Q of 1.41 sets the width of the band. The index i names the
        // band, so sending it again updates that band and adds no second one.
        const BASS_BFX_PEAKEQ param {int(i), 0.0f, 1.41f, float(frequencies[i]), gains[i], BASS_BFX_CHANALL};
        if (!BASS_FXSetParameters(m_equalizer.get(), &param))
            LogBassError("BASS_FXSetParameters(m_equalizer, &param)");
    }
    // Bands the host no longer lists stop shaping the sound: they go flat.
    for (size_t i = bands; i < m_equalizerBands.size(); ++i) {
        BASS_BFX_PEAKEQ param = m_equalizerBands[i];
        param.fGain = 0.0f;
        BASS_FXSetParameters(m_equalizer.get(), &param);
    }
    // The record never shrinks while the effect lives, because the effect still has those bands.
    // After 10 bands and then 6 it keeps 10 entries, and bands 6 to 9 are sent as flat on this and
    // each later call.
    m_equalizerBands.resize(std::max(m_equalizerBands.size(), bands));
    for (size_t i = 0; i < bands; ++i)
        m_equalizerBands[i]
            = BASS_BFX_PEAKEQ {int(i), 0.0f, 1.41f, float(frequencies[i]), gains[i], BASS_BFX_CHANALL};
}

void Mixer::configurePreamp()
{
    LockGuard<RecursiveMutex> guard(m_mutex);
    if (!m_mixer)
        return;
    // The preamp belongs to the equalizer: a gain of 0 dB or an inactive equalizer takes the
    // effect off.
    const float gain = m_settings->equalizerPreampGain;
    // A NaN gain counts as set; the effect then refuses it and stays neutral.
    if (gain != 0.0f && m_settings->isEqualizerActive()) {
        if (!m_preamp)
            m_preamp = BassFxGuard(m_mixer, BASS_ChannelSetFX(m_mixer, BASS_FX_VOLUME, 2));
        // Decibels become a linear factor: -6 dB gives about 0.5, and 20 dB gives 10. The time of
        // 0 applies it at once.
        const BASS_FX_VOLUME_PARAM vol {float(std::pow(10.0, double(gain) / 20.0)), 1.0f, 0.0f, 0};
        if (!BASS_FXSetParameters(m_preamp.get(), &vol))
            LogBassError("BASS_FXSetParameters(m_preamp, &vol)");
    } else if (m_preamp && !m_preamp.reset()) {
        LogBassError("BASS_ChannelRemoveFX(m_mixer, m_preamp)");
    }
}

DWORD Mixer::getState()
{
    // startAndStop plays the mixer for a moment only; anyone asking meanwhile still sees it
    // paused.
    if (m_starting)
        return BASS_ACTIVE_PAUSED;
    // A decode-only mixer is never played itself, so the hardware that takes its audio decides
    // between playing and paused.
    if (m_decodeOnly)
        return m_deviceManager->isHardwareStarted() ? BASS_ACTIVE_PLAYING : BASS_ACTIVE_PAUSED;
    return BASS_ChannelIsActive(m_mixer);
}

bool Mixer::start()
{
    // There is no playback of its own to start; the device manager starts the hardware.
    if (m_decodeOnly)
        return true;
    if (BASS_ChannelPlay(m_mixer, TRUE) == 1)
        return true;
    const int code = BASS_ErrorGetCode();
    Logger::output(LogLevel::Error, "", "BASS: Failed to start mixer, error %d.", code);
    // BASS_ERROR_START means the output as a whole is not running. It is the one failure worth a
    // second try, after BASS_Start; other errors are returned to the caller, and leaveIdle then
    // makes its own further attempt.
    if (code != BASS_ERROR_START)
        return false;
    if (!BASS_Start())
        LogBassError("BASS_Start()");
    if (!BASS_ChannelPlay(m_mixer, TRUE))
        LogBassError("BASS_ChannelPlay(m_mixer, TRUE)");
    return BASS_ErrorGetCode() == 0;
}

bool Mixer::startIfPaused()
{
    // False means either that the mixer was not paused or that it failed to start.
    // AudioPlayer::play relies on this to fade in only when the call really set the mixer going.
    return getState() == BASS_ACTIVE_PAUSED ? start() : false;
}

void Mixer::startAndStop()
{
    // Raised before the play call and lowered after the pause, so that getState does not report
    // the short run between them as playing.
    m_starting = true;
    if (!m_decodeOnly) {
        if (!BASS_ChannelPlay(m_mixer, TRUE))
            LogBassError("BASS_ChannelPlay(m_mixer, TRUE)");
        if (!BASS_ChannelPause(m_mixer))
            LogBassError("BASS_ChannelPause(m_mixer)");
    }
    m_starting = false;
}

void Mixer::flush()
{
    // Going to position 0 drops what the output has buffered and restarts the mixer's count. The
    // sources do not move, so after a seek the player resets their mixer offsets as well.
    if (!BASS_ChannelSetPosition(m_mixer, 0, BASS_POS_BYTE))
        LogBassError("BASS_ChannelSetPosition(m_mixer, 0, BASS_POS_BYTE)");
}

void Mixer::flushAndPause()
{
    flush();
    if (!m_decodeOnly && !BASS_ChannelPause(m_mixer))
        LogBassError("BASS_ChannelPause(m_mixer)");
}

QWORD Mixer::getPosition()
{
    return BASS_ChannelGetPosition(m_mixer, BASS_POS_BYTE);
}

QWORD Mixer::getDecodePosition()
{
    // Counts what has been mixed, while getPosition counts what has been heard.
    // AudioPlayer::heardPosition takes the difference as the audio still buffered. Both give
    // QWORD(-1) on failure, which callers must check before subtracting.
    return BASS_ChannelGetPosition(m_mixer, BASS_POS_BYTE | BASS_POS_DECODE);
}

double Mixer::getHeldSeconds()
{
    // One copy of the handle serves both calls, so that the bytes are converted in the format of
    // the mixer they were read from, even if a rebuild swaps m_mixer in between.
    const HSTREAM mixer = m_mixer;
    const QWORD held = BASS_ChannelGetPosition(mixer, BASS_POS_BYTE | BASS_POS_HELD);
    if (held == QWORD(-1))
        return 0.0;
    const double seconds = BASS_ChannelBytes2Seconds(mixer, held);
    // The conversion reports an error as a negative number; callers get 0, the same as for a
    // failed query.
    return seconds > 0.0 ? seconds : 0.0;
}

void Mixer::playSilence(bool play)
{
    HSTREAM silent = 0;
    {
        // Only to read the pointer a build may replace; the flag change itself
        // needs no lock.
        LockGuard<RecursiveMutex> guard(m_mutex);
        if (m_silentStream)
            silent = m_silentStream->handle();
    }
    if (BASS_Mixer_ChannelFlags(silent, play ? 0 : BASS_MIXER_PAUSE, BASS_MIXER_PAUSE) == 0xFFFFFFFF)
        LogBassError(
            "BASS_Mixer_ChannelFlags(m_silentStream, play ? 0 : BASS_MIXER_PAUSE, BASS_MIXER_PAUSE)");
}

void Mixer::addStream(DWORD channel, bool paused)
{
    LockGuard<RecursiveMutex> guard(m_mutex);
    const DWORD flags = mixdownFlag();
    // BASS_MIXER_NORAMPIN keeps the source's first samples at full level, where the mixer would
    // otherwise ramp them in.
    if (!BASS_Mixer_StreamAddChannel(
            m_mixer, channel, flags | (paused ? BASS_MIXER_PAUSE : DWORD(0)) | BASS_MIXER_NORAMPIN)) {
        LogBassError(
            "BASS_Mixer_StreamAddChannel(m_mixer, stream, flags | (paused ? BASS_MIXER_PAUSE : (DWORD)0) | "
            "BASS_MIXER_NORAMPIN)");
    }
}

void Mixer::startChannelAfter(DWORD next, DWORD current)
{
    // A current of 0 is the cancelling form, whose refusal goes unlogged.
    LockGuard<RecursiveMutex> guard(m_mutex);
    // Cancelling for a channel that has left the mixer is no failure.
    if (!BASS_Mixer_ChannelStartAfter(next, current) && current != 0)
        LogBassError("BASS_Mixer_ChannelStartAfter(next->channel(), current->channel())");
}

void Mixer::playChannel(DWORD channel, const std::string& identifier, bool paused, double delay)
{
    LockGuard<RecursiveMutex> guard(m_mutex);
    QWORD delayInBytes = 0;
    // A zero, negative or NaN delay fails this test and means an immediate start.
    if (delay > 0) {
        // The delay is counted in the mixer's own bytes: at 48000 Hz in stereo float, 8 bytes a
        // frame, 0.5 seconds make 192000 bytes.
        delayInBytes = BASS_ChannelSeconds2Bytes(m_mixer, delay);
        // A delay the mixer cannot express would keep the channel silent for
        // good: it starts at once instead.
        if (delayInBytes == ~QWORD(0)) {
            LogBassError("BASS_ChannelSeconds2Bytes(m_mixer, delay)");
            delayInBytes = 0;
        }
    }
    Logger::output(LogLevel::Debug, "", "BASS: Processing stream %s (pause: %d, delay: %.1f sec).",
        identifier, int(paused), delay);
    // Taking the channel out first lets one that is already in the mixer start over with the new
    // pause flag and delay. The result is ignored, since a channel that was in no mixer is just as
    // good.
    BASS_Mixer_ChannelRemove(channel);
    const DWORD flags = paused ? BASS_MIXER_PAUSE : 0;
    const DWORD extraFlags = mixdownFlag();
    // The final 0 sets no limit on the length, so the source plays to its own end.
    if (!BASS_Mixer_StreamAddChannelEx(m_mixer, channel, flags | extraFlags, delayInBytes, 0))
        LogBassError(
            "BASS_Mixer_StreamAddChannelEx(m_mixer, stream->channel(), flags | extraFlags, delayInBytes, 0)");
}

void Mixer::setChannelSync(DWORD channel, DWORD type, QWORD param, SYNCPROC* procedure, void* user)
{
    LockGuard<RecursiveMutex> guard(m_mutex);
    // Set through the mixer, the sync is timed with what is heard; set on the source itself it
    // could fire as soon as the data is decoded. The channel has to be in a mixer already.
    if (!BASS_Mixer_ChannelSetSync(channel, type, param, procedure, user))
        LogBassError("BASS_Mixer_ChannelSetSync(stream, type, param, syncProc, user)");
}

// Fades one channel, or the whole output, and reports the end through onFadeCompleted. With no
// length, or when a step fails, the callback runs inside this call on the caller's thread, so
// callers must be ready for it before this returns. Only the timer thread holds keepAlive; when a
// sync reports the end, the caller has to keep the callback's data alive.
void Mixer::fadeOutChannel(DWORD channel, std::shared_ptr<const void> keepAlive, int ms, bool channelOnly,
    SYNCPROC* onFadeCompleted, void* onFadeCompletedData)
{
    ms = std::max(ms, 0);
    if (!channelOnly && m_volumeFx) {
        // A decoding mixer has no output whose slide could end: the volume
        // effect fades and a timer reports the end.
        slideVolume(0.0f, ms);
        try {
            // The thread is detached and captures no mixer, so the mixer may be destroyed during
            // the sleep. keepAlive lasts until the callback has returned.
            std::thread([keepAlive, channel, ms, onFadeCompleted, onFadeCompletedData] {
                ThreadUtils::SetCurrentThreadName("Mixer Fade");
                std::this_thread::sleep_for(std::chrono::milliseconds(ms));
                if (onFadeCompleted)
                    onFadeCompleted(0, channel, 0, onFadeCompletedData);
            }).detach();
        } catch (const std::system_error& error) {
            Logger::output(LogLevel::Error, "", "BASS: Could not start the fade thread (%s).", error.what());
            if (onFadeCompleted)
                onFadeCompleted(0, channel, 0, onFadeCompletedData);
        }
        return;
    }
    const DWORD faded = channelOnly ? channel : DWORD(m_mixer);
    if (!BASS_ChannelSlideAttribute(faded, BASS_ATTRIB_VOL | BASS_SLIDE_LOG, 0.0f, DWORD(ms))) {
        LogBassError("BASS_ChannelSlideAttribute(channel, BASS_ATTRIB_VOL | BASS_SLIDE_LOG, 0, duration)");
        // No slide runs, so no sync would ever fire: the fade ends now, and
        // whoever waits for it (a dying stream) is not left waiting for good.
        if (onFadeCompleted)
            onFadeCompleted(0, faded, 0, onFadeCompletedData);
        return;
    }
    if (ms == 0) {
        // A slide of no length is over before a sync could be set on it.
        if (onFadeCompleted)
            onFadeCompleted(0, faded, 0, onFadeCompletedData);
        return;
    }
    if (!BASS_ChannelSetSync(
            faded, BASS_SYNC_SLIDE | BASS_SYNC_ONETIME, 0, onFadeCompleted, onFadeCompletedData)) {
        LogBassError("BASS_ChannelSetSync(channel, BASS_SYNC_SLIDE | BASS_SYNC_ONETIME, 0, onFadeCompleted, "
                     "onFadeCompletedData)");
        // The slide is already running, but nothing would announce its end, so the end is reported
        // early rather than not at all.
        if (onFadeCompleted)
            onFadeCompleted(0, faded, 0, onFadeCompletedData);
    }
}

// Fills the buffer only while the mixer plays and otherwise leaves it untouched. The 512-point FFT
// writes 256 floats, so the buffer needs room for them. The returned rate gives the bins their
// meaning: at 44100 Hz each spans about 86 Hz.
int Mixer::getFrequencyData(float* buffer)
{
    const HSTREAM mixer = m_mixer;
    float rate = 0.0f;
    if (!BASS_ChannelGetAttribute(mixer, BASS_ATTRIB_FREQ, &rate))
        rate = 0.0f;
    if (BASS_ChannelIsActive(mixer) == BASS_ACTIVE_PLAYING) {
        // Reading from a decoding mixer would consume audio meant for the output, so the spectrum
        // comes from the device manager.
        if (m_decodeOnly) {
            m_deviceManager->getHardwareFftData(mixer, buffer);
        } else if (BASS_ChannelGetData(mixer, buffer, BASS_DATA_FFT512 | BASS_DATA_FFT_REMOVEDC)
            == 0xFFFFFFFF) {
            LogBassError("BASS_ChannelGetData(m_mixer, buffer, BASS_DATA_FFT512 | BASS_DATA_FFT_REMOVEDC)");
        }
    }
    // Checked before the cast, because converting NaN or a value beyond the range of int is
    // undefined.
    if (!std::isfinite(rate) || rate < 0.0f || rate > 1e7f)
        return 0;
    return int(rate);
}

// Moves the mixer to another format, kind or device while keeping its sources. soft rebuilds only
// the mixer stream, and force rebuilds even if nothing differs. The lock is held from start to
// end, so addStream and playChannel cannot slip a source in between the two halves.
void Mixer::resetDevice(int sampleRate, int channels, bool soft, bool decodeOnly, bool force)
{
    LockGuard<RecursiveMutex> guard(m_mutex);
    if (!force) {
        if ((BASS_GetDevice() != 0 || decodeOnly) && BASS_IsStarted() == 0 && !BASS_Start()) {
            Logger::output(
                LogLevel::Warning, "", "BASS: Couldn't start, so we're not doing a soft configure.");
            soft = false;
            force = true;
        }
        // The no-sound device is also where real output goes without a
        // sound server, so the mixer's own kind tells decode-only apart.
        // Real output needs a real device: the rebuild cannot be soft.
        if (m_decodeOnly && !decodeOnly) {
            Logger::output(LogLevel::Debug, "", "BASS: Moving from decode only to real playback.");
            force = true;
            soft = false;
        }
    }
    const bool suspended = suspendDevice(sampleRate, channels, soft, decodeOnly, force);
    // Nothing changed, unless the device was re-initialised in place (saved
    // sources) or there is no live mixer stream to keep (a failed build): then
    // the stream is built again.
    BASS_CHANNELINFO info {};
    // A device re-initialised in place while no source was plugged in leaves an empty list, but
    // its mixer stream is already freed. The info query then fails and the rebuild still goes
    // ahead.
    if (!suspended && m_savedChannels.empty() && BASS_ChannelGetInfo(m_mixer, &info))
        return;
    resumeDevice(sampleRate, channels, soft, decodeOnly, force);
}

// Returns true once the mixer is gone and, unless soft, the device with it. False means either
// that nothing had to change or that the device was re-initialised in place; resetDevice tells
// these apart.
bool Mixer::suspendDevice(int sampleRate, int channels, bool soft, bool decodeOnly, bool force)
{
    LockGuard<RecursiveMutex> guard(m_mutex);
    BASS_CHANNELINFO info {};
    // A dead mixer reads as 0 Hz and 0 channels, so a request for 44100/2 counts as a change of
    // format and leads to a rebuild.
    if (!BASS_ChannelGetInfo(m_mixer, &info))
        info = BASS_CHANNELINFO {};
    const int mixerRate = int(info.freq);
    const int mixerChannels = int(info.chans);
    Logger::output(LogLevel::Debug, "",
        "BASS: Suspending device (sample rate: %d, num channels: %d, soft: %d, decode only: %d, force: %d)",
        sampleRate, channels, int(soft), int(decodeOnly), int(force));

    const bool formatDiffers = sampleRate != mixerRate || channels != mixerChannels;
    if (!force && !formatDiffers && decodeOnly == m_decodeOnly.load())
        return false;
    if (formatDiffers && sampleRate != 0 && channels != 0) {
        Logger::output(LogLevel::Debug, "", "BASS: Changing mixer from %d/%d to %d/%d.", mixerRate,
            mixerChannels, sampleRate, channels);
    }

    const DWORD count = BASS_Mixer_StreamGetChannels(m_mixer, nullptr, 0);
    Logger::output(LogLevel::Debug, "", "BASS: Suspending %d currently active channels.", int(count));
    if (count != 0xFFFFFFFF) {
        m_savedChannels.assign(count, 0);
        m_savedChannelFlags.clear();
        const DWORD listed = BASS_Mixer_StreamGetChannels(m_mixer, m_savedChannels.data(), count);
        // A source may have left between the two calls; the list is cut so that no unfilled 0 is
        // kept as a handle.
        if (listed != 0xFFFFFFFF && listed < count)
            m_savedChannels.resize(listed);
        for (const DWORD handle : m_savedChannels) {
            // The flags belong to the source's place in the mixer and must be read before it is
            // removed. They carry the pause flag, so a paused source comes back paused.
            m_savedChannelFlags[handle] = BASS_Mixer_ChannelFlags(handle, 0, 0);
            BASS_Mixer_ChannelRemove(handle);
        }
    } else {
        Logger::output(LogLevel::Error, "", "BASS: Error fetching mixer channels - %d", BASS_ErrorGetCode());
    }

    m_deviceManager->pauseHardware();
    m_mixerStream.reset();
    // The effects went with the stream.
    m_equalizer.release();
    m_preamp.release();
    m_equalizerBands.clear();
    // This effect went with the stream too. At 0, nothing addresses the old handle until the next
    // build sets a new one.
    m_volumeFx = 0;

    if (soft)
        return true;

    m_deviceManager->freeHardware();
    std::string audioDevice;
    m_settings->getAudioDevice(audioDevice);
    // 0 is the no-sound device; -1 stands for the default output.
    const int wanted = decodeOnly ? 0 : m_deviceManager->findDeviceByUuid(audioDevice);
    // BASS_GetDevice reports failure as -1. With BASS_ERROR_INIT no device is open, so -1 stays
    // and the re-initialisation below is skipped.
    int device = int(BASS_GetDevice());
    if (device == -1 && BASS_ErrorGetCode() != BASS_ERROR_INIT)
        device = wanted;

    // Re-initialising in place keeps the device that is open; when the output
    // belongs on another one (the host chose a device, or -1 for the default,
    // which is device 1), it is torn down and opened there instead.
    const bool onWantedDevice = device == wanted || (wanted == -1 && device == 1);
    if (device != -1 && device != 0 && sampleRate >= 1 && onWantedDevice) {
        Logger::output(LogLevel::Debug, "",
            "BASS: Attempting reinitialization on device %d with sample rate %d.", device, sampleRate);
        // If either call fails, control falls through to the full teardown, just as when the
        // output moves to another device.
        if (m_deviceManager->reinitializeDevice(unsigned(device), sampleRate, channels,
                AudioPlayer::GetPreferredAudioImplementation(), MatchRate(*m_settings))
            && BASS_Start()) {
            Logger::output(LogLevel::Debug, "", "BASS: Successfully reinitialized device.");
            return false;
        }
    } else if (device != -1 && device != 0 && !onWantedDevice) {
        Logger::output(
            LogLevel::Debug, "", "BASS: Output moves from device %d to device %d.", device, wanted);
    }

    Logger::output(LogLevel::Debug, "", "BASS: Tearing down audio stack.");
    if (!BASS_Stop())
        LogBassError("BASS_Stop()");
    if (!BASS_Free())
        LogBassError("BASS_Free()");
    return true;
}

// Second half of a reset. The pipeline is built first, as the saved sources need the new m_mixer
// to join, and the hardware starts last, when they are back in place.
void Mixer::resumeDevice(int sampleRate, int channels, bool soft, bool decodeOnly, bool force)
{
    LockGuard<RecursiveMutex> guard(m_mutex);
    Logger::output(LogLevel::Debug, "",
        "BASS: Resuming device (sample rate: %d, num channels: %d, soft: %d, decode only: %d, force: %d)",
        sampleRate, channels, int(soft), int(decodeOnly), int(force));
    if (sampleRate >= 1 && channels >= 1) {
        // The player keeps the latency of its first set-up.
        int latency = 0;
        initializeAudioPipeline(sampleRate, channels, soft, latency, decodeOnly);
    }
    if (!m_savedChannels.empty()) {
        std::string text;
        for (const DWORD handle : m_savedChannels) {
            const DWORD flags = m_savedChannelFlags[handle];
            // A source that is refused stays out of the mixer; the only trace is its "ok: 0" in
            // the line logged below.
            const BOOL ok = BASS_Mixer_StreamAddChannel(m_mixer, handle, flags);
            const DWORD dev = BASS_ChannelGetDevice(handle);
            text += fmt::sprintf("0x%08lx (flags: %08lx, dev: %d, ok: %d) ", (unsigned long)handle,
                (unsigned long)flags, int(dev), ok);
        }
        Logger::output(LogLevel::Debug, "",
            "BASS: Adding back %d streams after recreating mixer (mixer dev: %d) — %s",
            int(m_savedChannels.size()), int(BASS_ChannelGetDevice(m_mixer)), text);
    }
    // resetDevice takes a filled list as a sign that a rebuild is due, so it must be empty again
    // before the next reset.
    m_savedChannels.clear();
    m_savedChannelFlags.clear();
    m_deviceManager->startHardware();
}

std::shared_ptr<GaplessStream> Mixer::createGaplessStream(
    const std::shared_ptr<CachingAudioStream>& stream, CachingAudioStreamHandler* handler, bool paused)
{
    // shared_from_this needs a mixer that is owned by a shared_ptr; on any other it throws.
    return GaplessStream::Create(shared_from_this(), stream, handler, paused);
}
