#pragma once

#include "core/Mutex.h"
#include "core/NetworkType.h"
#include "platform/audio/bass.h"
#include "player/AudioRenderer.h"
#include "streams/CachingAudioStreamHandler.h"
#include "visuals/VisualizerFrameSource.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

struct AnalysisResult;
struct AudioDevice;
class AudioDeviceManager;
class CachingAudioStream;
class MediaItem;
class MediaSource;
class Mixer;
class NetworkConnection;
class PlayerInfo;
class PlayQueue;
struct PlayerState;
class Settings;
class TimerQueue;
class TrackAnalyzer;

// The process-wide player behind the host API: made on the first Get() and
// never destroyed. It keeps the ordered list of open caching streams (entry 0
// plays or fades out; one or two follow, three during a crossfade), decides
// when each opens, enters the mixer, pauses, resumes or is closed, follows the
// current item with a crossfade, a gapless hand-over or a pause in the mixer,
// keeps the output awake only while something may sound, reports its state to
// the host from the "Player State Thread", feeds the visualiser from the
// "Player FFT Thread", follows device and network changes, and bridges the
// loudness analyzer and the cache-completion reports to the host.
//
// Construction wires the settings, play queue, renderer, device manager,
// mixer, disk-cache manager and analyzer together and sets up the audio
// library; it opens no output device and starts no player thread. The first
// enqueue builds the mixer pipeline and starts both player threads.
//
// Threads: host threads call the public operations; the worker pool runs the
// opens ("Opening Thread"), seeks, idling, and the stream notifications that
// the caching and gapless streams post; the "Buffering Queue Thread" reports
// buffering changes and a reader's "Buffering Thread" caching completion. No
// audio-library callback runs player code itself except through the pool.
//
// Lock order, outermost first (a thread holding one takes only later ones):
// transportMutex, silenceMutex, idleMutex, routeMutex, openMutex, initMutex,
// streamsMutex, dyingMutex, then other components' locks. stateMutex,
// stateCallbackMutex, fftMutex and the small callback-pair locks are leaves;
// the host's state callback runs with stateCallbackMutex held, every other
// host callback with no player lock held.
class AudioPlayer : public CachingAudioStreamHandler,
                    public AudioRendererObserver,
                    public VisualizerFrameSource {
public:
    // The host's state callback: (context, identifier, state, time, duration,
    // volume, buffered, rate, dynamicBoost, silenceCompression, transcoding,
    // container, codec, bitrate, looping). Runs on the "Player State Thread";
    // the strings live for the call only; it must not enable or disable state
    // changes.
    using StateChangeCallback = void (*)(void* context, const std::string& identifier,
        const std::string& state, double time, double duration, double volume, double buffered, double rate,
        bool dynamicBoost, bool silenceCompression, bool transcoding, const std::string& container,
        const std::string& codec, int bitrate, bool looping);
    // (context, device name, detail); detail is always empty.
    using AudioDeviceChangeCallback
        = void (*)(void* context, const std::string& name, const std::string& detail);
    // (context, constrained, expensive).
    using NetworkCostChangeCallback = void (*)(void* context, bool constrained, bool expensive);
    // (context, analysis result JSON); runs on "tavrin-analyzer".
    using AnalysisCompleteCallback = void (*)(void* context, const std::string& json);
    // (context, item uuid); runs on a worker-pool thread.
    using PlayerCacheCompleteCallback = void (*)(void* context, const std::string& uuid);

    static AudioPlayer& Get();
    // The same player, as a shared pointer that never deletes it.
    static std::shared_ptr<AudioPlayer> GetShared();

    // Set by the host before the first Get() (the plug-in path is read once,
    // by the constructor). No validation: values are stored as given.
    static void SetPluginPath(const std::string& path);
    static void SetAudioSessionId(int id);
    static int GetSessionId();
    static void SetOutputIsBluetooth(bool bluetooth);
    static void SetPreferredAudioImplementation(const std::string& implementation);
    static std::string GetPreferredAudioImplementation();

    AudioPlayer(const AudioPlayer&) = delete;
    AudioPlayer& operator=(const AudioPlayer&) = delete;

    std::shared_ptr<PlayerInfo> getPlayerInfo() const;
    const std::shared_ptr<Settings>& getSettings() const { return settings; }
    const std::shared_ptr<Mixer>& getMixer() const { return mixer; }
    std::shared_ptr<AudioRenderer> getRenderer() const EXCLUDES(rendererMutex);
    const std::shared_ptr<PlayQueue>& getPlayQueue() const { return playQueue; }
    const std::shared_ptr<AudioDeviceManager>& getDeviceManager() const { return deviceManager; }

    // Loads one format add-on (a path, or an entry function with
    // BASS_PLUGIN_PROC) and logs its formats; a failure is logged and skipped.
    static void LoadPlugin(const std::string& name, const char* file, int flags);

    // --- The stream queue (host threads) ---

    // Appends an item. Every item after the first is queued paused. The first
    // item of an empty list builds the pipeline (once) and wakes the output
    // unless it is queued paused; it opens at once, later ones when their
    // predecessor is fully cached.
    void enqueue(const std::shared_ptr<MediaItem>& item, bool paused);
    // Takes the first item with this identifier out; with fade it fades out
    // and is closed at the end of the fade, else it is closed at once. With
    // kickOffNext, when it was the current item, the item after it is made to
    // play at once (it stays paused while the player is paused); an item
    // further back only has its successor follow the item before it. The host
    // API passes (id, true, true, null).
    void remove(const std::string& identifier, bool kickOffNext, bool fade,
        const std::shared_ptr<CachingAudioStream>& hint);
    // Identifiers of the current and the next item (0 to 2 entries).
    std::vector<std::string> queue();

    // The stream counted as playing (entry 1 once a crossfade passes its
    // switch point), or null.
    std::shared_ptr<CachingAudioStream> currentStream();
    std::shared_ptr<CachingAudioStream> nextStream();
    std::shared_ptr<CachingAudioStream> streamBefore(
        const std::shared_ptr<CachingAudioStream>& target, bool matchIdentifier);
    std::shared_ptr<CachingAudioStream> streamAfter(const std::shared_ptr<CachingAudioStream>& target);
    // Decides how the stream after `current` follows it: a crossfade with a
    // start delay, a gapless connection, or a pause in the mixer. An incoming
    // item that already sounds is left as it is.
    void scheduleNextStream(const std::shared_ptr<CachingAudioStream>& current);

    // --- Transport (host threads) ---

    // Resume: false only when the output could not be woken.
    bool play();
    void pause(bool immediate);
    // The paused flag before the call; false (nothing done) without a current stream.
    bool playPause();
    void stop();
    // Seeks on the worker pool; a negative target is taken as 0.
    void seekTime(int ms);
    void seekRelative(int deltaMs);
    // The seek itself (a pool job, or the route change's rebuild).
    void actuallySeekTime(int ms, bool stopRenderer);
    // The item time the listener has heard of a stream: its decoder's
    // position less what the output still holds of it.
    double heardPosition(const std::shared_ptr<CachingAudioStream>& stream);
    void onInterruption(bool started, bool shouldResume, bool duckOnly);
    // The mixer's silent keep-alive channel: the engine only switches it off
    // (at enqueue, resume and stop); an embedding may switch it on.
    void playSilence(bool on);
    // Not called by this engine: priming the output and the application's
    // background state, kept for an embedding that has them.
    bool leaveIdleSlightly(bool force);
    void onApplicationSuspended();
    void onApplicationResumed();

    // --- State reporting ---

    // The 14-value snapshot (see StateChangeCallback). Also applies the
    // pre-cache rule (opens the next item once the current one is fully
    // cached) and, with nothing queued, lets the output go idle. Any thread.
    void state(std::string& identifier, std::string& state, double& time, double& duration, double& volume,
        double& buffered, double& rate, bool& dynamicBoost, bool& silenceCompression, bool& transcoding,
        std::string& container, std::string& codec, int& bitrate, bool& looping);
    // The current stream's state word, or "stopped".
    std::string state();
    std::string playState(const std::shared_ptr<CachingAudioStream>& stream);
    // Wakes the state thread; force sends a report even when nothing changed.
    void notifyStateObserver(bool force) EXCLUDES(stateMutex);
    void setStateChangeCallback(StateChangeCallback callback, void* context);
    // Both wait for a state callback in progress.
    void enableStateChanges();
    void disableStateChanges();
    // Seconds; stored as given (0 sends on every pass).
    void setStateChangeMaxInterval(int seconds);
    float volume();
    double progress();

    // VisualizerFrameSource (the host's frame thread).
    void getLatestFrequencyValues(std::vector<float>& values, bool wanted) override;
    unsigned int getLatestSampleRate() override;
    int getLatestProgress() override;

    // --- Settings pass-through (host threads) ---
    // Each stores its value in Settings and applies it where it takes effect
    // at once; those that reach the open streams apply it to the current and
    // next stream first.

    void setVolume(float percent);
    void slideVolume(float percent, int ms);
    // A rate that is not a finite number above 0 is refused.
    void setRate(float rate);
    void setLooping(bool looping);
    void setDynamicBoost(bool on);
    void setLimiter(bool on);
    void setSilenceCompression(bool on);
    void setPreampGain(float dB);
    void setEqualizerPreampGain(float dB);
    // Lists of unequal length change nothing.
    void setEqualizerValues(const std::vector<int>& frequencies, const std::vector<float>& gains);
    void setCachingLimitWiFi(int items);
    void setCachingLimitCellular(int items);
    void setPrecacheNetworkSpeed(int mbits);
    void setTranscodeBitrateThreshold(int kbps);
    void setTranscodeBitrateThresholdCellular(int kbps);
    void setConversionBitrate(int kbps);
    void setConversionMixdownToStereo(bool mixdown);
    void setMixdownToStereo(bool mixdown);
    void setPreferDownloadedMedia(PreferDownloadedMedia prefer);
    void setSourceMatchingMode(DeviceSourceMatching mode);
    void setHighQualityVisualizers(bool highQuality);
    void setAudioBufferSize(int size);
    // Library-wide audio-library configuration.
    void setDsdGain(int gain);
    void setSampleRateQuality(int quality);
    void setPlayQueue(const std::shared_ptr<MediaSource>& source, const std::string& path);

    // --- Set-up ---

    // The one-time pipeline set-up; true when this call performed it.
    bool initialize(bool paused) EXCLUDES(initMutex);
    // (rate, channels) of the current item's part; (44100, 2) where it says nothing.
    std::pair<int32_t, int32_t> getCurrentStreamSampleRateAndChannels();

    // --- Devices, routes and the network ---

    std::vector<std::shared_ptr<AudioDevice>> getAudioDevices();
    // The host picks an output device by uid; empty means the system default.
    void setAudioDevice(const std::string& uuid);
    // Stores the pair and reports the current device's name at once, on the
    // caller's thread, unless it equals the name reported last.
    void setAudioDeviceChangeCallback(AudioDeviceChangeCallback callback, void* context);
    void notifyAudioDeviceChangeObserver();
    // Rebuilds the output for the current item, keeping its position.
    void resetDevice(bool soft, bool force);
    void setAudioExclusiveMode(bool enabled);
    // For an embedding that reports audio routes; nothing on this platform does.
    void setAudioRoute(const std::string& name, const std::string& type,
        const std::vector<std::shared_ptr<NetworkConnection>>& connections);
    // The host reports the kind of network.
    void onNetworkSwitch(NetworkType type);

    // The cost of the current network path, reported to the host as
    // (context, constrained, expensive). Setting the callback reports at once
    // on the caller's thread; later reports come from the path monitor's thread.
    void setNetworkCostChangeCallback(NetworkCostChangeCallback callback, void* context);
    void onNetworkConstraintFlagChanged(bool constrained);
    void onNetworkCostFlagChanged(bool expensive);
    void notifyNetworkCostChangeObserver();

    // --- Analysis and cache completion ---

    // Replaces the set of uuids to analyse: removed ones are cancelled, added
    // ones that are fully cached are submitted at once.
    void setAnalysisSet(const std::vector<std::string>& uuids);
    void setAnalysisCompleteCallback(AnalysisCompleteCallback callback, void* context);
    // Rewrites the ramps of the current or next item with this uuid from the
    // JSON ({"startRamp": [{"t", "db"}...], "endRamp": [...]}) and re-times
    // the pending transition.
    void injectTrackAnalysis(const std::string& uuid, const std::string& json);
    // Replaces the set of uuids whose completed caching the host hears of;
    // one already fully cached is reported at once, from a worker-pool thread.
    void setCacheCompletionSet(const std::vector<std::string>& uuids);
    void setCacheCompleteCallback(PlayerCacheCompleteCallback callback, void* context);
    // Whether a fully cached file for the uuid is known, and its path.
    bool resolveCachedPath(const std::string& uuid, std::string& path);
    void onTrackCachedForAnalysis(const std::string& uuid, const std::string& path);
    void onTrackCachedForApp(const std::string& uuid);
    void onAnalysisComplete(const std::string& uuid, const AnalysisResult& result);

    // --- Notifications ---

    // CachingAudioStreamHandler: slots 0 to 2 on worker-pool threads, buffering
    // on the "Buffering Queue Thread", caching complete on a reader's thread.
    void onStreamSprangToLife(const std::shared_ptr<CachingAudioStream>& stream) override;
    void onStreamGaveLastByte(const std::shared_ptr<CachingAudioStream>& stream) override;
    void onStreamEnded(const std::shared_ptr<CachingAudioStream>& stream) override;
    void onStreamBuffering(const std::shared_ptr<CachingAudioStream>& stream, bool buffering) override;
    // Under per-track matching, resets the device to the format of a current
    // stream that has started and that the mixer cannot take as it is.
    void matchDeviceToSoundingStream(const std::shared_ptr<CachingAudioStream>& stream);
    void onStreamCompletedCaching(const std::shared_ptr<CachingAudioStream>& stream) override;
    // AudioRendererObserver: the renderer of this engine never asks for it.
    void onFlushRequested(double seconds) override;

    // Audio-library procedures and listeners handed to other components.
    static void OnChannelPaused(HSYNC handle, DWORD channel, DWORD data, void* user);
    static void AsyncOnChannelPaused(HSYNC handle, DWORD channel, DWORD data, void* user);
    static void OnDeviceFailure(HSYNC handle, DWORD channel, DWORD data, void* user);
    static void OnDefaultAudioDeviceChanged(void* player);
    static void OnAudioRouteChanged(void* player, const std::string& name, const std::string& type);

private:
    AudioPlayer();
    // Never called: the player lives until the process ends.
    ~AudioPlayer() override;

    static AudioPlayer*& GetSingletonPointerRef();
    static void CreateSingletonStatic();

    // The stream queue.
    void asyncOpenStream(const std::shared_ptr<CachingAudioStream>& stream, bool paused);
    void openStream(const std::shared_ptr<CachingAudioStream>& stream, bool paused);
    // rewindSounding: a seek re-times the crossfade from scratch, so an
    // incoming item that already sounds starts again later.
    void scheduleNextStream(const std::shared_ptr<CachingAudioStream>& current, bool rewindSounding);
    // Removes `exact` when given (the stream that ended), else the first
    // entry with the identifier.
    void removeStream(const std::string& identifier, const std::shared_ptr<CachingAudioStream>& exact,
        bool kickOffNext, bool fade, const std::shared_ptr<CachingAudioStream>& hint);
    void getRidOfStream(const std::shared_ptr<CachingAudioStream>& stream);
    void playStreamImmediately(const std::shared_ptr<CachingAudioStream>& stream);
    void pauseWithFade(const std::shared_ptr<CachingAudioStream>& stream, bool kill);
    std::shared_ptr<CachingAudioStream> getAndClearDyingStream(DWORD channel) EXCLUDES(dyingMutex);
    void resetOtherMixerOffsets(const std::shared_ptr<CachingAudioStream>& keep);
    void dumpStreamTimes();
    void onChannelPaused(DWORD channel);
    // Stops a pausing stream's mixer channel (and the other side of its
    // crossfade) and parks its decoder where the listener is; after a pause
    // fade (fadeEnded), a long-form item 0.9 s before.
    void holdPausedStreamLocked(const std::shared_ptr<CachingAudioStream>& pausing, bool fadeEnded)
        REQUIRES(transportMutex);
    // Moves a paused stream's decoder to `seconds` and drops what the output
    // holds, so that the resume goes on from there.
    void rewindPausedStream(const std::shared_ptr<CachingAudioStream>& stream, double seconds);
    // The other side of a crossfade that is running or waiting to start
    // with `current`, or null.
    std::shared_ptr<CachingAudioStream> crossfadePartner(const std::shared_ptr<CachingAudioStream>& current);
    double mixerSeconds();

    // The current stream's, then the next stream's, effect switch.
    void applyToCurrentAndNext(void (CachingAudioStream::*effect)(bool), bool on);

    // Transport and idling.
    void resumeWithFade();
    bool setIdle(bool idle, bool wakeRestoresVolume, bool evenWhilePlayingSilence, bool idleAfterDelay)
        EXCLUDES(idleMutex);
    void enterIdle(bool afterDelay) EXCLUDES(idleMutex);
    void finishEnteringIdle(bool afterDelay) EXCLUDES(idleMutex);
    bool leaveIdle(bool restoreVolume) REQUIRES(idleMutex);
    void suspend();
    void retryResumeAfterInterruption(unsigned attempt);

    // State reporting and the spectrum feed.
    void stateObserverThread();
    void frequencyValueThread();
    void notifyStateObserver(const PlayerState& report);

    // Devices, routes and the network.
    void reconfigureMixer(bool force, bool soft);
    void onAudioRouteChanged(const std::string& name, const std::string& type,
        const std::vector<std::shared_ptr<NetworkConnection>>& connections);
    // True when the output must be woken afterwards.
    bool renewRendererForRoute(const std::string& name, const std::string& type,
        const std::vector<std::shared_ptr<NetworkConnection>>& connections) REQUIRES(routeMutex);
    void onDeviceFailed();
    void registerForNetworkChanges();

    static std::string g_pluginPath;
    static std::atomic<int32_t> g_sessionId; // set by the host on any thread, read by the mixer's set-up
    static std::atomic<bool> g_outputIsBluetooth;
    static Mutex g_preferredAudioInterfaceMutex;
    static std::string g_preferredAudioInterface GUARDED_BY(g_preferredAudioInterfaceMutex);

    // The stream queue and the one-time set-up.
    // Aligned as a 64-bit word, so the atomic below is lock-free with every
    // compiler (clang otherwise calls libatomic for it).
    struct alignas(8) Format {
        int32_t rate;
        int32_t channels;
    };
    std::atomic<Format> requestedFormat {Format {0, 0}};
    Mutex initMutex;
    bool initialized GUARDED_BY(initMutex) = false;
    std::atomic<bool> initializedFlag {false}; // initialized, for lock-free readers
    int32_t outputLatency GUARDED_BY(initMutex) = -1;
    // The set-up built a real output that no wake has started yet.
    std::atomic<bool> freshOutput {false};
    // Guards the list, the analysis sets, and the items' ramps, overlap and
    // ramp-in, which the player alone writes after enqueue.
    RecursiveMutex streamsMutex;
    std::deque<std::shared_ptr<CachingAudioStream>> streams GUARDED_BY(streamsMutex);
    Mutex openMutex;
    Mutex dyingMutex;
    std::map<DWORD, std::shared_ptr<CachingAudioStream>> dyingStreams GUARDED_BY(dyingMutex);

    // Transport and idling.
    RecursiveMutex transportMutex;
    std::atomic<bool> paused {true};
    std::atomic<bool> inBackground {false};
    std::atomic<bool> interrupted {false};
    std::atomic<bool> resumeAfterInterruption {false};
    std::atomic<bool> quiescent {true};
    // The output device failed: the next wake rebuilds it from scratch.
    std::atomic<bool> outputFailed {false};
    std::atomic<bool> suspended {false};
    Mutex idleMutex;
    std::chrono::steady_clock::time_point idleSince GUARDED_BY(idleMutex);
    bool idle GUARDED_BY(idleMutex) = true;
    bool enteringIdle GUARDED_BY(idleMutex) = false;
    // The crossfade side that a pause stopped beside the current stream, to
    // be resumed with it.
    std::shared_ptr<CachingAudioStream> pausedPartner GUARDED_BY(transportMutex);
    // Its mixer channel (0 for none), for the scheduling rules, which run
    // under locks that come after transportMutex; written with pausedPartner.
    std::atomic<DWORD> pausedPartnerChannel {0};

    const std::shared_ptr<Settings> settings;
    std::shared_ptr<Mixer> mixer;

    // State reporting and the spectrum feed.
    Mutex fftMutex;
    ConditionVariable fftCondition;
    std::vector<float> frequencyValues GUARDED_BY(fftMutex);
    std::atomic<int32_t> latestProgress {0};
    std::atomic<unsigned int> latestSampleRate {0};
    std::atomic<bool> fftThreadRunning {true};
    std::atomic<bool> frequencyDataWanted {true}; // written under fftMutex
    Mutex stateCallbackPairMutex; // a leaf: the callback and its context are read as one pair
    StateChangeCallback stateChangeCallback GUARDED_BY(stateCallbackPairMutex) = nullptr;
    void* stateChangeContext GUARDED_BY(stateCallbackPairMutex) = nullptr;
    Mutex stateCallbackMutex; // held while the host's state callback runs
    std::atomic<bool> stateThreadRunning {true};
    bool stateChangesEnabled GUARDED_BY(stateCallbackMutex) = true;
    ConditionVariable stateCondition;
    Mutex stateMutex;
    bool forceStateNotify GUARDED_BY(stateMutex) = false;

    const std::shared_ptr<PlayQueue> playQueue;
    std::atomic<int32_t> stateChangeMaxInterval {5}; // seconds

    Mutex silenceMutex;
    std::atomic<bool> playingSilence {false};

    // Devices, routes and the network.
    Mutex routeMutex;
    Mutex deviceReportMutex; // a leaf: the host is called after it is released
    AudioDeviceChangeCallback deviceChangeCallback GUARDED_BY(deviceReportMutex) = nullptr;
    void* deviceChangeContext GUARDED_BY(deviceReportMutex) = nullptr;
    std::string lastReportedDeviceName GUARDED_BY(deviceReportMutex);
    bool forceDeviceReport GUARDED_BY(deviceReportMutex) = true;
    std::string lastRouteName GUARDED_BY(routeMutex);
    std::string lastRouteType GUARDED_BY(routeMutex);
    Mutex networkCostMutex; // a leaf: the host is called after it is released
    NetworkCostChangeCallback networkCostCallback GUARDED_BY(networkCostMutex) = nullptr;
    void* networkCostContext GUARDED_BY(networkCostMutex) = nullptr;
    bool networkExpensive GUARDED_BY(networkCostMutex) = false;
    bool networkConstrained GUARDED_BY(networkCostMutex) = false;
    std::shared_ptr<AudioDeviceManager> deviceManager;
    // Replaced only by a route change (under routeMutex); read by every thread.
    mutable Mutex rendererMutex; // a leaf
    std::shared_ptr<AudioRenderer> renderer GUARDED_BY(rendererMutex);

    // Analysis and cache completion.
    std::unique_ptr<TrackAnalyzer> trackAnalyzer;
    std::unordered_set<std::string> analysisSet GUARDED_BY(streamsMutex);
    Mutex analysisCallbackMutex; // a leaf
    AnalysisCompleteCallback analysisCompleteCallback GUARDED_BY(analysisCallbackMutex) = nullptr;
    void* analysisCallbackContext GUARDED_BY(analysisCallbackMutex) = nullptr;
    std::unordered_set<std::string> cacheCompletionSet GUARDED_BY(streamsMutex);
    std::unordered_set<std::string> reportedCacheCompletions GUARDED_BY(streamsMutex);
    Mutex cacheCallbackMutex; // a leaf
    PlayerCacheCompleteCallback cacheCompleteCallback GUARDED_BY(cacheCallbackMutex) = nullptr;
    void* cacheCallbackContext GUARDED_BY(cacheCallbackMutex) = nullptr;

    // Delayed jobs (the idle delay, the resume retries) wait here, not on a
    // worker, and run on the pool when due.
    std::unique_ptr<TimerQueue> timers;
};
