// The player's state snapshot and its reports to the host from the "Player
// State Thread", and the spectrum frames of the "Player FFT Thread".

#include "core/Logger.h"
#include "media/MediaItem.h"
#include "media/PlayQueue.h"
#include "platform/ThreadUtils.h"
#include "player/AudioDeviceManager.h"
#include "player/AudioPlayer.h"
#include "player/Mixer.h"
#include "streams/CachingAudioStream.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace {

constexpr size_t kFrequencyBins = 256;
constexpr std::chrono::milliseconds kStatePassInterval {200};

} // namespace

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
    time = getRenderer()->position(current);
    duration = current->duration();
    rate = current->rate();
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
        std::lock_guard<std::mutex> guard(stateMutex);
        forceStateNotify = force;
    }
    stateCondition.notify_one();
}

void AudioPlayer::notifyStateObserver(const std::string& identifier, const std::string& state, double time,
    double duration, double volume, double buffered, double rate, bool dynamicBoost, bool silenceCompression,
    bool transcoding, const std::string& container, const std::string& codec, int bitrate, bool looping)
{
    StateChangeCallback callback;
    void* context;
    {
        std::lock_guard<std::mutex> guard(stateCallbackPairMutex);
        callback = stateChangeCallback;
        context = stateChangeContext;
    }
    if (callback) {
        std::lock_guard<std::mutex> guard(stateCallbackMutex);
        if (stateChangesEnabled)
            callback(context, identifier, state, time, duration, volume, buffered, rate, dynamicBoost,
                silenceCompression, transcoding, container, codec, bitrate, looping);
    }
    // The closing report of an old item names it with the new current item.
    if (std::shared_ptr<CachingAudioStream> current = currentStream()) {
        const std::shared_ptr<MediaItem>& item = current->mediaItem();
        playQueue->setCurrentItem(identifier, item ? item->source : nullptr);
    }
}

void AudioPlayer::setStateChangeCallback(StateChangeCallback callback, void* context)
{
    {
        std::lock_guard<std::mutex> guard(stateCallbackPairMutex);
        stateChangeCallback = callback;
        stateChangeContext = context;
    }
    if (callback)
        notifyStateObserver(false);
}

void AudioPlayer::enableStateChanges()
{
    {
        std::lock_guard<std::mutex> guard(stateCallbackMutex);
        stateChangesEnabled = true;
    }
    notifyStateObserver(true);
}

void AudioPlayer::disableStateChanges()
{
    std::lock_guard<std::mutex> guard(stateCallbackMutex);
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
    std::string lastIdentifier, lastState, lastContainer, lastCodec;
    double lastTime = 0.0, lastDuration = 0.0, lastVolume = 0.0, lastBuffered = 0.0, lastRate = 0.0;
    bool lastDynamicBoost = false, lastSilenceCompression = false, lastTranscoding = false,
         lastLooping = false;
    int lastBitrate = 0;
    double previousTime = 0.0;
    auto lastSendTime = std::chrono::steady_clock::now();

    while (stateThreadRunning) {
        bool forced;
        {
            std::unique_lock<std::mutex> lock(stateMutex);
            if (forceStateNotify)
                forced = true;
            else
                forced = stateCondition.wait_for(lock, kStatePassInterval) == std::cv_status::no_timeout;
            forceStateNotify = false;
        }

        std::string identifier, state, container, codec;
        double time = 0.0, duration = 0.0, volume = 0.0, buffered = 0.0, rate = 0.0;
        bool dynamicBoost = false, silenceCompression = false, transcoding = false, looping = false;
        int bitrate = 0;
        this->state(identifier, state, time, duration, volume, buffered, rate, dynamicBoost,
            silenceCompression, transcoding, container, codec, bitrate, looping);

        if (identifier != lastIdentifier && !lastIdentifier.empty())
            notifyStateObserver(lastIdentifier, lastState, previousTime, lastDuration, lastVolume,
                lastBuffered, lastRate, lastDynamicBoost, lastSilenceCompression, lastTranscoding,
                lastContainer, lastCodec, lastBitrate, lastLooping);

        const int32_t maxInterval = stateChangeMaxInterval;
        const auto now = std::chrono::steady_clock::now();
        const auto sinceSend
            = std::chrono::duration_cast<std::chrono::milliseconds>(now - lastSendTime).count();
        // A value that is not a number never equals the last one, so it always sends.
        const bool send = forced || identifier != lastIdentifier || state != lastState
            || !(duration == lastDuration) || !(volume == lastVolume)
            || std::fabs(time - lastTime) > double(maxInterval) || std::fabs(buffered - lastBuffered) > 2.0
            || int32_t(sinceSend) > int64_t(maxInterval) * 1000 || dynamicBoost != lastDynamicBoost
            || silenceCompression != lastSilenceCompression;
        previousTime = time;
        if (!send)
            continue;
        lastIdentifier = identifier;
        lastState = state;
        lastTime = time;
        lastDuration = duration;
        lastVolume = volume;
        lastBuffered = buffered;
        lastRate = rate;
        lastDynamicBoost = dynamicBoost;
        lastSilenceCompression = silenceCompression;
        lastTranscoding = transcoding;
        lastContainer = container;
        lastCodec = codec;
        lastBitrate = bitrate;
        lastLooping = looping;
        lastSendTime = now;
        notifyStateObserver(identifier, state, time, duration, volume, buffered, rate, dynamicBoost,
            silenceCompression, transcoding, container, codec, bitrate, looping);
    }
}

// The "Player FFT Thread": one frame per wake-up, from the one-time set-up
// until the process ends.
void AudioPlayer::frequencyValueThread()
{
    ThreadUtils::SetCurrentThreadName("Player FFT Thread");
    while (fftThreadRunning) {
        {
            std::unique_lock<std::mutex> lock(fftMutex);
            fftCondition.wait(lock);
        }
        std::vector<float> frame(kFrequencyBins, 0.0f);
        if (frequencyDataWanted)
            latestSampleRate = unsigned(mixer->getFrequencyData(frame.data()));
        double percent = progress();
        if (!std::isfinite(percent))
            percent = 0.0;
        std::lock_guard<std::mutex> guard(fftMutex);
        frequencyValues = std::move(frame);
        latestProgress = int32_t(std::lround(std::clamp(percent, -1e6, 1e6)));
    }
}

void AudioPlayer::getLatestFrequencyValues(std::vector<float>& values, bool wanted)
{
    {
        std::lock_guard<std::mutex> guard(fftMutex);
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
