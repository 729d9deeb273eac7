#pragma once

#include "core/Mutex.h"
#include "platform/audio/BassStreamGuard.h"
#include "platform/audio/bass.h"

#include <atomic>
#include <cstdint>
#include <memory>

class CachingAudioStream;
class CachingAudioStreamHandler;
class GaplessStreamMixer;
class StreamRecorder;

// An item's channel inside the one mixer: a decode-only float user stream
// whose procedure pulls the current caching stream. When that stream runs dry
// and a compatible next stream is connected, the procedure goes on with the
// next one in the same buffer, so the mixer never sees the transition. It
// also loops an item, is revived by a seek after it ran dry, and raises the
// "sprang to life", "gave last byte" and "ended" notifications through the
// worker pool.
//
// The audio library is given a heap-allocated weak pointer to the stream; the
// procedure locks it for each call and the channel's free sync deletes it, so
// a call during or after destruction only ends the channel.
//
// Threads and locks: streamProc runs on the mixer thread (the thread that
// pulls the mixer: the output's "Audio Update" thread when the mixer plays to
// a device, the caller of BASS_ChannelGetData for a decoding mixer) and is
// the only writer of m_currentStream, m_bytesRead and the hand-over state. m_mutex
// guards m_gaveLastByte (the end of a life and the revival). m_streamMutex is
// a leaf guarding m_currentStream and m_nextStream against readers on other
// threads; it is held only to copy or assign them.
class GaplessStream : public std::enable_shared_from_this<GaplessStream> {
public:
    // Makes a gapless stream for `stream` and plugs it into `mixer`.
    static std::shared_ptr<GaplessStream> Create(const std::shared_ptr<GaplessStreamMixer>& mixer,
        const std::shared_ptr<CachingAudioStream>& stream, CachingAudioStreamHandler* handler, bool paused);

    GaplessStream(const std::shared_ptr<GaplessStreamMixer>& mixer,
        const std::shared_ptr<CachingAudioStream>& stream, CachingAudioStreamHandler* handler);
    ~GaplessStream();
    GaplessStream(const GaplessStream&) = delete;
    GaplessStream& operator=(const GaplessStream&) = delete;

    // Creates the user stream and adds it to the mixer.
    void initialize(bool paused);

    HSTREAM stream() const { return m_stream.get(); }
    const std::shared_ptr<GaplessStreamMixer>& mixer() const { return m_mixer; }
    uint32_t sampleRate() const { return m_sampleRate; }
    uint32_t channels() const { return m_channels; }

    // The other stream's decoder channel has this stream's rate and channel count.
    bool isCompatible(const std::shared_ptr<CachingAudioStream>& other);
    void setNextStream(const std::shared_ptr<CachingAudioStream>& next);
    // Removes and returns the connected next stream.
    std::shared_ptr<CachingAudioStream> takeNextStream();
    std::shared_ptr<CachingAudioStream> currentStream();

    void setLooping(bool looping) { m_looping = looping; }
    bool isLooping() const { return m_looping.load(); }
    // The next read starts a new life and raises "sprang to life".
    void setFirstRead() { m_firstRead = true; }

    // Brings a stream that ran dry back to life; false when it had not.
    bool resuscitate();

    // The stream procedure's body (mixer thread).
    DWORD streamProc(HSTREAM handle, void* buffer, DWORD length);

private:
    static DWORD StreamProc(HSTREAM handle, void* buffer, DWORD length, void* user);
    static void OnFree(HSYNC sync, DWORD channel, DWORD data, void* user);
    // Debug builds: aborts when a mixer that plays to a device is pulled on
    // a thread other than its output's. The procedure's state is the pulling
    // thread's alone; a pull from elsewhere would race the output for it.
    void assertPulledByOutput() const;

    Mutex m_mutex;
    std::shared_ptr<GaplessStreamMixer> m_mixer;
    BassStreamGuard m_stream;
    uint32_t m_sampleRate = 0;
    uint32_t m_channels = 0;
    std::atomic<bool> m_looping {false};
    std::atomic<bool> m_firstRead {false};
    bool m_gaveLastByte GUARDED_BY(m_mutex) = false;
    int64_t m_bytesRead = 0; // mixer thread
    std::shared_ptr<StreamRecorder> m_recorder;
    Mutex m_streamMutex;
    std::shared_ptr<CachingAudioStream> m_currentStream; // written on the mixer thread only
    std::shared_ptr<CachingAudioStream> m_nextStream GUARDED_BY(m_streamMutex);
    CachingAudioStreamHandler* m_handler;
};

using GaplessStreamPtr = std::shared_ptr<GaplessStream>;
