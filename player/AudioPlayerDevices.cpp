// The player's output device, route and network handling: the device the host
// picks, the system default, device failures, the output rebuild, exclusive
// mode, audio routes, the network type the host reports and the cost of the
// network path.

#include "core/Logger.h"
#include "core/Settings.h"
#include "core/ThreadPool.h"
#include "media/PlayQueue.h"
#include "network/NetworkRequest.h"
#include "platform/audio/NetworkPathMonitor.h"
#include "player/AudioDeviceManager.h"
#include "player/AudioPlayer.h"
#include "player/Mixer.h"
#include "streams/CachingAudioStream.h"

#include <vector>

// Turns device, route and network events into output rebuilds and host notifications. A device
// choice, a changed default or an exclusive-mode switch goes through resetDevice, which rebuilds
// the mixer in reconfigureMixer, schedules the next stream again and restarts the output unless
// paused. A route change may also replace the renderer, and then calls reconfigureMixer itself and
// seeks back to the old position. A failed device is marked under idleMutex and rebuilt by waking
// the player. The observers copy their state under a mutex and call the host after releasing it.
std::vector<std::shared_ptr<AudioDevice>> AudioPlayer::getAudioDevices()
{
    return deviceManager->getDevices();
}

void AudioPlayer::setAudioDevice(const std::string& uuid)
{
    std::string current;
    settings->getAudioDevice(current);
    Logger::output(LogLevel::Debug, "", "BASS: Setting audio interface: %s -> %s.", current, uuid);
    // Choosing the stored device again does not rebuild the output. An empty uuid stands for the
    // system default, as notifyAudioDeviceChangeObserver reads it.
    if (uuid != current) {
        settings->setAudioDevice(uuid);
        resetDevice(false, true);
    }
    notifyAudioDeviceChangeObserver();
}

void AudioPlayer::setAudioDeviceChangeCallback(AudioDeviceChangeCallback callback, void* context)
{
    {
        LockGuard<Mutex> guard(deviceReportMutex);
        deviceChangeCallback = callback;
        deviceChangeContext = context;
    }
    notifyAudioDeviceChangeObserver();
}

// The device is looked up without the lock, so the callback is read again afterwards: it may have
// been replaced or cleared meanwhile. If the device has no information or no name, nothing is
// recorded and a later call can still report it.
void AudioPlayer::notifyAudioDeviceChangeObserver()
{
    {
        LockGuard<Mutex> guard(deviceReportMutex);
        if (!deviceChangeCallback)
            return;
    }
    std::string uuid;
    settings->getAudioDevice(uuid);
    const int device
        = uuid.empty() ? deviceManager->getDefaultOutputDevice() : deviceManager->findDeviceByUuid(uuid);
    BASS_DEVICEINFO info {};
    if (!BASS_GetDeviceInfo(DWORD(device), &info) || !info.name)
        return;
    const std::string name = info.name;

    AudioDeviceChangeCallback callback;
    void* context;
    {
        LockGuard<Mutex> guard(deviceReportMutex);
        // Comparing and recording under one lock lets two threads that notice the same change make
        // one report. Devices are compared by name, not by uuid.
        if (!forceDeviceReport && name == lastReportedDeviceName)
            return;
        callback = deviceChangeCallback;
        context = deviceChangeContext;
        // Checked before the force flag is cleared, so a forced report is not used up when there
        // is nobody to receive it.
        if (!callback)
            return;
        forceDeviceReport = false;
        lastReportedDeviceName = name;
    }
    callback(context, name, std::string());
}

// A worker-pool job (the device manager posts the sound server's notice).
void AudioPlayer::OnDefaultAudioDeviceChanged(void* user)
{
    auto* player = static_cast<AudioPlayer*>(user);
    Logger::output(LogLevel::Debug, "", "BASS: Default audio device changed.");
    const int device = player->deviceManager->getDefaultOutputDevice();
    if (device >= 0)
        player->deviceManager->printDevice(unsigned(device));
    std::string pinned;
    player->settings->getAudioDevice(pinned);
    // A device picked by the host does not follow the system default, so the change concerns
    // neither the output nor the observer.
    if (!pinned.empty())
        return;
    if (player->settings->sourceMatchingMode.load() != DeviceSourceMatching::Off)
        player->resetDevice(false, false);
    player->notifyAudioDeviceChangeObserver();
}

void AudioPlayer::resetDevice(bool soft, bool force)
{
    Logger::output(LogLevel::Debug, "", "BASS: Resetting device (soft: %d, force: %d, initialized: %d).",
        soft, force, initializedFlag.load());
    if (!initializedFlag)
        return;
    // The two flags swap places here: resetDevice takes soft first, reconfigureMixer takes force
    // first. Both are bool, so the compiler does not notice a mix-up.
    reconfigureMixer(force, soft);
    if (std::shared_ptr<CachingAudioStream> current = currentStream())
        scheduleNextStream(current);
    if (!paused)
        mixer->start();
}

// Runs on the thread that resets the device: a host thread or a worker-pool
// job (a route change's rebuild holds routeMutex).
void AudioPlayer::reconfigureMixer(bool force, bool soft)
{
    std::vector<std::shared_ptr<CachingAudioStream>> dying;
    {
        // openStream holds the same mutex for its whole run, so no stream can put a channel in the
        // mixer while it is being rebuilt. The caller must not hold it already.
        LockGuard<Mutex> open(openMutex);
        auto [rate, channels] = getCurrentStreamSampleRateAndChannels();
        std::shared_ptr<AudioRenderer> activeRenderer = getRenderer();
        activeRenderer->adjustSampleRateAndChannels(rate, channels);
        const bool decodeOnly = deviceManager->isMixerDecodeOnly() || activeRenderer->isVirtual();
        // Remembers what was asked for, after the renderer's adjustment.
        // matchDeviceToSoundingStream compares against it, so a device that stays at another rate
        // is not reset again for the same request.
        requestedFormat = Format {rate, channels};
        mixer->resetDevice(rate, channels, soft, decodeOnly, force);
        activeRenderer->setMixer(mixer->getStream());

        // The streams are only collected here and closed once both locks are released, because
        // getRidOfStream takes dyingMutex itself and erases from this map.
        LockGuard<Mutex> guard(dyingMutex);
        for (const auto& entry : dyingStreams)
            dying.push_back(entry.second);
    }
    Logger::output(LogLevel::Debug, "",
        "BASS: We have %d dying streams which we're going to kill immediately.", int(dying.size()));
    // Fades that were running on the old output would end nowhere.
    for (const auto& stream : dying)
        getRidOfStream(stream);
}

void AudioPlayer::setAudioExclusiveMode(bool enabled)
{
    const bool changed = settings->exclusiveMode.exchange(enabled) != enabled;
    // Without a decode-only mixer the new value is just stored and the running output is left
    // alone.
    if (!changed || !deviceManager->isMixerDecodeOnly())
        return;
    Logger::output(
        LogLevel::Debug, "", "BASS: Exclusive mode %s, reinitializing.", enabled ? "enabled" : "disabled");
    deviceManager->stopHardware();
    resetDevice(false, true);
}

// An audio-library thread: only posts, so no player lock is taken there.
void AudioPlayer::OnDeviceFailure(HSYNC, DWORD, DWORD, void* user)
{
    auto* player = static_cast<AudioPlayer*>(user);
    ThreadPool::Get().pool().push_task([player] { player->onDeviceFailed(); });
}

// A worker-pool job.
void AudioPlayer::onDeviceFailed()
{
    Logger::output(LogLevel::Error, "", "BASS: Device died a painful death.");
    {
        // The output is gone: the next wake builds it again, from scratch.
        LockGuard<Mutex> guard(idleMutex);
        idle = true;
        quiescent = true;
        outputFailed = true;
    }
    // What was playing goes on, on the output there is now, where the
    // listener was: what the dead output held was never heard.
    std::shared_ptr<CachingAudioStream> current = currentStream();
    // With nothing to carry on, no rebuild is made now; the flags set above leave it to the next
    // wake.
    if (paused || !current) {
        notifyStateObserver(false);
        return;
    }
    double heard = -1.0;
    // Mixer time since the stream began, plus the stream position it began at. Begun at mixer
    // second 100 from position 5, with the mixer now at 130, it was heard up to 35 seconds. This
    // is read before setIdle, while the offsets still belong to the dead output.
    if (current->getMixerStartOffset() >= 0.0)
        heard = mixerSeconds() - current->getMixerStartOffset() + current->getMixerStreamOffset();
    setIdle(false, true, false, true);
    // The wake may take a while, and the old position must not be applied to a different item that
    // has become current since.
    if (heard >= 0.0 && current == currentStream()) {
        // The new output starts by filling its whole buffer: what it read of
        // the stream between the seek and the seek's flush would be skipped.
        // It waits, paused, until the stream is where the listener was.
        mixer->flushAndPause();
        actuallySeekTime(int(heard * 1000.0), false);
        if (!paused)
            mixer->start();
    }
    notifyStateObserver(false);
}

void AudioPlayer::OnAudioRouteChanged(void* user, const std::string& name, const std::string& type)
{
    static_cast<AudioPlayer*>(user)->onAudioRouteChanged(name, type, {});
}

void AudioPlayer::setAudioRoute(const std::string& name, const std::string& type,
    const std::vector<std::shared_ptr<NetworkConnection>>& connections)
{
    onAudioRouteChanged(name, type, connections);
}

void AudioPlayer::onAudioRouteChanged(const std::string& name, const std::string& type,
    const std::vector<std::shared_ptr<NetworkConnection>>& connections)
{
    bool wake = false;
    {
        LockGuard<Mutex> route(routeMutex);
        wake = renewRendererForRoute(name, type, connections);
    }
    // idleMutex comes before routeMutex.
    if (wake) {
        LockGuard<Mutex> guard(idleMutex);
        leaveIdle(true);
    }
}

// Returns whether the caller should wake the player, which it must do after releasing routeMutex.
// Without a renewal only the remembered route changes.
bool AudioPlayer::renewRendererForRoute(const std::string& name, const std::string& type,
    const std::vector<std::shared_ptr<NetworkConnection>>& connections)
{
    routeMutex.assertHeld();
    Logger::output(LogLevel::Debug, "", "BASS: Audio route changed to %s (%s).", name, type);
    const bool dlna = type == "DLNA";
    const bool lastDlna = lastRouteType == "DLNA";
    // A new renderer is needed when DLNA is entered or left, when one DLNA device replaces
    // another, and when "JACK" follows another type. Leaving "JACK" for a type other than "DLNA"
    // keeps the renderer.
    const bool renew = dlna != lastDlna || (type == lastRouteType && dlna && name != lastRouteName)
        || (type == "JACK" && lastRouteType != "JACK");
    if (renew) {
        std::shared_ptr<AudioRenderer> old = getRenderer();
        double position = -1.0;
        if (std::shared_ptr<CachingAudioStream> current = currentStream())
            position = old->position(current);
        const std::string oldName = old->name();
        old->stop(false, true);
        std::shared_ptr<AudioRenderer> fresh = CreateAudioRenderer(this, type, connections);
        {
            LockGuard<Mutex> guard(rendererMutex);
            // The local pointer still holds the old renderer, so it is not destroyed while
            // rendererMutex is held.
            renderer = fresh;
        }
        Logger::output(LogLevel::Debug, "",
            "BASS: Switching to audio renderer %s for route %s (current renderer: %s) at position %.1f sec.",
            fresh->name(), type, oldName, position);
        // Must follow the swap: reconfigureMixer fetches the renderer through getRenderer and
        // attaches the rebuilt mixer to it.
        reconfigureMixer(true, false);
        if (position >= 0)
            actuallySeekTime(int(position * 1000), false);
    }
    lastRouteName = name;
    lastRouteType = type;
    return renew && !paused;
}

void AudioPlayer::onNetworkSwitch(NetworkType type)
{
    if (settings->networkType.exchange(type) == type)
        return;
    Logger::output(LogLevel::Info, "", "BASS: Network switched to %d.", int(type));
    NetworkRequest::networkType = int(type);
    // The setting was changed before this lock is taken, and enqueue reads it and lists its stream
    // under the same lock. A stream added at this moment is therefore either in this loop or
    // already has the new type.
    LockGuard<RecursiveMutex> guard(streamsMutex);
    for (const auto& stream : streams)
        stream->onNetworkSwitch(type);
    playQueue->onNetworkSwitch();
}

void AudioPlayer::registerForNetworkChanges()
{
    Logger::output(LogLevel::Debug, "", "Network Cost: Registering for network cost changes.");
    // Runs on the monitor's thread; the player is never destroyed.
    NetworkPathMonitor::Get().start([this](bool constrained, bool expensive) {
        // One path change makes two reports. Going from neither flag to both, the host first hears
        // constrained and cheap, then constrained and expensive.
        onNetworkConstraintFlagChanged(constrained);
        onNetworkCostFlagChanged(expensive);
    });
}

// Runs on the network path monitor's thread.
void AudioPlayer::onNetworkConstraintFlagChanged(bool constrained)
{
    {
        LockGuard<Mutex> guard(networkCostMutex);
        networkConstrained = constrained;
    }
    notifyNetworkCostChangeObserver();
}

// Runs on the network path monitor's thread.
void AudioPlayer::onNetworkCostFlagChanged(bool expensive)
{
    {
        LockGuard<Mutex> guard(networkCostMutex);
        networkExpensive = expensive;
    }
    notifyNetworkCostChangeObserver();
}

// Sends both flags as one snapshot, without comparing them to the last report, so the host may
// hear the same state twice.
void AudioPlayer::notifyNetworkCostChangeObserver()
{
    NetworkCostChangeCallback callback;
    void* context;
    bool constrained;
    bool expensive;
    {
        LockGuard<Mutex> guard(networkCostMutex);
        callback = networkCostCallback;
        context = networkCostContext;
        constrained = networkConstrained;
        expensive = networkExpensive;
    }
    Logger::output(LogLevel::Debug, "", "Network Cost: Updated to %s, %s.",
        constrained ? "constrained" : "unconstrained", expensive ? "expensive" : "cheap");
    if (callback)
        callback(context, constrained, expensive);
}

void AudioPlayer::setNetworkCostChangeCallback(NetworkCostChangeCallback callback, void* context)
{
    {
        LockGuard<Mutex> guard(networkCostMutex);
        networkCostCallback = callback;
        networkCostContext = context;
    }
    // A new callback hears the current state at once, on the caller's thread, instead of waiting
    // for the next change.
    notifyNetworkCostChangeObserver();
}
