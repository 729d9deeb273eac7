// The player's stream queue: how items enter the list, open on the worker
// pool, follow one another (crossfade, gapless hand-over, pause in the mixer),
// which one counts as current, how they leave it (removal, fades, the dying
// streams), and what the player does with each stream notification.

#include "core/HeapRelease.h"
#include "core/Logger.h"
#include "core/Settings.h"
#include "core/ThreadPool.h"
#include "core/ThreadUtils.h"
#include "media/MediaItem.h"
#include "media/PlayQueue.h"
#include "platform/audio/BassLog.h"
#include "player/AudioDeviceManager.h"
#include "player/AudioPlayer.h"
#include "player/Mixer.h"
#include "streams/CachingAudioStream.h"

#include <algorithm>
#include <chrono>

namespace {

int ElapsedMs(std::chrono::steady_clock::time_point since)
{
    return int(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since)
                   .count());
}

// The channel carries the mixer's pause flag (or is in no mixer at all).
bool ChannelPausedInMixer(DWORD channel)
{
    const DWORD flags = BASS_Mixer_ChannelFlags(channel, 0, 0);
    return flags == 0xFFFFFFFF || (flags & BASS_MIXER_PAUSE) != 0;
}

// The channel has already given the mixer audio: it sounds, or sounded.
bool ChannelHasSounded(DWORD channel)
{
    const QWORD position = BASS_ChannelGetPosition(channel, BASS_POS_BYTE);
    return position != QWORD(-1) && position > 0;
}

void SetChannelPaused(DWORD channel, bool pause, const char* call)
{
    if (channel != 0
        && BASS_Mixer_ChannelFlags(channel, pause ? BASS_MIXER_PAUSE : 0, BASS_MIXER_PAUSE) == 0xFFFFFFFF)
        LogBassError(call);
}

} // namespace

void AudioPlayer::enqueue(const std::shared_ptr<MediaItem>& item, bool pausedRequest)
{
    if (!item) {
        Logger::output(LogLevel::Error, "", "BASS: Ignoring an empty item.");
        return;
    }
    playSilence(false);

    bool first = false;
    bool openNow = false;
    std::shared_ptr<CachingAudioStream> stream;
    {
        LockGuard<RecursiveMutex> guard(streamsMutex);
        first = streams.empty();
        stream = std::make_shared<CachingAudioStream>(settings, this, item);
        stream->onNetworkSwitch(settings->networkType.load());
        playQueue->setItemActive(item->identifier, true);
        // Only the first item plays as asked; the others wait their turn paused.
        if (!first)
            pausedRequest = true;
        streams.push_back(stream);
        if (std::shared_ptr<CachingAudioStream> previous = streamBefore(stream, true)) {
            openNow = previous->hasBufferedNext();
            MediaItem::ComputeOverlap(
                previous->mediaItem(), item, item->overlapDuration, item->rampInDuration);
        }
        Logger::output(LogLevel::Info, "",
            "BASS: Queueing stream (%zu total, %d handles) with identifier %s, gain %.1f dB, overlap "
            "duration %d "
            "ms, start offset %d ms (paused: %d).",
            streams.size(), int(BASS_GetConfig(BASS_CONFIG_HANDLES)), item->identifier, double(item->gain),
            item->overlapDuration, item->startOffset(), pausedRequest);
    }

    // Without a player lock: waking may reset the device, which takes openMutex.
    if (first) {
        initialize(pausedRequest);
        if (pausedRequest) {
            paused = true;
            // Held by the listener from the start, as by a pause while it
            // opens: it reads "paused" until resumed, whatever the output
            // (a decoding mixer on the no-sound device runs all the same).
            stream->setPausing(true);
        } else {
            // The pause intent starts set; an item asked to play must not be
            // held paused after its first buffering pause.
            {
                LockGuard<RecursiveMutex> transport(transportMutex);
                paused = false;
            }
            setIdle(false, true, false, true);
        }
    }
    if (first || openNow)
        asyncOpenStream(stream, pausedRequest);
    notifyStateObserver(false);
}

void AudioPlayer::asyncOpenStream(const std::shared_ptr<CachingAudioStream>& stream, bool openPaused)
{
    ThreadPool::Get().pool().push_task([this, stream, openPaused] { openStream(stream, openPaused); });
}

// A worker-pool job.
void AudioPlayer::openStream(const std::shared_ptr<CachingAudioStream>& stream, bool openPaused)
{
    ThreadUtils::SetCurrentThreadName("Opening Thread");
    Logger::output(LogLevel::Info, "", "BASS: Opening stream %s.", stream->identifier());
    LockGuard<Mutex> open(openMutex);

    auto listed = [this, &stream] {
        LockGuard<RecursiveMutex> guard(streamsMutex);
        return std::find(streams.begin(), streams.end(), stream) != streams.end();
    };
    // Stopped or removed before its turn came: opening it now would put a
    // channel in the mixer that nobody closes.
    if (!listed()) {
        Logger::output(
            LogLevel::Info, "", "BASS: Not opening stream %s, it left the queue.", stream->identifier());
        return;
    }

    bool alreadyOpen = false;
    if (stream->open(mixer, playQueue, openPaused, alreadyOpen)) {
        if (!listed()) {
            // Taken out while it opened (stop closes without marking it dying).
            getRidOfStream(stream);
            return;
        }
        stream->setSilenceCompression(settings->silenceCompression);
        stream->setDynamicBoost(settings->dynamicBoost);
        stream->setRate(settings->rate);
        if (stream->hasGain())
            stream->setLimiter(settings->limiter);
        if (std::shared_ptr<CachingAudioStream> previous = streamBefore(stream, false))
            scheduleNextStream(previous);
        if (streamAfter(stream))
            scheduleNextStream(stream);
    } else if (alreadyOpen && !openPaused) {
        stream->setMixerState(true);
    }
}

void AudioPlayer::scheduleNextStream(const std::shared_ptr<CachingAudioStream>& current)
{
    scheduleNextStream(current, false);
}

// Runs on host threads, the Opening Thread, the Buffering Queue Thread and
// worker-pool jobs, with no player lock after openMutex held.
void AudioPlayer::scheduleNextStream(const std::shared_ptr<CachingAudioStream>& current, bool rewindSounding)
{
    if (!current)
        return;
    std::shared_ptr<CachingAudioStream> next = streamAfter(current);
    if (!next)
        return;

    int overlap;
    {
        LockGuard<RecursiveMutex> guard(streamsMutex);
        overlap = next->overlapDuration();
    }
    const bool looping = current->isLooping();
    const bool buffering = current->isBuffering();
    if (((looping || buffering) && overlap > 0) || playingSilence) {
        Logger::output(LogLevel::Info, "",
            "BASS: Pausing next stream, current stream %s is looping: %d or buffering: %d or playing "
            "silence: "
            "%d.",
            current->identifier(), looping, buffering, playingSilence.load());
        mixer->playStream(next, true, 0.0);
        return;
    }

    if (current->channel() != 0 && next->channel() != 0 && overlap > 0 && current->isStreamCompatible(next)) {
        // A rate change, a loop switch, a wake or a device reset in the middle
        // of an overlap must not start the incoming item over: it keeps
        // sounding where it is. One that sounded and was then parked in the
        // mixer (the current item looped or buffered) no longer sounds and is
        // scheduled afresh; the other side of a crossfade that the listener
        // paused still counts as sounding, and goes on where it is.
        if (!rewindSounding && ChannelHasSounded(next->channel())
            && (!ChannelPausedInMixer(next->channel()) || next->channel() == pausedPartnerChannel.load())) {
            Logger::output(LogLevel::Info, "", "BASS: Stream %s is already overlapping stream %s.",
                next->identifier(), current->identifier());
            if (!paused)
                SetChannelPaused(
                    next->channel(), false, "BASS_Mixer_ChannelFlags(next->channel(), 0, BASS_MIXER_PAUSE)");
            return;
        }
        double delay;
        {
            LockGuard<RecursiveMutex> guard(streamsMutex);
            delay = std::max(0.0, current->duration() - overlap / 1000.0 - current->position())
                / double(settings->rate.load());
        }
        Logger::output(LogLevel::Info, "",
            "BASS: We're overlapping stream %s (0x%x) by %d ms which is in %.1f sec.", next->identifier(),
            next->channel(), overlap, delay);
        // While the listener has paused, the incoming side waits paused too
        // (a paused source does not count its delay down); resuming
        // schedules it again from the position then.
        mixer->playStream(next, paused.load(), delay);
        next->resetMixerOffsets(0.0);
        if (next->mediaItem()->startOffset() == 0
            && !BASS_ChannelSetPosition(next->sourceChannel(), 0, BASS_POS_BYTE))
            LogBassError("BASS_ChannelSetPosition(next->sourceChannel(), 0, BASS_POS_BYTE)");
        if (!BASS_ChannelSetPosition(next->channel(), 0, BASS_POS_BYTE))
            LogBassError("BASS_ChannelSetPosition(next->channel(), 0, BASS_POS_BYTE)");
        return;
    }

    if (current->channel() == 0 || next->channel() == 0)
        return;

    if (current->connectGaplessly(next)) {
        Logger::output(LogLevel::Info, "", "BASS: We're gaplessly connecting the two streams %s -> %s.",
            current->identifier(), next->identifier());
        // The hand-over carries it inside the current channel; its own channel
        // must not play beside it (it may have been scheduled to cross-fade).
        if (!ChannelHasSounded(next->channel()))
            SetChannelPaused(next->channel(), true,
                "BASS_Mixer_ChannelFlags(next->channel(), BASS_MIXER_PAUSE, BASS_MIXER_PAUSE)");
    } else if (BASS_ChannelIsActive(current->channel()) == BASS_ACTIVE_STOPPED
        && ChannelHasSounded(next->channel())) {
        // The mixer started it on the frame after the current item's last,
        // and the end notification is still on its way: pausing it again
        // would start it over.
        Logger::output(LogLevel::Info, "", "BASS: Stream %s already follows stream %s.", next->identifier(),
            current->identifier());
    } else {
        Logger::output(LogLevel::Info, "",
            "BASS: Couldn't gaplessly connect streams %s -> %s, pausing in mixer.", current->identifier(),
            next->identifier());
        mixer->playStream(next, true, 0.0);
        // The mixer starts it on the frame after the current item's last; the
        // end notification comes later and finds it playing.
        mixer->startChannelAfter(next->channel(), current->channel());
        // Unless that end came while this ran (a short item renders whole
        // into the output's buffer): its notification has already handed
        // over to the next item, which the pause above has stopped again and
        // nothing else would start.
        bool handedOver;
        {
            LockGuard<RecursiveMutex> guard(streamsMutex);
            handedOver = !streams.empty() && streams[0] == next
                && std::find(streams.begin(), streams.end(), current) == streams.end();
        }
        if (handedOver && !paused) {
            Logger::output(LogLevel::Info, "", "BASS: Stream %s ended while %s was scheduled, starting it.",
                current->identifier(), next->identifier());
            SetChannelPaused(
                next->channel(), false, "BASS_Mixer_ChannelFlags(next->channel(), 0, BASS_MIXER_PAUSE)");
        }
    }

    std::shared_ptr<AudioRenderer> activeRenderer = getRenderer();
    if (activeRenderer->rendersAhead()) {
        mixer->playStream(current, false, 0.0);
        SetChannelPaused(next->channel(), true,
            "BASS_Mixer_ChannelFlags(next->channel(), BASS_MIXER_PAUSE, BASS_MIXER_PAUSE)");
        next->seekTime(next->mediaItem()->startOffset() / 1000.0);
        next->resetMixerOffsets(0.0);
    }
}

std::shared_ptr<CachingAudioStream> AudioPlayer::currentStream()
{
    LockGuard<RecursiveMutex> guard(streamsMutex);
    if (streams.empty())
        return nullptr;
    std::shared_ptr<CachingAudioStream> candidate = streams[0];
    if (streams.size() < 2)
        return candidate;
    std::shared_ptr<CachingAudioStream> second = streams[1];
    std::shared_ptr<AudioRenderer> activeRenderer = getRenderer();

    if (activeRenderer->rendersAhead()) {
        const double position = activeRenderer->position();
        const double end = candidate->getMixerEndOffset();
        Logger::output(LogLevel::Debug, "", "BASS: Playing %s (is %.1f > %.1f).", candidate->identifier(),
            position, end);
        if (!candidate->isLooping() && end > 0 && position > end) {
            Logger::output(LogLevel::Debug, "", "BASS: Played past the end of %s (%.1f > %.1f).",
                candidate->identifier(), position, end);
            removeStream(candidate->identifier(), candidate, false, false, second);
            candidate = second;
        }
    }

    // Only an incoming item that is open can take over: one still waiting for
    // its open has nothing to play (nor a format to compare).
    if (second->channel() != 0 && candidate->isStreamCompatible(second)) {
        const int overlap = second->overlapDuration();
        const int switchMs = overlap - second->rampInDuration();
        const double duration = candidate->duration();
        if (!candidate->isLooping() && overlap > 0 && duration > 0) {
            const double position = activeRenderer->position(candidate);
            if (position > duration - switchMs / 1000.0)
                candidate = second;
        }
    }
    return candidate;
}

std::shared_ptr<CachingAudioStream> AudioPlayer::nextStream()
{
    LockGuard<RecursiveMutex> guard(streamsMutex);
    std::shared_ptr<CachingAudioStream> current = currentStream();
    if (!current)
        return nullptr;
    // "The same stream" is the same object: an identifier queued twice is
    // two entries.
    if (current == streams[0] && streams.size() >= 2)
        return streams[1];
    if (streams.size() >= 3)
        return streams[2];
    return nullptr;
}

std::shared_ptr<CachingAudioStream> AudioPlayer::streamBefore(
    const std::shared_ptr<CachingAudioStream>& target, bool matchIdentifier)
{
    if (!target)
        return nullptr;
    LockGuard<RecursiveMutex> guard(streamsMutex);
    const DWORD channel = target->channel();
    const std::string identifier = target->identifier();
    std::shared_ptr<CachingAudioStream> last;
    for (const auto& entry : streams) {
        if (entry == target || (channel != 0 && entry->channel() == channel)
            || (matchIdentifier && entry->identifier() == identifier))
            return last;
        last = entry;
    }
    return last;
}

std::shared_ptr<CachingAudioStream> AudioPlayer::streamAfter(
    const std::shared_ptr<CachingAudioStream>& target)
{
    if (!target)
        return nullptr;
    LockGuard<RecursiveMutex> guard(streamsMutex);
    const DWORD channel = target->channel();
    if (channel == 0)
        return nullptr;
    bool found = false;
    for (const auto& entry : streams) {
        const DWORD entryChannel = entry->channel();
        if (entryChannel == 0)
            continue;
        if (found)
            return entry;
        if (entryChannel == channel)
            found = true;
    }
    return nullptr;
}

std::vector<std::string> AudioPlayer::queue()
{
    LockGuard<RecursiveMutex> guard(streamsMutex);
    std::vector<std::string> identifiers;
    if (std::shared_ptr<CachingAudioStream> current = currentStream())
        identifiers.push_back(current->identifier());
    if (std::shared_ptr<CachingAudioStream> next = nextStream())
        identifiers.push_back(next->identifier());
    return identifiers;
}

void AudioPlayer::remove(const std::string& identifier, bool kickOffNext, bool fade,
    const std::shared_ptr<CachingAudioStream>& hint)
{
    removeStream(identifier, nullptr, kickOffNext, fade, hint);
}

void AudioPlayer::removeStream(const std::string& identifier,
    const std::shared_ptr<CachingAudioStream>& exact, bool kickOffNext, bool fade,
    const std::shared_ptr<CachingAudioStream>& hint)
{
    const auto started = std::chrono::steady_clock::now();
    {
        LockGuard<RecursiveMutex> guard(streamsMutex);
        Logger::output(LogLevel::Info, "",
            "BASS: Asked to remove stream with identifier %s with %zu existing streams (fade: %d, "
            "kickOffNext: %d).",
            identifier, streams.size(), fade, kickOffNext);
    }

    const std::shared_ptr<CachingAudioStream> current = hint ? hint : currentStream();
    if (current) {
        std::shared_ptr<CachingAudioStream> front;
        {
            LockGuard<RecursiveMutex> guard(streamsMutex);
            if (!streams.empty())
                front = streams[0];
        }
        const bool removingCurrent = exact ? exact == current : identifier == current->identifier();
        if (front && front != current && removingCurrent) {
            Logger::output(LogLevel::Info, "",
                "BASS: Nice timing, we were in a crossfade; gonna have to remove the outro side of the "
                "crossfade "
                "too.");
            removeStream(front->identifier(), front, false, true, nullptr);
        }
    }

    std::shared_ptr<CachingAudioStream> removed;
    std::shared_ptr<CachingAudioStream> next;
    std::shared_ptr<CachingAudioStream> before;
    bool wasCurrent = false;
    {
        LockGuard<RecursiveMutex> guard(streamsMutex);
        for (size_t i = 0; i < streams.size(); ++i) {
            const bool match = exact ? streams[i] == exact : streams[i]->identifier() == identifier;
            if (!match)
                continue;
            removed = streams[i];
            wasCurrent = i == 0 || removed == current;
            if (i + 1 < streams.size())
                next = streams[i + 1];
            if (i > 0)
                before = streams[i - 1];
            streams.erase(streams.begin() + std::ptrdiff_t(i));
            playQueue->setItemActive(removed->identifier(), false);
            Logger::output(LogLevel::Info, "",
                "BASS: Removed stream %s from position %d, there are now %zu streams.", removed->identifier(),
                int(i), streams.size());
            break;
        }
        if (!removed)
            Logger::output(LogLevel::Info, "", "BASS: Unable to find stream %s to remove.", identifier);
    }

    if (removed) {
        // Leaving otherwise than at its end, it takes no follower along.
        if (next && !kickOffNext && next->channel() != 0)
            mixer->startChannelAfter(next->channel(), 0);
        removed->setDying(true);
        if (getRenderer()->useSoftFades() && fade && removed->channel() != 0)
            pauseWithFade(removed, true);
        else
            getRidOfStream(removed);
    }

    if (kickOffNext && next) {
        if (wasCurrent) {
            Logger::output(
                LogLevel::Info, "", "BASS: Ensuring next stream %s is playing.", next->identifier());
            if (paused) {
                // The listener has paused: the next item becomes current but
                // stays silent until resumed.
                next->setPausing(true);
                // A start delay of a crossfade that will not happen goes.
                if (next->channel() != 0 && !ChannelHasSounded(next->channel()))
                    mixer->playStream(next, true, 0.0);
                asyncOpenStream(next, true);
            } else {
                if (next->channel() != 0)
                    playStreamImmediately(next);
                else
                    Logger::output(LogLevel::Warning, "", "BASS: Stream didn't have a channel.");
                asyncOpenStream(next, false);
            }
        } else if (before) {
            // An item further back left: its successor follows the item before
            // it, and is opened (paused) if that one already opened its successor.
            if (next->channel() != 0)
                scheduleNextStream(before);
            else if (before->hasBufferedNext())
                asyncOpenStream(next, true);
        }
    }

    notifyStateObserver(false);
    Logger::output(LogLevel::Debug, "", "BASS: Removed stream %s in %d ms.", identifier, ElapsedMs(started));
}

void AudioPlayer::getRidOfStream(const std::shared_ptr<CachingAudioStream>& stream)
{
    if (!stream)
        return;
    Logger::output(LogLevel::Info, "", "BASS: Getting rid of stream %s.", stream->identifier());
    const DWORD channel = stream->channel();
    getAndClearDyingStream(channel);
    stream->close();
    // A fade begun meanwhile on another thread (a removal racing the open)
    // put it among the dying after the first look: its fade will never end
    // on a channel that is gone. pauseWithFade looks for the close after it.
    getAndClearDyingStream(channel);
    playQueue->setItemActive(stream->identifier(), false);
    // The item's buffers go with its last owners, some of them on other
    // threads; a second on, what they freed is handed back.
    HeapRelease::Soon(*timers, std::chrono::seconds(1));
}

std::shared_ptr<CachingAudioStream> AudioPlayer::getAndClearDyingStream(DWORD channel)
{
    LockGuard<Mutex> guard(dyingMutex);
    auto found = dyingStreams.find(channel);
    if (channel == 0 || found == dyingStreams.end())
        return nullptr;
    std::shared_ptr<CachingAudioStream> stream = std::move(found->second);
    dyingStreams.erase(found);
    Logger::output(LogLevel::Debug, "", "BASS: Deleting dying stream, %d left.", int(dyingStreams.size()));
    return stream;
}

void AudioPlayer::pauseWithFade(const std::shared_ptr<CachingAudioStream>& stream, bool kill)
{
    stream->setPausing(true);
    stream->setDying(kill);
    const DWORD channel = stream->channel();
    if (channel == 0) {
        Logger::output(LogLevel::Info, "",
            "BASS: There was no channel yet for stream %s, processing manually.", stream->identifier());
        stream->setPausing(false);
        if (stream->isDying())
            removeStream(stream->identifier(), stream, false, true, nullptr);
        return;
    }
    if (kill) {
        {
            LockGuard<Mutex> guard(dyingMutex);
            dyingStreams[channel] = stream;
        }
        // Closed meanwhile (its open saw it leave the queue): nobody would
        // take it from the dying again, and it would stay open for good.
        if (stream->isClosed()) {
            getAndClearDyingStream(channel);
            return;
        }
    }
    if (kill && ChannelPausedInMixer(channel)) {
        Logger::output(LogLevel::Info, "", "BASS: Pausing dormant stream %s (channel: 0x%x) to kill.",
            stream->identifier(), channel);
        onChannelPaused(channel);
        return;
    }
    Logger::output(
        LogLevel::Info, "", "BASS: Pausing stream %s with fade, kill: %d", stream->identifier(), kill);
    mixer->fadeOutStream(stream, kill ? 150 : 300, kill, &AudioPlayer::AsyncOnChannelPaused, this);
}

// Runs where a fade ends: the audio layer's slide timer thread, the mixer's "Mixer
// Fade" thread, or the thread that began the fade when it ends at once.
void AudioPlayer::AsyncOnChannelPaused(HSYNC, DWORD channel, DWORD, void* user)
{
    auto* player = static_cast<AudioPlayer*>(user);
    ThreadPool::Get().pool().push_task([player, channel] { player->onChannelPaused(channel); });
}

void AudioPlayer::OnChannelPaused(HSYNC, DWORD channel, DWORD, void* user)
{
    static_cast<AudioPlayer*>(user)->onChannelPaused(channel);
}

std::shared_ptr<CachingAudioStream> AudioPlayer::crossfadePartner(
    const std::shared_ptr<CachingAudioStream>& current)
{
    LockGuard<RecursiveMutex> guard(streamsMutex);
    if (!current || streams.size() < 2)
        return nullptr;
    if (streams[1] == current) {
        // Past the switch point: the outgoing item still sounds.
        return streams[0]->channel() != 0 && !streams[0]->isDying() ? streams[0] : nullptr;
    }
    if (streams[0] == current) {
        // The incoming item sounds already, or waits for its start delay.
        const std::shared_ptr<CachingAudioStream>& incoming = streams[1];
        if (incoming->channel() != 0 && incoming->overlapDuration() > 0
            && !ChannelPausedInMixer(incoming->channel()))
            return incoming;
    }
    return nullptr;
}

// A worker-pool job (the end of a fade), or the caller's thread for a stream
// that was already silent. It holds transportMutex throughout, so that a
// resume and the end of the fade it cuts short never interleave: the resume
// either comes first and the fade's end finds the stream playing, or it
// finds the stream paused and plays it.
void AudioPlayer::onChannelPaused(DWORD channel)
{
    LockGuard<RecursiveMutex> transport(transportMutex);
    if (std::shared_ptr<CachingAudioStream> dying = getAndClearDyingStream(channel)) {
        Logger::output(LogLevel::Info, "", "BASS: Stream %s has been faded out and now we'll kill it.",
            dying->identifier());
        getRidOfStream(dying);
    } else if (paused) {
        // The stream that was asked to pause; during a crossfade the switch
        // point may have passed while the fade ran.
        std::shared_ptr<CachingAudioStream> pausing = currentStream();
        if (!pausing || !pausing->isPausing()) {
            pausing = nullptr;
            LockGuard<RecursiveMutex> guard(streamsMutex);
            for (size_t i = 0; i < std::min<size_t>(2, streams.size()); ++i)
                if (streams[i]->isPausing() && !streams[i]->isDying())
                    pausing = streams[i];
        }
        if (pausing) {
            Logger::output(LogLevel::Info, "", "BASS: Stream %s is paused.", pausing->identifier());
            holdPausedStreamLocked(pausing, true);
        }
    }
    if (paused || !currentStream()) {
        getRenderer()->pause();
        deviceManager->pauseHardware();
        setIdle(true, true, false, true);
    }
}

// Runs on a host thread (an immediate pause) or a worker-pool thread (the end
// of a pause fade).
void AudioPlayer::holdPausedStreamLocked(const std::shared_ptr<CachingAudioStream>& pausing, bool fadeEnded)
{
    transportMutex.assertHeld();
    // Only a stream that was sounding has output mixed ahead of the listener,
    // and only one whose last byte the mixer has not had yet has it all of
    // its own (past that, what the output holds runs on into the next item).
    const bool ownsOutput
        = !ChannelPausedInMixer(pausing->channel()) && !(pausing->getMixerEndOffset() > 0.0);
    // Read before the channel stops: what the listener has heard of it.
    const double heard = ownsOutput ? heardPosition(pausing) : -1.0;
    if (BASS_Mixer_ChannelFlags(pausing->channel(), BASS_MIXER_PAUSE, BASS_MIXER_PAUSE) == 0xFFFFFFFF)
        LogBassError("BASS_Mixer_ChannelFlags(stream->channel(), BASS_MIXER_PAUSE, BASS_MIXER_PAUSE)");
    // Both sides of a crossfade stop together.
    std::shared_ptr<CachingAudioStream> partner = crossfadePartner(pausing);
    if (partner) {
        BASS_Mixer_ChannelFlags(partner->channel(), BASS_MIXER_PAUSE, BASS_MIXER_PAUSE);
        pausedPartner = partner;
        pausedPartnerChannel = partner->channel();
    }
    double resumeAt = heard;
    bool rewindLongForm = false;
    if (fadeEnded && pausing->mediaItem()->longFormAudio) {
        BASS_CHANNELINFO info {};
        BASS_ChannelGetInfo(pausing->sourceChannel(), &info);
        rewindLongForm = info.ctype != BASS_CTYPE_STREAM_MP1 && info.ctype != BASS_CTYPE_STREAM_MP2
            && info.ctype != BASS_CTYPE_STREAM_MP3;
    }
    if (rewindLongForm)
        resumeAt = (heard >= 0.0 ? heard : pausing->position()) - 0.9;
    if (partner) {
        // Both sides stay where their decoders are, so that they stay in step.
        if (rewindLongForm)
            pausing->seekTime(std::max(0.0, pausing->position() - 0.9));
    } else if (resumeAt >= 0.0 || rewindLongForm) {
        // What the output mixed ahead of the listener would be dropped (the
        // resume starts the output afresh, an idle flushes it) and skipped:
        // the decoder goes back to where the listener is.
        rewindPausedStream(pausing, std::max(0.0, resumeAt));
    }
    Logger::output(LogLevel::Debug, "", "BASS: Stream %s holds at %.3f sec.", pausing->identifier(),
        pausing->position());
}

void AudioPlayer::playStreamImmediately(const std::shared_ptr<CachingAudioStream>& stream)
{
    getRenderer()->prepStreamForImmediatePlayback(mixer, stream);
    int overlap;
    {
        LockGuard<RecursiveMutex> guard(streamsMutex);
        overlap = stream->overlapDuration();
    }
    const DWORD channel = stream->channel();
    if (overlap == 0) {
        Logger::output(LogLevel::Debug, "", "BASS: Playing stream immediately by tweaking mixer flags.");
        // A channel that already plays (it took over at a gapless hand-over)
        // goes on where it is; rewinding it would drop what the mixer holds.
        if (ChannelPausedInMixer(channel) && !BASS_ChannelSetPosition(channel, 0, BASS_POS_BYTE))
            LogBassError("BASS_ChannelSetPosition(nextStream->channel(), 0, BASS_POS_BYTE)");
        SetChannelPaused(
            channel, false, "BASS_Mixer_ChannelFlags(nextStream->channel(), 0, BASS_MIXER_PAUSE)");
    } else if (!ChannelHasSounded(channel)) {
        Logger::output(LogLevel::Debug, "", "BASS: Playing stream immediately by removing and added.");
        mixer->playStream(stream, false, 0.0);
    } else {
        Logger::output(LogLevel::Debug, "", "BASS: Stream is already playing, no need to do anything.");
    }
    stream->setLooping(false);
    stream->setSpeedLimit(settings->precacheNetworkSpeed.load(), false);
}

void AudioPlayer::resetOtherMixerOffsets(const std::shared_ptr<CachingAudioStream>& keep)
{
    LockGuard<RecursiveMutex> guard(streamsMutex);
    for (const auto& stream : streams)
        if (stream != keep)
            stream->resetMixerOffsets(0.0);
}

void AudioPlayer::dumpStreamTimes()
{
    LockGuard<RecursiveMutex> guard(streamsMutex);
    Logger::output(LogLevel::Debug, "", "BASS: STREAM TIMES");
    for (const auto& stream : streams)
        Logger::output(LogLevel::Debug, "",
            "BASS:  - Stream %s (channel 0x%08lx) start: %.1f end %.1f (offset %.1f).", stream->identifier(),
            (unsigned long)stream->channel(), stream->getMixerStartOffset(), stream->getMixerEndOffset(),
            stream->getMixerStreamOffset());
}

double AudioPlayer::mixerSeconds()
{
    const HSTREAM handle = mixer->getStream();
    const double seconds = BASS_ChannelBytes2Seconds(handle, mixer->getPosition());
    return seconds < 0 ? 0.0 : seconds;
}

// A worker-pool job, posted by the stream from the mixer's pull.
void AudioPlayer::onStreamSprangToLife(const std::shared_ptr<CachingAudioStream>& stream)
{
    const double t = mixerSeconds();
    double at = stream->position();
    if (stream->takeLifeAfterFlush()) {
        // All the output holds came from this stream since the seek's flush,
        // and this job may run after the output refilled a whole buffer from
        // it: the stream's position heard now is where it is, less that.
        const HSTREAM handle = mixer->getStream();
        const double rendered = BASS_ChannelBytes2Seconds(handle, mixer->getDecodePosition());
        if (rendered >= t)
            at = std::max(stream->getMixerStreamOffset(), at - (rendered - t));
    }
    stream->setMixerStartOffset(t, at);
    Logger::output(LogLevel::Debug, "",
        "BASS: Stream %s sprang to life at mixer time %.1f sec stream position %.1f sec.",
        stream->identifier(), t, at);
    dumpStreamTimes();
    if (!getRenderer()->rendersAhead()) {
        // Started on the frame after its predecessor's last, it is current
        // only once the predecessor's end job (on another worker, maybe not
        // run yet) has removed that one; the device follows the current
        // stream's format, so that job matches it then.
        LockGuard<RecursiveMutex> guard(streamsMutex);
        if (streams.empty() || streams[0] != stream)
            return;
    }
    matchDeviceToSoundingStream(stream);
}

void AudioPlayer::matchDeviceToSoundingStream(const std::shared_ptr<CachingAudioStream>& stream)
{
    if (getRenderer()->isVirtual() || settings->sourceMatchingMode.load() != DeviceSourceMatching::PerTrack
        || stream->isMixerFormatCompatible(true))
        return;
    const auto [rate, channels] = getCurrentStreamSampleRateAndChannels();
    Format requested = requestedFormat.load();
    if (rate != requested.rate || channels != requested.channels) {
        // The start and the predecessor's end may both get here: one resets.
        if (!requestedFormat.compare_exchange_strong(requested, Format {rate, channels}))
            return;
        Logger::output(LogLevel::Debug, "", "BASS: We need to switch the device's sample rate.");
        resetDevice(false, false);
    } else {
        Logger::output(LogLevel::Debug, "",
            "BASS: Device is pinned at a rate we didn't ask for; not resetting for an unchanged %d/%d "
            "request.",
            rate, channels);
    }
}

// A worker-pool job, posted by the stream from the mixer's pull.
void AudioPlayer::onStreamGaveLastByte(const std::shared_ptr<CachingAudioStream>& stream)
{
    const double t = mixerSeconds();
    stream->setMixerEndOffset(t);
    Logger::output(LogLevel::Info, "", "BASS: Stream %s gave last byte at %.1f sec (mixer time %.1f sec).",
        stream->identifier(), stream->position(), t);
    dumpStreamTimes();
}

// A worker-pool job, posted by the caching stream at its end or by the
// gapless stream at a hand-over.
void AudioPlayer::onStreamEnded(const std::shared_ptr<CachingAudioStream>& stream)
{
    Logger::output(
        LogLevel::Info, "", "BASS: Stream %s ended (dying: %d).", stream->identifier(), stream->isDying());
    // A dying stream's end is left to its fade.
    if (getRenderer()->rendersAhead() || stream->isDying())
        return;
    removeStream(stream->identifier(), stream, true, false, nullptr);
    getRidOfStream(stream);
    // Its follower may have started before this ran and left the device's
    // format to this job.
    std::shared_ptr<CachingAudioStream> follower;
    {
        LockGuard<RecursiveMutex> guard(streamsMutex);
        if (!streams.empty())
            follower = streams[0];
    }
    if (follower && follower->getMixerStartOffset() >= 0)
        matchDeviceToSoundingStream(follower);
}

// The "Buffering Queue Thread".
void AudioPlayer::onStreamBuffering(const std::shared_ptr<CachingAudioStream>& stream, bool buffering)
{
    Logger::output(LogLevel::Info, "", "BASS: Stream %s (channel 0x%08lx) changed buffering state to %d.",
        stream->identifier(), (unsigned long)stream->channel(), buffering);
    std::shared_ptr<CachingAudioStream> current = currentStream();
    if (!current) {
        Logger::output(LogLevel::Info, "",
            "BASS: There is no current stream, ignoring buffering notification for %s.",
            stream->identifier());
        return;
    }
    if (current != stream) {
        Logger::output(LogLevel::Warning, "",
            "BASS: Ignoring buffering notification for %s as it's not for current channel.",
            stream->identifier());
        return;
    }
    if (current->channel() != 0) {
        if (buffering)
            current->setMixerState(false);
        else if (paused)
            Logger::output(LogLevel::Info, "", "BASS: Not touching channel state because we're paused.");
        else
            current->setMixerState(true);
    }
    scheduleNextStream(stream);
    notifyStateObserver(false);
}

void AudioPlayer::onFlushRequested(double t)
{
    std::shared_ptr<CachingAudioStream> current = currentStream();
    if (!current)
        return;
    const double streamTime = t - current->getMixerStartOffset() + current->getMixerStreamOffset();
    Logger::output(
        LogLevel::Debug, "", "BASS: Requested flush to %.1f sec (stream time: %.1f sec)", t, streamTime);
    if (streamTime > 0)
        seekTime(int(streamTime * 1000));
}
