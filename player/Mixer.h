#pragma once

#include "core/Mutex.h"
#include "platform/audio/BassAttachmentGuard.h"
#include "platform/audio/BassStreamGuard.h"
#include "platform/audio/bass.h"
#include "streams/GaplessStreamMixer.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

class AudioDeviceManager;
class Settings;
class SilentStream;

// The one mixer stream through which every item plays. It builds that stream
// for a rate and channel count (opening the output through the device
// manager first), keeps the output volume, the equaliser and its preamp on
// it, adds, removes, pauses, delays and fades the items' channels, gives the
// spectrum of what plays, keeps a silent source that can feed the output, and
// rebuilds itself for another device, rate or channel count.
//
// m_mutex (recursive: a build configures the effects, a rebuild builds) is
// taken by the build, the effect and source operations and the rebuild. It
// comes after the player's openMutex. Volume, state, transport, spectrum and
// fades take no lock: during a rebuild they meet a handle the library
// rejects, and log.
class Mixer : public GaplessStreamMixer, public std::enable_shared_from_this<Mixer> {
public:
    Mixer(std::shared_ptr<AudioDeviceManager> deviceManager, std::shared_ptr<Settings> settings,
        SYNCPROC* deviceFailureProc, void* user);
    ~Mixer();
    Mixer(const Mixer&) = delete;
    Mixer& operator=(const Mixer&) = delete;

    // Builds the mixer stream; `latency` receives the device latency (ms).
    void initializeAudioPipeline(int sampleRate, int channels, bool soft, int& latency, bool decodeOnly);
    HSTREAM getStream() const override { return m_mixer; }

    // Output volume in percent: NaN is refused, other values are held to 0..100.
    void setVolume(float percent);
    // Moves the heard volume without changing the set one; nothing while the
    // output is not started.
    void slideVolume(float percent, int ms);
    float volume() const { return m_volume; }

    // Bring the effects in line with the settings.
    void configureEqualizer();
    void configurePreamp();

    // The output's activity: 0 stopped, 1 playing, 2 stalled, 3 paused.
    DWORD getState();
    bool start();
    bool startIfPaused();
    void startAndStop();
    // Drops what the mixer has buffered.
    void flush();
    void flushAndPause();
    // Bytes of mixer output heard so far.
    QWORD getPosition();
    // Bytes of mixer output rendered so far: ahead of getPosition by what the
    // output still holds.
    QWORD getDecodePosition();
    // Seconds of mixed sound the output still holds, not yet heard: how far
    // the sources' own positions run ahead of the listener (0 when unknown).
    double getHeldSeconds();
    void playSilence(bool play);

    void addStream(DWORD channel, bool paused) override;
    // (Re)adds a stream's channel, paused or after a delay in seconds. Stream
    // is a caching stream: anything with channel() and identifier().
    template <typename Stream>
    void playStream(const std::shared_ptr<Stream>& stream, bool paused, double delay)
    {
        playChannel(stream->channel(), std::string(stream->identifier()), paused, delay);
    }
    // The paused channel `next` starts on the frame after the last one of
    // `current` once that plays to its end (0: not any more).
    void startChannelAfter(DWORD next, DWORD current);
    void setChannelSync(DWORD channel, DWORD type, QWORD param, SYNCPROC* procedure, void* user) override;
    // A gapless stream for `stream`, already added to this mixer.
    std::shared_ptr<GaplessStream> createGaplessStream(const std::shared_ptr<CachingAudioStream>& stream,
        CachingAudioStreamHandler* handler, bool paused) override;

    // Fades a stream's own channel (channelOnly) or the whole output out over
    // `ms` and then calls onFadeCompleted(sync, faded channel, 0, data). The
    // stream is kept alive until then.
    template <typename Stream>
    void fadeOutStream(const std::shared_ptr<Stream>& stream, int ms, bool channelOnly,
        SYNCPROC* onFadeCompleted, void* onFadeCompletedData)
    {
        fadeOutChannel(stream->channel(), std::shared_ptr<const void>(stream), ms, channelOnly,
            onFadeCompleted, onFadeCompletedData);
    }

    // Fills 256 magnitudes while the mixer plays; returns the mixer's rate.
    int getFrequencyData(float* buffer);

    // Rebuilds the output for a rate and channel count, keeping every source
    // with its flags (a paused one comes back paused; a start delay is lost).
    // soft keeps the device as it is, decodeOnly asks for a decoding mixer on
    // the no-sound device, force rebuilds even when nothing differs. All three
    // hold m_mutex throughout; the player holds its openMutex around them.
    void resetDevice(int sampleRate, int channels, bool soft, bool decodeOnly, bool force);
    // Takes the sources out and frees the mixer stream: true when the output
    // must be built again, false when nothing had to change or the device
    // was re-initialised in place (the stream is then rebuilt all the same).
    bool suspendDevice(int sampleRate, int channels, bool soft, bool decodeOnly, bool force);
    // Builds the new mixer stream and puts the saved sources back.
    void resumeDevice(int sampleRate, int channels, bool soft, bool decodeOnly, bool force);

    // The channel-level forms of playStream and fadeOutStream.
    void playChannel(DWORD channel, const std::string& identifier, bool paused, double delay);
    void fadeOutChannel(DWORD channel, std::shared_ptr<const void> keepAlive, int ms, bool channelOnly,
        SYNCPROC* onFadeCompleted, void* onFadeCompletedData);

private:
    static void OnMixerUnderflow(HSYNC handle, DWORD channel, DWORD data, void* user);
    DWORD mixdownFlag() const;

    RecursiveMutex m_mutex;
    const std::shared_ptr<Settings> m_settings;
    const std::shared_ptr<AudioDeviceManager> m_deviceManager;
    // Owns the mixer stream: freed by a rebuild's suspend and by the
    // destructor, nowhere else.
    BassStreamGuard m_mixerStream GUARDED_BY(m_mutex);
    // Its handle, written under m_mutex with it and read without the lock by
    // the lock-free operations. A suspend leaves the freed handle here until
    // the next build, so that those operations meet a handle the library
    // rejects, not a live one of another stream.
    std::atomic<HSTREAM> m_mixer {0};
    std::atomic<bool> m_decodeOnly {false};
    // On m_mixer; they go with it when it is freed.
    BassFxGuard m_equalizer GUARDED_BY(m_mutex);
    BassFxGuard m_preamp GUARDED_BY(m_mutex);
    // The bands last written to m_equalizer.
    std::vector<BASS_BFX_PEAKEQ> m_equalizerBands GUARDED_BY(m_mutex);
    std::atomic<HFX> m_volumeFx {0}; // written under m_mutex
    std::atomic<float> m_volume {100.0f};
    std::shared_ptr<SilentStream> m_silentStream GUARDED_BY(m_mutex);
    SYNCPROC* const m_deviceFailureProc;
    void* const m_deviceFailureUser;
    std::atomic<bool> m_starting {false};
    std::vector<DWORD> m_savedChannels GUARDED_BY(m_mutex);
    std::map<DWORD, DWORD> m_savedChannelFlags GUARDED_BY(m_mutex);
};
