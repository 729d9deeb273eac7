// The player's transport (resume, pause, stop, seeks), the idle switch that
// keeps the output awake only while something may sound, and audio
// interruptions with their resume retries.

#include "core/Logger.h"
#include "core/Settings.h"
#include "core/ThreadPool.h"
#include "core/TimerQueue.h"
#include "media/MediaItem.h"
#include "media/PlayQueue.h"
#include "platform/audio/BassLog.h"
#include "player/AudioDeviceManager.h"
#include "player/AudioPlayer.h"
#include "player/AudioSession.h"
#include "player/Mixer.h"
#include "streams/CachingAudioStream.h"
#include "visuals/VisualizerHost.h"

#include <algorithm>
#include <chrono>

namespace {

// Retries of a resume after an interruption, by attempt.
constexpr int64_t kResumeRetryBackoff[5] = {50, 150, 400, 900, 1500};
constexpr std::chrono::milliseconds kIdleDelay {3000};

int ElapsedMs(std::chrono::steady_clock::time_point since)
{
    return int(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since)
                   .count());
}

} // namespace

bool AudioPlayer::play()
{
    const auto started = std::chrono::steady_clock::now();
    Logger::output(LogLevel::Info, "", "BASS: Resume.");
    bool fadingIn = false;
    std::shared_ptr<CachingAudioStream> current = currentStream();
    if (!current) {
        Logger::output(LogLevel::Warning, "", "BASS: Can't resume, no current stream.");
    } else {
        // Held for the whole resume: the end of a pause fade that it cuts
        // short waits, then finds the stream playing and leaves it so.
        LockGuard<RecursiveMutex> transport(transportMutex);
        paused = false;
        interrupted = false;
        resumeAfterInterruption = false;
        current->setPlaybackIntent(true);
        playSilence(false);
        Logger::output(LogLevel::Debug, "", "BASS: Ensuring we're not idle.");
        if (!setIdle(false, true, false, true))
            return false;
        std::shared_ptr<AudioRenderer> activeRenderer = getRenderer();
        activeRenderer->resume();
        // A pause whose fade has ended left the output's buffer holding
        // silence mixed since (the stream's decoder went back to what the
        // listener heard): the resume starts from a clean buffer, so that the
        // item comes back at once. The output stays paused until the channel
        // plays again, so that nothing is mixed in between.
        const bool staleOutput = current->isPausing() && current->channel() != 0
            && (BASS_Mixer_ChannelFlags(current->channel(), 0, 0) & BASS_MIXER_PAUSE) != 0;
        if (staleOutput)
            mixer->flushAndPause();
        if (activeRenderer->useSoftFades() && (current->isPausing() || mixer->startIfPaused())) {
            Logger::output(LogLevel::Debug, "", "BASS: Fading in stream.");
            resumeWithFade();
            fadingIn = true;
        }
        if (current->channel() != 0) {
            Logger::output(LogLevel::Debug, "", "BASS: Taking mixer pause flag off channel.");
            if (BASS_Mixer_ChannelFlags(current->channel(), 0, BASS_MIXER_PAUSE) == 0xFFFFFFFF)
                LogBassError("BASS_Mixer_ChannelFlags(stream->channel(), 0, BASS_MIXER_PAUSE)");
        }
        // The other side of a crossfade that the pause stopped goes on with it.
        std::shared_ptr<CachingAudioStream> partner = std::move(pausedPartner);
        pausedPartnerChannel = 0;
        if (partner && partner != current && partner->channel() != 0 && !partner->isDying()) {
            LockGuard<RecursiveMutex> guard(streamsMutex);
            if (std::find(streams.begin(), streams.end(), partner) != streams.end())
                BASS_Mixer_ChannelFlags(partner->channel(), 0, BASS_MIXER_PAUSE);
        }
        if (staleOutput)
            mixer->start();
        current->setPausing(false);
        // A crossfade that waited paused is timed again from here.
        scheduleNextStream(current);
        notifyStateObserver(false);
    }
    // Undoes the output fade of an earlier pause and ends a slide in progress.
    if (!fadingIn)
        mixer->setVolume(mixer->volume());
    Logger::output(LogLevel::Debug, "", "BASS: Resumed in %d ms.", ElapsedMs(started));
    return true;
}

void AudioPlayer::resumeWithFade()
{
    Logger::output(LogLevel::Info, "", "BASS: Resuming with fade.");
    setIdle(false, false, false, true);
    mixer->slideVolume(0.0f, 0);
    mixer->slideVolume(mixer->volume(), 300);
}

void AudioPlayer::pause(bool immediate)
{
    Logger::output(LogLevel::Info, "", "BASS: Pause (immediate: %d).", immediate);
    std::shared_ptr<CachingAudioStream> current = currentStream();
    if (!current)
        return;
    LockGuard<RecursiveMutex> transport(transportMutex);
    paused = true;
    resumeAfterInterruption = false;
    current->setPlaybackIntent(false);
    std::shared_ptr<AudioRenderer> activeRenderer = getRenderer();
    if (current->channel() == 0) {
        // Not open yet: it will open paused, and until then it counts as
        // pausing, so the state reads "paused" (nothing sounds to fade).
        current->setPausing(true);
        setIdle(true, true, false, !immediate);
    } else if (activeRenderer->useSoftFades()) {
        if (current->state() == BASS_ACTIVE_PAUSED || immediate) {
            holdPausedStreamLocked(current, false);
            current->setPausing(true);
            setIdle(true, true, false, false);
        } else {
            // Both sides of a running crossfade are paused when the fade ends.
            pauseWithFade(current, false);
        }
    } else {
        if (BASS_Mixer_ChannelFlags(current->channel(), BASS_MIXER_PAUSE, BASS_MIXER_PAUSE) == 0xFFFFFFFF)
            LogBassError("BASS_Mixer_ChannelFlags(stream->channel(), BASS_MIXER_PAUSE, BASS_MIXER_PAUSE)");
        activeRenderer->pause();
    }
    notifyStateObserver(false);
}

bool AudioPlayer::playPause()
{
    if (!currentStream())
        return false;
    const bool wasPaused = paused;
    if (wasPaused)
        play();
    else
        pause(false);
    return wasPaused;
}

void AudioPlayer::stop()
{
    const auto started = std::chrono::steady_clock::now();
    Logger::output(LogLevel::Info, "", "BASS: Stop.");
    playQueue->clear();

    if (std::shared_ptr<CachingAudioStream> next = nextStream())
        removeStream(next->identifier(), next, false, false, nullptr);

    std::shared_ptr<CachingAudioStream> fading;
    if (!paused) {
        fading = currentStream();
        if (fading)
            removeStream(fading->identifier(), fading, false, true, nullptr);
    }
    std::shared_ptr<AudioRenderer> activeRenderer = getRenderer();
    if (activeRenderer->isVirtual()) {
        activeRenderer->stop(false, false);
        mixer->flushAndPause();
    }
    if (fading && fading->isLooping())
        fading->setLooping(false);

    std::deque<std::shared_ptr<CachingAudioStream>> moved;
    {
        LockGuard<RecursiveMutex> guard(streamsMutex);
        moved.swap(streams);
    }
    for (const auto& stream : moved) {
        if (stream == fading)
            Logger::output(LogLevel::Debug, "", "BASS: Ignoring current stream %s", stream->identifier());
        else
            getRidOfStream(stream);
    }

    {
        LockGuard<RecursiveMutex> transport(transportMutex);
        paused = false;
        interrupted = false;
        resumeAfterInterruption = false;
        pausedPartner.reset();
        pausedPartnerChannel = 0;
    }
    playSilence(false);
    notifyStateObserver(false);
    VisualizerHost::Get().reset();

    bool idleNow;
    {
        LockGuard<Mutex> guard(dyingMutex);
        idleNow = !fading && dyingStreams.empty();
    }
    // A fading stream lets the output idle once its fade has ended.
    if (idleNow)
        setIdle(true, true, false, true);
    Logger::output(LogLevel::Debug, "", "BASS: Stopped in %d ms.", ElapsedMs(started));
}

void AudioPlayer::seekTime(int ms)
{
    ms = std::max(ms, 0);
    ThreadPool::Get().pool().push_task([this, ms] { actuallySeekTime(ms, true); });
}

void AudioPlayer::seekRelative(int deltaMs)
{
    std::shared_ptr<CachingAudioStream> current = currentStream();
    if (!current)
        return;
    const double target = current->position() * 1000.0 + double(deltaMs);
    seekTime(int(std::clamp(target, 0.0, 2147483647.0)));
}

// A worker-pool job (a seek, a device failure's recovery), or the route
// change's rebuild under routeMutex.
void AudioPlayer::actuallySeekTime(int ms, bool stopRenderer)
{
    ms = std::max(ms, 0);
    std::shared_ptr<CachingAudioStream> current = currentStream();
    if (!current)
        return;
    std::shared_ptr<AudioRenderer> activeRenderer = getRenderer();
    if (stopRenderer)
        activeRenderer->stop(true, false);
    const double seconds = ms / 1000.0;
    // Nothing is mixed from the seek until the flush: what the output pulled
    // in between (from the new position) would be dropped with the old audio,
    // and the seek would be heard that much late. The output plays on from
    // what it holds meanwhile.
    const HSTREAM mixerStream = mixer->getStream();
    const bool held = BASS_ChannelLock(mixerStream, TRUE) != FALSE;
    const bool sought = current->seekTime(seconds);
    if (sought) {
        mixer->flush();
        current->resetMixerOffsets(seconds, true);
    }
    if (held)
        BASS_ChannelLock(mixerStream, FALSE);
    if (sought) {
        resetOtherMixerOffsets(current);
        // A crossfade is timed again from the new position, from its start.
        scheduleNextStream(current, true);
        notifyStateObserver(false);
    }
    if (stopRenderer)
        activeRenderer->resume();
}

double AudioPlayer::heardPosition(const std::shared_ptr<CachingAudioStream>& stream)
{
    // The three positions are read with no pull of the mixer between them:
    // one would move the decoder and the mixer's count on together.
    double position = stream->position();
    QWORD rendered = QWORD(-1);
    QWORD heard = QWORD(-1);
    for (int attempt = 0; attempt < 8; ++attempt) {
        rendered = mixer->getDecodePosition();
        heard = mixer->getPosition();
        position = stream->position();
        if (mixer->getDecodePosition() == rendered)
            break;
    }
    if (position < 0.0 || rendered == QWORD(-1) || heard == QWORD(-1) || heard >= rendered)
        return position;
    const double held = BASS_ChannelBytes2Seconds(mixer->getStream(), rendered - heard);
    const double rate = stream->rate();
    if (!(held > 0.0) || !(rate > 0.0))
        return position;
    return std::max(0.0, position - held * rate);
}

void AudioPlayer::rewindPausedStream(const std::shared_ptr<CachingAudioStream>& stream, double seconds)
{
    // The output stops at once (an immediate pause is heard as one), before
    // the seek, which may take a while.
    mixer->flush();
    if (!stream->seekTime(seconds))
        seconds = stream->position();
    stream->resetMixerOffsets(seconds, true);
    notifyStateObserver(false);
}

void AudioPlayer::playSilence(bool on)
{
    if (on)
        initialize(false);
    bool changed = false;
    {
        LockGuard<Mutex> guard(silenceMutex);
        if (playingSilence != on) {
            playingSilence = on;
            Logger::output(LogLevel::Debug, "", "BASS: %s silence.", on ? "Playing" : "Stopping");
            mixer->playSilence(on);
            setIdle(!on && paused, true, false, true);
            changed = true;
        }
    }
    if (changed) {
        if (std::shared_ptr<CachingAudioStream> current = currentStream())
            scheduleNextStream(current);
    }
}

bool AudioPlayer::setIdle(
    bool wantIdle, bool wakeRestoresVolume, bool evenWhilePlayingSilence, bool idleAfterDelay)
{
    UniqueLock<Mutex> lock(idleMutex);
    if (wantIdle == idle)
        return true;
    if (wantIdle && playingSilence && !evenWhilePlayingSilence)
        return true;
    idle = wantIdle;
    if (wantIdle) {
        if (!enteringIdle) {
            enteringIdle = true;
            ThreadPool::Get().pool().push_task([this, idleAfterDelay] { enterIdle(idleAfterDelay); });
        }
        return true;
    }
    if (!leaveIdle(wakeRestoresVolume))
        return false;
    lock.unlock();
    if (std::shared_ptr<CachingAudioStream> current = currentStream())
        scheduleNextStream(current);
    return true;
}

// A worker-pool job. The delay waits on the player's timers, not on the worker.
void AudioPlayer::enterIdle(bool afterDelay)
{
    {
        LockGuard<Mutex> guard(idleMutex);
        enteringIdle = true;
    }
    if (afterDelay)
        timers->schedule(kIdleDelay, [this] { finishEnteringIdle(true); });
    else
        finishEnteringIdle(false);
}

// A worker-pool job: from enterIdle, or from the player's timers after the
// idle delay.
void AudioPlayer::finishEnteringIdle(bool afterDelay)
{
    LockGuard<Mutex> guard(idleMutex);
    // A wake meanwhile keeps the output as it is.
    if (idle) {
        mixer->flushAndPause();
        getRenderer()->pause();
        if (settings->exclusiveMode)
            deviceManager->stopHardware();
        else
            deviceManager->pauseHardware();
        Logger::output(LogLevel::Info, "", "BASS: Pausing audio output (after delay: %d)", afterDelay);
        idleSince = std::chrono::steady_clock::now();
        quiescent = true;
        if (inBackground)
            suspend();
    }
    enteringIdle = false;
}

// Runs on the thread that wakes the output: a host thread or a worker-pool job.
bool AudioPlayer::leaveIdle(bool restoreVolume)
{
    idleMutex.assertHeld();
    if (!SetAudioSessionActive(true)) {
        Logger::output(LogLevel::Warning, "", "BASS: Can't activate audio session.");
        idle = true;
        return false;
    }
    if (outputFailed.exchange(false))
        resetDevice(false, true);
    else if (deviceManager->isVirtual())
        resetDevice(false, false);
    else if (settings->exclusiveMode && quiescent)
        resetDevice(false, true);
    // A pipeline built just now needs no reset, nor one the first enqueue
    // built just before this wake: it has never played. (Resetting it would
    // also try to start the mixer on the output its set-up left paused.)
    else if (!initialize(false) && !freshOutput.exchange(false) && quiescent)
        resetDevice(settings->sourceMatchingMode.load() == DeviceSourceMatching::Off, false);
    freshOutput = false;

    Logger::output(LogLevel::Info, "", "BASS: Resuming audio output (started: %d)", int(BASS_IsStarted()));
    deviceManager->startHardware();
    bool recovered = false;
    for (int attempt = 0; attempt < 2; ++attempt) {
        const DWORD started = BASS_IsStarted();
        if (started == 3 || (started == 0 && !BASS_Start())) {
            Logger::output(LogLevel::Error, "", "BASS: Error resuming, restarting entire system.");
            resetDevice(false, true);
            if (started == 3)
                recovered = true;
        }
        if (mixer->start()) {
            if (!paused)
                getRenderer()->resume();
            if (BASS_IsStarted() != 0)
                break;
        }
    }
    if (restoreVolume)
        mixer->setVolume(mixer->volume());
    SetAudioSessionActive(true);
    if (recovered && BASS_IsStarted() != 0) {
        Logger::output(
            LogLevel::Info, "", "BASS: Recovered from interrupted session; re-asserting Now Playing.");
        interrupted = false;
        notifyStateObserver(true);
    }
    quiescent = false;
    suspended = false;
    return true;
}

bool AudioPlayer::leaveIdleSlightly(bool force)
{
    if (!force) {
        LockGuard<RecursiveMutex> guard(streamsMutex);
        for (const auto& stream : streams)
            if (stream->isOpening())
                return true;
    }
    const bool active = SetAudioSessionActive(true);
    if (!active)
        return false;
    if (deviceManager->isVirtual()) {
        resetDevice(false, false);
    } else if (!initialize(false) && quiescent) {
        resetDevice(settings->sourceMatchingMode.load() == DeviceSourceMatching::Off, false);
    } else {
        Logger::output(LogLevel::Debug, "", "BASS: No need to reset device (quiescent: %d, suspended: %d).",
            quiescent.load(), suspended.load());
    }
    if (!BASS_Start())
        LogBassError("BASS_Start()");
    mixer->startAndStop();
    if (!BASS_Pause())
        LogBassError("BASS_Pause()");
    return active;
}

void AudioPlayer::suspend()
{
    Logger::output(LogLevel::Info, "", "BASS: Suspending player.");
    if (!BASS_Pause())
        LogBassError("BASS_Pause()");
    SetAudioSessionActive(false);
}

void AudioPlayer::onApplicationSuspended()
{
    Logger::output(LogLevel::Debug, "", "BASS: Application going into background.");
    inBackground = true;
    bool isIdle;
    {
        LockGuard<Mutex> guard(idleMutex);
        isIdle = idle;
    }
    if (isIdle && !getRenderer()->isVirtual())
        suspend();
}

void AudioPlayer::onApplicationResumed()
{
    Logger::output(LogLevel::Debug, "", "BASS: Application returning to foreground.");
    inBackground = false;
}

void AudioPlayer::onInterruption(bool started, bool shouldResume, bool duckOnly)
{
    bool isIdle;
    {
        LockGuard<Mutex> guard(idleMutex);
        isIdle = idle;
    }
    Logger::output(LogLevel::Debug, "", "BASS: Audio interruption %s%s (%s).", started ? "started" : "ended",
        !started && shouldResume ? ", should resume" : "", isIdle ? "idle" : "playing");
    if (duckOnly) {
        const float volume = mixer->volume();
        mixer->slideVolume(started ? std::min(50.0f, volume) : volume, 200);
        return;
    }

    LockGuard<RecursiveMutex> transport(transportMutex);
    bool wasPlaying;
    {
        LockGuard<Mutex> guard(idleMutex);
        wasPlaying = !idle && !paused;
    }
    if (started == interrupted)
        return;
    interrupted = started;
    if (playingSilence) {
        setIdle(started, true, true, true);
        return;
    }
    if (started) {
        pause(false);
        resumeAfterInterruption = wasPlaying;
    } else if (shouldResume && resumeAfterInterruption) {
        if (!play())
            retryResumeAfterInterruption(0);
    }
}

void AudioPlayer::retryResumeAfterInterruption(unsigned attempt)
{
    if (attempt >= 5) {
        Logger::output(
            LogLevel::Warning, "", "BASS: Gave up reactivating the audio session after an interruption.");
        return;
    }
    // The back-off waits on the player's timers; the retry itself runs on the pool.
    timers->schedule(std::chrono::milliseconds(kResumeRetryBackoff[attempt]), [this, attempt] {
        LockGuard<RecursiveMutex> transport(transportMutex);
        bool stillIdle;
        {
            LockGuard<Mutex> guard(idleMutex);
            stillIdle = idle;
        }
        if (interrupted || paused || !stillIdle)
            return;
        Logger::output(
            LogLevel::Info, "", "BASS: Retrying post-interruption resume (attempt %d).", int(attempt) + 2);
        if (!play())
            retryResumeAfterInterruption(attempt + 1);
    });
}
