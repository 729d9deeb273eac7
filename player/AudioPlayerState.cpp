// The player's state snapshot and its reports to the host from the "Player
// State Thread", and the spectrum frames of the "Player FFT Thread".

#include "core/Logger.h"
#include "core/ThreadUtils.h"
#include "media/MediaItem.h"
#include "media/PlayQueue.h"
#include "player/AudioDeviceManager.h"
#include "player/AudioPlayer.h"
#include "player/AudioRenderer.h"
#include "player/Mixer.h"
#include "player/PlayerState.h"
#include "streams/CachingAudioStream.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>

namespace {

constexpr size_t kFrequencyBins = 256;
constexpr std::chrono::milliseconds kStatePassInterval {200};

// The rate as the host gave it: the stream keeps it as a float, and widened
// as it is 0.8 reads 0.800000011920929. The shortest decimal that gives the
// same float is what the host set.
double HostRate(double rate)
{
    const float kept = float(rate);
    char text[32];
    const auto written = std::to_chars(text, text + sizeof(text), kept);
    if (written.ec != std::errc() || !std::isfinite(kept))
        return rate;
    double decimal = rate;
    std::from_chars(text, written.ptr, decimal);
    return decimal;
}

// The item time the listener is at: the stream's own position runs ahead of
// it by what the output still holds of the mix (at the stream's rate). A
// renderer that plays ahead of the mixer keeps its own position.
double HeardTime(AudioRenderer& renderer, Mixer& mixer, const std::shared_ptr<CachingAudioStream>& stream)
{
    const double position = renderer.position(stream);
    if (position <= 0.0 || renderer.isVirtual())
        return position;
    double rate = stream->rate();
    if (!std::isfinite(rate) || rate <= 0.0)
        rate = 1.0;
    return std::max(0.0, position - mixer.getHeldSeconds() * rate);
}

} // namespace

// Runs on the Player State Thread for its passes, and on host threads.
void AudioPlayer::state(std::string& identifier, std::string& state, double& time, double& duration,
    double& volume, double& buffered, double& rate, bool& dynamicBoost, bool& silenceCompression,
    bool& transcoding, std::string& container, std::string& codec, int& bitrate, bool& looping)
{
    volume = double(this->volume());
    std::shared_ptr<CachingAudioStream> current = currentStream();
    if (!current) {
        state = "stopped";
        time = -1.0;
        duration = 0.0;
        buffered = 0.0;
        rate = 0.0;
        dynamicBoost = false;
        silenceCompression = false;
        transcoding = false;
        container.clear();
        codec.clear();
        bitrate = 0;
        // Nothing queued: the output may go idle after its delay.
        setIdle(true, true, false, true);
        return;
    }
    identifier = current->identifier();
    state = playState(current);
    time = HeardTime(*getRenderer(), *mixer, current);
    duration = current->duration();
    rate = HostRate(current->rate());
    dynamicBoost = current->dynamicBoost();
    silenceCompression = current->silenceCompression();
    buffered = current->buffered();
    transcoding = current->transcoding();
    container = current->container();
    codec = current->codec();
    bitrate = current->bitrate();
    looping = current->isLooping();

    // Each current item opens its successor once, when its own file is complete.
    std::shared_ptr<CachingAudioStream> next = nextStream();
    if (next && !current->hasBufferedNext() && current->isCachingCompleted()) {
        Logger::output(LogLevel::Info, "",
            "BASS: Pre-caching next stream %s (buffer is %.1f%%, caching complete: %d)", next->identifier(),
            buffered, current->isCachingCompleted());
        current->setBufferedNext();
        asyncOpenStream(next, true);
    }
}

std::string AudioPlayer::state()
{
    std::shared_ptr<CachingAudioStream> current = currentStream();
    return current ? playState(current) : std::string("stopped");
}

std::string AudioPlayer::playState(const std::shared_ptr<CachingAudioStream>& stream)
{
    if (stream->isErrored())
        return "error";
    if (stream->isPausing() || interrupted)
        return "paused";
    if (stream->isBuffering())
        return "buffering";
    std::shared_ptr<AudioRenderer> activeRenderer = getRenderer();
    if (activeRenderer->isVirtual())
        return activeRenderer->state();
    // The no-sound device plays in real time here (it is where the engine
    // plays without a sound server), so the mixer's own activity tells; 4 is
    // the state of an output paused by its device.
    const DWORD mixerState = mixer->getState();
    if (!playingSilence && mixerState != BASS_ACTIVE_STOPPED && mixerState != BASS_ACTIVE_PAUSED
        && mixerState != 4)
        return "playing";
    return "paused";
}

void AudioPlayer::notifyStateObserver(bool force)
{
    {
        LockGuard<Mutex> guard(stateMutex);
        forceStateNotify = force;
    }
    stateCondition.notify_one();
}

void AudioPlayer::notifyStateObserver(const PlayerState& report)
{
    // The host is told that its state callback runs on this thread alone.
    ThreadUtils::AssertCurrentThreadIs("Player State Thread");
    StateChangeCallback callback;
    void* context;
    {
        LockGuard<Mutex> guard(stateCallbackPairMutex);
        callback = stateChangeCallback;
        context = stateChangeContext;
    }
    if (callback) {
        LockGuard<Mutex> guard(stateCallbackMutex);
        if (stateChangesEnabled)
            callback(context, report.identifier, report.state, report.time, report.duration, report.volume,
                report.buffered, report.rate, report.dynamicBoost, report.silenceCompression,
                report.transcoding, report.container, report.codec, report.bitrate, report.looping);
    }
    // The closing report of an old item names it with the new current item.
    if (std::shared_ptr<CachingAudioStream> current = currentStream()) {
        const std::shared_ptr<MediaItem>& item = current->mediaItem();
        playQueue->setCurrentItem(report.identifier, item ? item->source : nullptr);
    }
}

void AudioPlayer::setStateChangeCallback(StateChangeCallback callback, void* context)
{
    {
        LockGuard<Mutex> guard(stateCallbackPairMutex);
        stateChangeCallback = callback;
        stateChangeContext = context;
    }
    if (callback)
        notifyStateObserver(false);
}

void AudioPlayer::enableStateChanges()
{
    {
        LockGuard<Mutex> guard(stateCallbackMutex);
        stateChangesEnabled = true;
    }
    notifyStateObserver(true);
}

void AudioPlayer::disableStateChanges()
{
    LockGuard<Mutex> guard(stateCallbackMutex);
    stateChangesEnabled = false;
}

void AudioPlayer::setStateChangeMaxInterval(int seconds)
{
    stateChangeMaxInterval = seconds;
}

float AudioPlayer::volume()
{
    return mixer->volume();
}

double AudioPlayer::progress()
{
    std::shared_ptr<CachingAudioStream> current = currentStream();
    return current ? current->progress() : 0.0;
}

// The "Player State Thread": runs from the one-time set-up until the process ends.
void AudioPlayer::stateObserverThread()
{
    ThreadUtils::SetCurrentThreadName("Player State Thread");
    ThreadUtils::AssertCurrentThreadIs("Player State Thread");
    PlayerState last;
    double previousTime = 0.0;
    auto lastSendTime = std::chrono::steady_clock::now();

    while (stateThreadRunning) {
        bool forced;
        {
            UniqueLock<Mutex> lock(stateMutex);
            if (forceStateNotify)
                forced = true;
            else
                forced = stateCondition.wait_for(lock, kStatePassInterval) == std::cv_status::no_timeout;
            forceStateNotify = false;
        }

        PlayerState now;
        state(now.identifier, now.state, now.time, now.duration, now.volume, now.buffered, now.rate,
            now.dynamicBoost, now.silenceCompression, now.transcoding, now.container, now.codec, now.bitrate,
            now.looping);

        // One last report for the item that left, at the time seen before.
        if (now.identifier != last.identifier && !last.identifier.empty()) {
            PlayerState closing = last;
            closing.time = previousTime;
            notifyStateObserver(closing);
        }

        const auto sent = std::chrono::steady_clock::now();
        const int64_t sinceSend
            = std::chrono::duration_cast<std::chrono::milliseconds>(sent - lastSendTime).count();
        const bool send = PlayerState::ReportDue(last, now, forced, stateChangeMaxInterval, sinceSend);
        previousTime = now.time;
        if (!send)
            continue;
        last = now;
        lastSendTime = sent;
        notifyStateObserver(now);
    }
}

// The "Player FFT Thread": one frame per wake-up, from the one-time set-up
// until the process ends.
void AudioPlayer::frequencyValueThread()
{
    ThreadUtils::SetCurrentThreadName("Player FFT Thread");
    ThreadUtils::AssertCurrentThreadIs("Player FFT Thread");
    while (fftThreadRunning) {
        {
            UniqueLock<Mutex> lock(fftMutex);
            fftCondition.wait(lock);
        }
        std::vector<float> frame(kFrequencyBins, 0.0f);
        if (frequencyDataWanted)
            latestSampleRate = unsigned(mixer->getFrequencyData(frame.data()));
        double percent = progress();
        if (!std::isfinite(percent))
            percent = 0.0;
        LockGuard<Mutex> guard(fftMutex);
        frequencyValues = std::move(frame);
        latestProgress = int32_t(std::lround(std::clamp(percent, -1e6, 1e6)));
    }
}

void AudioPlayer::getLatestFrequencyValues(std::vector<float>& values, bool wanted)
{
    {
        LockGuard<Mutex> guard(fftMutex);
        values = frequencyValues;
        frequencyDataWanted = wanted;
    }
    fftCondition.notify_all();
}

unsigned int AudioPlayer::getLatestSampleRate()
{
    return latestSampleRate;
}

int AudioPlayer::getLatestProgress()
{
    return latestProgress;
}
