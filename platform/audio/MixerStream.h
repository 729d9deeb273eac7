#pragma once

#include "core/Mutex.h"
#include "platform/audio/Channel.h"
#include "platform/audio/FftSpectrum.h"
#include "platform/audio/Resampler.h"

#include <atomic>
#include <memory>
#include <vector>

// The mixer's own flag: end the mixer once no source is left to play (without
// it a mixer never ends; with BASS_MIXER_NONSTOP it outputs silence instead).
#ifndef BASS_MIXER_END
#define BASS_MIXER_END 0x10000
#endif

class OutputStream;

// A mixer stream (BASS_Mixer_StreamCreate): a channel whose frames are the
// sum of its source channels, each taken at the mixer's rate (resampled with
// libsoxr unless it already runs at that rate, which keeps it bit-exact),
// mapped to the mixer's channels, scaled by the source's volume attribute and
// ramped in over 2 ms at its start or after a reposition (unless added with
// BASS_MIXER_NORAMPIN).
//
// Channel mapping: a mono source goes to every output; with
// BASS_MIXER_DOWNMIX a source with more channels than a stereo or mono mixer
// is folded down (front left and right as they are, centre, back and side
// channels at -3 dB to their side, LFE dropped; mono takes the mean of the
// stereo fold, no normalisation); otherwise channels map one to one and the
// extra ones are dropped.
//
// Locks and threads: m_sourceMutex is a leaf that guards the source list and
// each source's flags and delay; it is held only to copy or edit them, never
// while a source is pulled. So adding, removing, pausing or freeing sources
// from inside a source's procedure (a gapless hand-over), or from a host
// thread while a source blocks on the network, never waits for the mix.
// Everything a source keeps for the mix itself (resampler, buffers, ramp)
// is touched only by the pulling thread, inside render().
//
// A mixer made without BASS_STREAM_DECODE plays to the output device
// initialised when it was made: BASS_ChannelPlay starts its OutputStream.
class MixerStream : public Channel {
public:
    static HSTREAM Create(DWORD freq, DWORD chans, DWORD flags);
    // The mixer of a handle, or null (BASS_ERROR_HANDLE set) when the handle
    // is no mixer.
    static std::shared_ptr<MixerStream> FindMixer(DWORD handle);
    // The mixer a source is plugged into, or null (BASS_ERROR_HANDLE).
    static std::shared_ptr<MixerStream> MixerOfSource(DWORD source);

    // BASS_Mixer_StreamAddChannelEx: startBytes and lengthBytes are in bytes
    // of the mixer's output (0 length: no limit).
    bool addSource(DWORD source, DWORD flags, QWORD startBytes, QWORD lengthBytes);
    // A source whose channel has ended leaves at once, but its last frames
    // still held by the mixer (a resampler's tail) play out first.
    bool removeSource(DWORD source);
    // The paused source `source` starts on the frame after the last one of
    // `after` (0: no longer) once that ends here; a pause or unpause of it
    // meanwhile, or `after` taken out before its end, cancels that.
    bool startAfter(DWORD source, DWORD after);
    DWORD sourceFlags(DWORD source, DWORD flags, DWORD mask);
    DWORD sources(DWORD* handles, DWORD count);

    // Output (mixers on a device). Any thread; set the error code.
    bool play(bool restart);
    bool pause();
    bool stop();
    // The device was paused (BASS_Pause) or started again (BASS_Start).
    void setDevicePaused(bool paused);
    // The device was freed or stopped: the output stops, the mixer stays.
    void detachOutput();

    DWORD isActive() override;
    QWORD getPosition(DWORD mode) override;

    // Called by the output threads.
    void onOutputStall(bool stalled);
    // The last render of a non-stop mixer was silence that no source took
    // part in (nothing playing, in its delay or stalled): an output may drop
    // it unheard once a source sounds again.
    bool lastRenderIdle() const { return m_renderIdle.load(); }
    // For the frames of it that an output dropped unheard.
    using Channel::uncountFrames;
    void onOutputFailure();

    explicit MixerStream(const Format& format);
    ~MixerStream() override;

protected:
    uint32_t render(float* out, uint32_t frames, bool& ended) override;
    bool seek(QWORD& frame, DWORD mode) override;
    bool seekNeedsGate() const override { return false; }
    void onRepositioned() override;
    DWORD getSpecialData(void* buffer, DWORD length) override;
    void onFree() override;

private:
    struct Source;

    uint32_t renderSource(Source& source, uint32_t frames, bool& ended);
    // Unpauses the sources waiting for `handle`, from `endFrame` of this
    // block; `index` is where the render is in m_snapshot.
    void startFollowers(DWORD handle, uint32_t endFrame, size_t index) REQUIRES(m_sourceMutex);
    // The source's channel has ended and its last frames are still to be
    // mixed.
    bool isEnding(DWORD handle) const REQUIRES(m_sourceMutex);
    void mapChannels(Source& source, DWORD flags, const float* in, uint32_t frames, float* out) const;
    void rememberOutput(const float* frames, uint32_t count);
    std::unique_ptr<OutputStream> takeOutput();

    // Also guards the fields of each Source that its comment names.
    Mutex m_sourceMutex;
    std::vector<std::shared_ptr<Source>> m_sources GUARDED_BY(m_sourceMutex);
    std::vector<std::shared_ptr<Source>> m_tails GUARDED_BY(m_sourceMutex); // detached sources playing out

    // Pulling thread only (inside render()).
    std::vector<std::shared_ptr<Source>> m_snapshot;
    std::vector<float> m_sourceFrames; // a source's frames at the mixer's rate
    std::vector<float> m_mapped; // the same, mapped to the mixer's channels
    bool m_stalled = false;

    // The most recent output, for spectrum requests of a decode mixer.
    Mutex m_historyMutex;
    std::vector<float> m_history GUARDED_BY(m_historyMutex); // the last FFT-size frames
    FftSpectrum m_fft GUARDED_BY(m_historyMutex);

    // Output of a mixer on a device.
    Mutex m_outputMutex;
    std::unique_ptr<OutputStream> m_output GUARDED_BY(m_outputMutex);
    std::atomic<bool> m_everPlayed {false};
    std::atomic<bool> m_paused {false};
    std::atomic<bool> m_outputStalled {false};
    std::atomic<bool> m_renderStalled {false};
    std::atomic<bool> m_renderIdle {false};

    // A source was added or unpaused: the output pulls at once instead of
    // at its next period, so a new item is heard as soon as it is mixed.
    void wakeOutput();
};
