/*
 * Builds the playback engine on the first Get() and puts the host's controls in front of it. The
 * constructor sets library options and creates the renderer, device manager, mixer and analyser,
 * making parts before those that take them. Setters store their value in the shared Settings and,
 * where running audio or the queue has to follow, also call the mixer, the queue or the current
 * and next streams. initialize() is a later, one-time step that builds the pipeline for the
 * current item's format and starts two detached threads on the player.
 */
#include "player/AudioPlayer.h"

#include "analysis/TrackAnalyzer.h"
#include "cache/DiskCacheManager.h"
#include "core/Logger.h"
#include "core/Settings.h"
#include "core/ThreadPool.h"
#include "core/TimerQueue.h"
#include "media/MediaPart.h"
#include "media/PlayQueue.h"
#include "platform/audio/BassLog.h"
#include "platform/audio/NetworkPathMonitor.h"
#include "platform/audio/bass.h"
#include "player/AudioDeviceManager.h"
#include "player/Mixer.h"
#include "streams/CachingAudioStream.h"
#include "streams/OpusStreamPlugin.h"
#include "visuals/VisualizerHost.h"

#include <curl/curl.h>

#include <cmath>
#include <system_error>
#include <thread>

// State kept outside the instance, so the host can set it without creating the player.
std::string AudioPlayer::g_pluginPath;
std::atomic<int32_t> AudioPlayer::g_sessionId {-1};
std::atomic<bool> AudioPlayer::g_outputIsBluetooth {false};
Mutex AudioPlayer::g_preferredAudioInterfaceMutex;
std::string AudioPlayer::g_preferredAudioInterface;

namespace {

std::once_flag g_singletonOnce;

// Logs "<prefix> version a.b.c.d" from a 0xAABBCCDD version word.
void LogVersion(const char* prefix, DWORD version)
{
    // One byte per part, highest first: 0x02041100 is logged as 2.4.17.0.
    Logger::output(LogLevel::Info, "", "%s version %d.%d.%d.%d", prefix, int((version >> 24) & 0xff),
        int((version >> 16) & 0xff), int((version >> 8) & 0xff), int(version & 0xff));
}

void SetConfig(DWORD option, DWORD value, const char* call)
{
    if (!BASS_SetConfig(option, value))
        LogBassError(call);
}

void LogCurlVersion()
{
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    if (!info)
        return;
    std::string protocols;
    // The list ends with a null pointer. The space before each name also separates the first one
    // from "protocols:" in the log line.
    for (const char* const* protocol = info->protocols; protocol && *protocol; ++protocol)
        protocols += std::string(" ") + *protocol;
    Logger::output(LogLevel::Info, "", "BASS: Curl version is %s (protocols:%s; ssl: %s; libz: %s; DNS: %s).",
        info->version ? info->version : "", protocols, info->ssl_version ? info->ssl_version : "",
        info->libz_version ? info->libz_version : "not available",
        (info->features & CURL_VERSION_ASYNCHDNS) ? "threaded" : "simple");
}

} // namespace

AudioPlayer& AudioPlayer::Get()
{
    // Concurrent first callers wait here until construction is finished. If construction throws,
    // the flag stays unset and the next call tries again.
    std::call_once(g_singletonOnce, &AudioPlayer::CreateSingletonStatic);
    return *GetSingletonPointerRef();
}

AudioPlayer*& AudioPlayer::GetSingletonPointerRef()
{
    static AudioPlayer* player = nullptr;
    return player;
}

// Runs inside call_once, so nothing called from here or from the constructor may use Get() or
// GetShared() on this thread: the nested call_once would never return. That is why the frame
// source is made from the local pointer.
void AudioPlayer::CreateSingletonStatic()
{
    auto* player = new AudioPlayer();
    GetSingletonPointerRef() = player;
    // The visualiser takes its spectrum frames and progress from the player.
    VisualizerHost::Get().setFrameSource(
        std::shared_ptr<VisualizerFrameSource>(player, [](VisualizerFrameSource*) {}));
}

// The empty deleter keeps the singleton alive when the last copy goes. Each call makes a separate
// count, so use_count() says nothing about other holders.
std::shared_ptr<AudioPlayer> AudioPlayer::GetShared()
{
    return std::shared_ptr<AudioPlayer>(&Get(), [](AudioPlayer*) {});
}

// The TimerQueue and TrackAnalyzer held by unique_ptr must be complete types where the destructor
// is defined, as they are here through the includes.
AudioPlayer::~AudioPlayer() = default;

void AudioPlayer::SetPluginPath(const std::string& path)
{
    // Affects the add-ons only if set before the first Get(), because the constructor builds their
    // file paths from it once.
    g_pluginPath = path;
}

void AudioPlayer::SetAudioSessionId(int id)
{
    g_sessionId = id;
}

int AudioPlayer::GetSessionId()
{
    return g_sessionId;
}

void AudioPlayer::SetOutputIsBluetooth(bool bluetooth)
{
    g_outputIsBluetooth = bluetooth;
}

void AudioPlayer::SetPreferredAudioImplementation(const std::string& implementation)
{
    LockGuard<Mutex> guard(g_preferredAudioInterfaceMutex);
    g_preferredAudioInterface = implementation;
}

std::string AudioPlayer::GetPreferredAudioImplementation()
{
    // The copy is made under the lock, so the caller's string is unaffected by a later change.
    LockGuard<Mutex> guard(g_preferredAudioInterfaceMutex);
    return g_preferredAudioInterface;
}

// Runs on the thread of the first Get(). Every failed library call is logged
// and construction goes on; a missing add-on only loses its formats.
AudioPlayer::AudioPlayer()
    : settings(std::make_shared<Settings>())
    , playQueue(std::make_shared<PlayQueue>(settings))
    , timers(std::make_unique<TimerQueue>(ThreadPool::Get().pool(), "Player Timers"))
{
    Logger::output(LogLevel::Debug, "", "BASS: Starting up.");
    // Must precede the first device query or BASS_Init to take effect. The device manager created
    // below queries devices in its constructor and treats number 1 as the "Default" entry.
    SetConfig(BASS_CONFIG_DEV_DEFAULT, 1, "BASS_SetConfig(BASS_CONFIG_DEV_DEFAULT, 1)");

    renderer = CreateAudioRenderer(this, std::string(), {});
    Logger::output(LogLevel::Debug, "", "BASS: Created %s audio renderer.", renderer->name());

    // Writes one line per output device.
    deviceManager = std::make_shared<AudioDeviceManager>(settings);
    deviceManager->registerForDefaultDeviceChange(&AudioPlayer::OnDefaultAudioDeviceChanged, this);
    deviceManager->registerForAudioRouteChange(&AudioPlayer::OnAudioRouteChanged, this);
    registerForNetworkChanges();

    // The mixer sets its device-failure sync whenever it builds a pipeline.
    mixer = std::make_shared<Mixer>(deviceManager, settings, &AudioPlayer::OnDeviceFailure, this);
    // The mixer was given the manager in its constructor, so the link back can be made only now.
    deviceManager->setMixer(mixer);
    renderer->setMixer(mixer->getStream());

    // A folder of "/opt/p" becomes "/opt/p/" and gives "/opt/p/libbassflac.so". An empty folder
    // stays empty, which leaves the bare file name.
    std::string folder = g_pluginPath;
    if (!folder.empty() && folder.back() != '/')
        folder += '/';
    if (!folder.empty())
        Logger::output(LogLevel::Debug, "", "BASS: Using plugin path '%s'.", folder);

    LoadPlugin("FLAC", (folder + "libbassflac.so").c_str(), 0);
    // With BASS_PLUGIN_PROC the second argument is the add-on's entry function instead of a file
    // name, so Opus support is linked in and does not depend on the plug-in folder.
    LoadPlugin("OPUS", reinterpret_cast<const char*>(&BASSOpusplugin), BASS_PLUGIN_PROC);
    LoadPlugin("APE", (folder + "libbassape.so").c_str(), 0);
    LoadPlugin("MPC", (folder + "libbass_mpc.so").c_str(), 0);
    LoadPlugin("DSD", (folder + "libbassdsd.so").c_str(), 0);

    SetConfig(BASS_CONFIG_UNICODE, 1, "BASS_SetConfig(BASS_CONFIG_UNICODE, 1)");
    SetConfig(BASS_CONFIG_DSD_GAIN, 0, "BASS_SetConfig(BASS_CONFIG_DSD_GAIN, 0)");

    LogVersion("BASS: Core", BASS_GetVersion());
    LogVersion("BASS: Mixer", BASS_Mixer_GetVersion());
    LogVersion("BASS: FX", BASS_FX_GetVersion());
    LogCurlVersion();
    Logger::output(LogLevel::Info, "", "BASS: Thread pool library is version %s", "v3.0.0 (2022-05-30)");

    SetConfig(BASS_CONFIG_UPDATETHREADS, 3, "BASS_SetConfig(BASS_CONFIG_UPDATETHREADS, 3)");
    // The size is in bytes: 262144 is 256 KiB.
    SetConfig(BASS_CONFIG_ASYNCFILE_BUFFER, 262144, "BASS_SetConfig(BASS_CONFIG_ASYNCFILE_BUFFER, 262144)");
    SetConfig(BASS_CONFIG_IOS_SESSION, 0, "BASS_SetConfig(BASS_CONFIG_IOS_SESSION, 0)");

    DiskCacheManager::Get().setSettings(settings);

    // Its worker starts at once, so analysis can run before the first enqueue.
    trackAnalyzer = std::make_unique<TrackAnalyzer>(
        [this](const std::string& uuid, const AnalysisResult& result) { onAnalysisComplete(uuid, result); });
    // A finished pre-cache is analysed (when asked for) but not reported to the host.
    playQueue->setCacheCompleteCallback(
        [this](const std::string& uuid, const std::string& path) { onTrackCachedForAnalysis(uuid, path); });
}

std::shared_ptr<AudioRenderer> AudioPlayer::getRenderer() const
{
    // Returns a counted copy taken under the lock, so the caller's renderer stays alive even if
    // the member is replaced afterwards.
    LockGuard<Mutex> guard(rendererMutex);
    return renderer;
}

void AudioPlayer::LoadPlugin(const std::string& name, const char* file, int flags)
{
    // A failed load is logged and ends here, leaving the remaining add-ons to load.
    const HPLUGIN plugin = BASS_PluginLoad(file, DWORD(flags));
    if (!plugin) {
        LogBassError("plugin = BASS_PluginLoad(file, flags)");
        return;
    }
    const BASS_PLUGININFO* info = BASS_PluginGetInfo(plugin);
    if (!info)
        return;
    std::string formats;
    // Each entry is added as " name extensions;" and the first space is erased afterwards, so one
    // entry reads "FLAC *.flac;". Null names or extensions count as empty text.
    for (DWORD i = 0; i < info->formatc && info->formats; ++i) {
        const BASS_PLUGINFORM& format = info->formats[i];
        formats += std::string(" ") + (format.name ? format.name : "") + " "
            + (format.exts ? format.exts : "") + ";";
    }
    if (!formats.empty())
        formats.erase(0, 1);
    const DWORD version = info->version;
    Logger::output(LogLevel::Info, "", "BASS: Loaded %s plug-in version %d.%d.%d.%d (%s)", name,
        int((version >> 24) & 0xff), int((version >> 16) & 0xff), int((version >> 8) & 0xff),
        int(version & 0xff), formats);
}

std::shared_ptr<PlayerInfo> AudioPlayer::getPlayerInfo() const
{
    return settings->playerInfo;
}

void AudioPlayer::setVolume(float percent)
{
    mixer->setVolume(percent);
}

void AudioPlayer::slideVolume(float percent, int ms)
{
    mixer->slideVolume(percent, ms);
}

// Open streams keep their gain; the next stream to open uses the new preamp.
void AudioPlayer::setPreampGain(float dB)
{
    settings->preampGain = dB;
}

void AudioPlayer::setEqualizerPreampGain(float dB)
{
    settings->equalizerPreampGain = dB;
    // The stored value alone would not reach a running pipeline, so the mixer is told to apply it.
    mixer->configurePreamp();
}

void AudioPlayer::setEqualizerValues(const std::vector<int>& frequencies, const std::vector<float>& gains)
{
    // Rejected input is logged and leaves the mixer's equalizer and preamp as they are.
    if (!settings->setEqualizerValues(frequencies, gains)) {
        Logger::output(LogLevel::Error, "", "BASS: Ignoring equalizer with %d frequencies and %d gains.",
            int(frequencies.size()), int(gains.size()));
        return;
    }
    mixer->configureEqualizer();
    mixer->configurePreamp();
}

void AudioPlayer::setCachingLimitWiFi(int items)
{
    settings->cachingLimitWiFi = items;
    // The refresh makes the queue look at its items again under the new limit, without holding up
    // the caller.
    playQueue->asyncRefresh();
}

void AudioPlayer::setCachingLimitCellular(int items)
{
    settings->cachingLimitCellular = items;
    playQueue->asyncRefresh();
}

void AudioPlayer::setPrecacheNetworkSpeed(int mbits)
{
    // Stored without a queue refresh, unlike the caching limits above.
    settings->precacheNetworkSpeed = mbits;
}

void AudioPlayer::setTranscodeBitrateThreshold(int kbps)
{
    settings->transcodeBitrateThreshold = kbps;
}

void AudioPlayer::setTranscodeBitrateThresholdCellular(int kbps)
{
    settings->transcodeBitrateThresholdCellular = kbps;
}

void AudioPlayer::setConversionBitrate(int kbps)
{
    settings->conversionBitrate = kbps;
}

void AudioPlayer::setConversionMixdownToStereo(bool mixdown)
{
    settings->conversionMixdownToStereo = mixdown;
}

// The mixer reads it when it builds its pipeline and whenever it adds a channel.
void AudioPlayer::setMixdownToStereo(bool mixdown)
{
    settings->mixdownToStereo = mixdown;
}

void AudioPlayer::setPreferDownloadedMedia(PreferDownloadedMedia prefer)
{
    settings->preferDownloadedMedia = prefer;
}

void AudioPlayer::setSourceMatchingMode(DeviceSourceMatching mode)
{
    settings->sourceMatchingMode = mode;
}

void AudioPlayer::setHighQualityVisualizers(bool highQuality)
{
    settings->highQualityVisualizers = highQuality;
}

void AudioPlayer::setAudioBufferSize(int size)
{
    settings->audioBufferSize = size;
}

void AudioPlayer::setDsdGain(int gain)
{
    // Goes straight to the library and is not kept in settings; the constructor starts it at 0.
    SetConfig(BASS_CONFIG_DSD_GAIN, DWORD(gain), "BASS_SetConfig(BASS_CONFIG_DSD_GAIN, gain)");
}

void AudioPlayer::setSampleRateQuality(int quality)
{
    SetConfig(BASS_CONFIG_SRC, DWORD(quality), "BASS_SetConfig(BASS_CONFIG_SRC, quality)");
}

void AudioPlayer::setPlayQueue(const std::shared_ptr<MediaSource>& source, const std::string& path)
{
    playQueue->set(source, path);
    // The source is in place before the refresh is queued, so the refresh works on the new queue.
    playQueue->asyncRefresh();
}

void AudioPlayer::setRate(float rate)
{
    // The rate divides the crossfade delay: only a finite factor above 0 plays.
    if (!std::isfinite(rate) || rate <= 0.0f) {
        // A rejected rate changes neither the streams nor the stored setting. NaN needs the finite
        // test, because comparing it with 0 is false.
        Logger::output(LogLevel::Error, "", "BASS: Ignoring playback rate %f.", double(rate));
        return;
    }
    std::shared_ptr<CachingAudioStream> current = currentStream();
    if (current)
        current->setRate(rate);
    // Stored before the re-timing, which divides by it.
    settings->rate = rate;
    // A new rate changes how long the current item still plays, so the moment for the next stream
    // has to be worked out again.
    if (current)
        scheduleNextStream(current);
    // The next stream is already open and would otherwise start at the old speed.
    if (std::shared_ptr<CachingAudioStream> next = nextStream())
        next->setRate(rate);
}

// Applies to the current stream alone and is not stored, so without a current stream the call has
// no effect.
void AudioPlayer::setLooping(bool looping)
{
    std::shared_ptr<CachingAudioStream> current = currentStream();
    if (!current)
        return;
    Logger::output(LogLevel::Debug, "", "BASS: Set looping to %d.", looping);
    current->setLooping(looping);
    // Looping changes when, or whether, the current item ends, so the hand-over to the next stream
    // is timed again.
    scheduleNextStream(current);
}

// Calls one on/off method on both open streams, so the effect does not change at the transition
// between them. Either stream may be absent.
void AudioPlayer::applyToCurrentAndNext(void (CachingAudioStream::*effect)(bool), bool on)
{
    // shared_ptr has no ->* operator, so the member pointer is applied to the raw pointer while
    // current keeps the stream alive.
    if (std::shared_ptr<CachingAudioStream> current = currentStream())
        (current.get()->*effect)(on);
    if (std::shared_ptr<CachingAudioStream> next = nextStream())
        (next.get()->*effect)(on);
}

void AudioPlayer::setDynamicBoost(bool on)
{
    applyToCurrentAndNext(&CachingAudioStream::setDynamicBoost, on);
    // Stored even when no stream is open.
    settings->dynamicBoost = on;
}

void AudioPlayer::setLimiter(bool on)
{
    applyToCurrentAndNext(&CachingAudioStream::setLimiter, on);
    settings->limiter = on;
}

void AudioPlayer::setSilenceCompression(bool on)
{
    applyToCurrentAndNext(&CachingAudioStream::setSilenceCompression, on);
    settings->silenceCompression = on;
}

// Returns true for the call that does the work and false once it has been done. The mutex makes a
// concurrent second caller wait and then get false.
bool AudioPlayer::initialize(bool queuedPaused)
{
    LockGuard<Mutex> guard(initMutex);
    if (initialized)
        return false;
    auto [rate, channels] = getCurrentStreamSampleRateAndChannels();
    std::shared_ptr<AudioRenderer> activeRenderer = getRenderer();
    activeRenderer->adjustSampleRateAndChannels(rate, channels);
    // Recorded after the renderer's adjustment, so any change it makes to the pair is included.
    requestedFormat = Format {rate, channels};
    // An item queued paused opens no output device: the mixer decodes on device 0.
    const bool decodeOnly = queuedPaused || activeRenderer->isVirtual();
    mixer->initializeAudioPipeline(rate, channels, false, outputLatency, decodeOnly);
    freshOutput = !decodeOnly;
    // The constructor passed on the stream from before the pipeline was built, so the renderer is
    // given the current one.
    activeRenderer->setMixer(mixer->getStream());
    // Waking starts the output.
    if (!BASS_Pause())
        LogBassError("BASS_Pause()");

    try {
        // The threads are detached and use the player's raw address, which relies on the singleton
        // never being deleted. If the first cannot start, the second is not tried.
        std::thread(&AudioPlayer::frequencyValueThread, this).detach();
        std::thread(&AudioPlayer::stateObserverThread, this).detach();
    } catch (const std::system_error& error) {
        Logger::output(LogLevel::Error, "", "BASS: Could not start the player threads (%s).", error.what());
    }
    // Set even when the threads failed to start, so a later call returns false and does not try
    // them again.
    initialized = true;
    initializedFlag = true;
    return true;
}

std::pair<int32_t, int32_t> AudioPlayer::getCurrentStreamSampleRateAndChannels()
{
    // Rate and channels fall back separately: a part with 96000 Hz and 0 channels gives (96000,
    // 2), and no stream or no part gives (44100, 2).
    std::pair<int32_t, int32_t> format {44100, 2};
    if (std::shared_ptr<CachingAudioStream> current = currentStream()) {
        if (std::shared_ptr<MediaPart> part = current->selectMediaPart()) {
            if (part->sampleRate > 0)
                format.first = part->sampleRate;
            if (part->channels > 0)
                format.second = part->channels;
        }
    }
    return format;
}
