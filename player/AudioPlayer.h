#pragma once

#include "core/NetworkType.h"
#include "player/AudioRenderer.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

class AudioDeviceManager;
class CachingAudioStream;
class MediaSource;
class Mixer;
class PlayerInfo;
class PlayQueue;
class Settings;
class TrackAnalyzer;

// The process-wide player behind the host API: made on the first Get() and
// never destroyed. Construction wires the settings, play queue, renderer,
// device manager, mixer, disk-cache manager and analyzer together and sets up
// the audio library; it opens no output device and starts no player thread.
//
// What is built so far: construction and the add-ons, the process-wide
// statics, the settings setters that do not reach the open streams, and the
// network-cost report.
// The stream queue and transitions, transport, state reporting, device and
// network handling and the analysis bridge add their members to this class;
// the fields they need and the lock order they follow are already laid out
// below.
//
// Lock order, outermost first (a thread holding one takes only later ones):
// transportMutex, silenceMutex, idleMutex, routeMutex, openMutex, initMutex,
// streamsMutex, dyingMutex, then other components' locks. stateMutex,
// stateCallbackMutex and fftMutex are leaves.
class AudioPlayer : public AudioRendererObserver {
public:
    static AudioPlayer& Get();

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
    const std::shared_ptr<AudioRenderer>& getRenderer() const { return renderer; }

    // Loads one format add-on (a path, or an entry function with
    // BASS_PLUGIN_PROC) and logs its formats; a failure is logged and skipped.
    static void LoadPlugin(const std::string& name, const char* file, int flags);

    // Settings pass-through (host threads). Each stores its value in Settings
    // and applies it where the value takes effect at once.
    void setVolume(float percent);
    void slideVolume(float percent, int ms);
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
    // Coming with the stream queue, as they re-time the open streams:
    // setRate, setLooping, setDynamicBoost, setLimiter, setSilenceCompression.

    // The cost of the current network path, reported to the host as
    // (context, constrained, expensive). Setting the callback reports at once
    // on the caller's thread; later reports come from the path monitor's thread.
    using NetworkCostChangeCallback = void (*)(void* context, bool constrained, bool expensive);
    void setNetworkCostChangeCallback(NetworkCostChangeCallback callback, void* context);
    void onNetworkConstraintFlagChanged(bool constrained);
    void onNetworkCostFlagChanged(bool expensive);
    void notifyNetworkCostChangeObserver();

    // The renderer of this engine never requests a flush. The seek it would
    // ask for comes with transport; until then a request is logged and refused.
    void onFlushRequested(double seconds) override;

private:
    AudioPlayer();
    ~AudioPlayer() = delete;

    static AudioPlayer*& GetSingletonPointerRef();
    void registerForNetworkChanges();
    static void CreateSingletonStatic();

    static std::string g_pluginPath;
    static int32_t g_sessionId;
    static std::atomic<bool> g_outputIsBluetooth;
    static std::mutex g_preferredAudioInterfaceMutex;
    static std::string g_preferredAudioInterface; // guarded by g_preferredAudioInterfaceMutex

    // The stream queue and the one-time set-up.
    std::pair<int32_t, int32_t> requestedFormat {0, 0};
    bool initialized = false; // guarded by initMutex
    std::mutex initMutex;
    int32_t outputLatency = -1;
    std::deque<std::shared_ptr<CachingAudioStream>> streams; // guarded by streamsMutex
    std::map<uint32_t, std::shared_ptr<CachingAudioStream>> dyingStreams; // guarded by dyingMutex
    std::recursive_mutex streamsMutex;
    std::mutex openMutex;
    std::mutex dyingMutex;

    // Transport and idling.
    std::recursive_mutex transportMutex;
    std::atomic<bool> paused {true};
    std::atomic<bool> inBackground {false};
    std::atomic<bool> interrupted {false};
    std::atomic<bool> resumeAfterInterruption {false};
    std::atomic<bool> quiescent {true};
    std::atomic<bool> suspended {false};
    std::chrono::steady_clock::time_point idleSince;
    bool idle = true; // guarded by idleMutex
    bool enteringIdle = false; // guarded by idleMutex
    std::mutex idleMutex;

    const std::shared_ptr<Settings> settings;
    std::shared_ptr<Mixer> mixer;

    // State reporting and the spectrum feed.
    std::mutex fftMutex;
    std::condition_variable fftCondition;
    std::vector<float> frequencyValues; // guarded by fftMutex
    std::atomic<int32_t> latestProgress {0};
    std::mutex stateCallbackMutex;
    std::condition_variable stateCondition;
    std::mutex stateMutex;
    bool forceStateNotify = false; // guarded by stateMutex

    const std::shared_ptr<PlayQueue> playQueue;
    int32_t stateChangeMaxInterval = 5; // seconds

    std::mutex silenceMutex;
    std::atomic<bool> playingSilence {false};

    // Devices, routes and the network.
    std::mutex routeMutex;
    std::string lastRouteName; // guarded by routeMutex
    std::string lastRouteType; // guarded by routeMutex
    std::mutex networkCostMutex; // a leaf: the host is called after it is released
    NetworkCostChangeCallback networkCostCallback = nullptr; // guarded by networkCostMutex
    void* networkCostContext = nullptr; // guarded by networkCostMutex
    bool networkExpensive = false; // guarded by networkCostMutex
    bool networkConstrained = false; // guarded by networkCostMutex
    std::shared_ptr<AudioDeviceManager> deviceManager;
    std::shared_ptr<AudioRenderer> renderer;

    // Analysis.
    std::unique_ptr<TrackAnalyzer> trackAnalyzer;
};
