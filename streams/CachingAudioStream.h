#pragma once

#include "cache/CachingFileReaderObserver.h"
#include "cache/CachingFileReaderStream.h"
#include "core/Mutex.h"
#include "core/NetworkType.h"
#include "core/PointerTracker.h"
#include "core/RingBuffer.h"
#include "platform/audio/BassAttachmentGuard.h"
#include "platform/audio/BassStreamGuard.h"
#include "platform/audio/bass.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

class AudioStream;
class CachingAudioStreamHandler;
class CachingFileReader;
class GaplessStream;
class GaplessStreamMixer;
class MediaItem;
class MediaPart;
class PlayQueue;
class Settings;
class SilenceCompressor;

// One queued item made playable: the selected part, the caching reader that
// fetches it (taken over from the play queue's pre-cache when one runs), the
// decoder, the per-stream effects and tempo stage, and the gapless channel
// through which the mixer pulls it. The mixer thread reads through readData,
// the head of the read chain; the stream tells the player what happens to it
// through its CachingAudioStreamHandler.
//
// Always owned by shared pointers. Its raw address is the user data of the end
// sync on its gapless channel and is guarded by PointerTracker.
//
// Locks, outermost first: m_openMutex before the play queue's mutex;
// m_stateMutex before m_gaplessMutex before the mixer's lock; m_closeMutex
// before m_openMutex and before m_gaplessMutex. m_readMutex is held only to choose or change the
// source channel, never across a data call. m_detailsMutex is a leaf. Nothing
// that waits for the mixer thread (freeing a channel it may be pulling) runs
// with m_gaplessMutex or m_readMutex held, because the mixer thread takes both.
class CachingAudioStream : public std::enable_shared_from_this<CachingAudioStream>,
                           public CachingFileReaderObserver,
                           public CachingFileReaderStream,
                           public PointerTracker {
public:
    static constexpr DWORD kReadFailed = 0xFFFFFFFF;

    CachingAudioStream(const std::shared_ptr<Settings>& settings, CachingAudioStreamHandler* handler,
        const std::shared_ptr<MediaItem>& item);
    ~CachingAudioStream() override;
    CachingAudioStream(const CachingAudioStream&) = delete;
    CachingAudioStream& operator=(const CachingAudioStream&) = delete;

    // Opens the item on a worker thread: true when the stream has a channel and
    // is not dying. A stream opened before only records the paused wish and
    // reports alreadyOpen.
    bool open(const std::shared_ptr<GaplessStreamMixer>& mixer, const std::shared_ptr<PlayQueue>& playQueue,
        bool paused, bool& alreadyOpen);
    // The part to play, chosen on the first call and kept for the stream's life.
    std::shared_ptr<MediaPart> selectMediaPart();
    void close();
    // close() has run (or runs now).
    bool isClosed();
    void stopCaching();
    void setDying(bool dying);

    // Mixer thread: up to `length` bytes of float samples, or kReadFailed.
    DWORD readData(void* buffer, DWORD length);
    // As readData, and the bytes are kept to be served again.
    DWORD peekData(void* buffer, DWORD length);

    // Item time in seconds (the argument is not used).
    double position(bool exact = false);
    double duration();
    double progress();
    double buffered();
    bool seekTime(double seconds);
    DWORD state();
    // The gapless channel (0 without one); lock-free, so the mixer may ask it
    // under its own lock.
    DWORD channel() const { return m_gaplessChannel.load(); }
    DWORD sourceChannel() const { return m_channel.load(); }

    // The mixer time at which the current life began and the stream's
    // position then (by default its position now).
    void setMixerStartOffset(double seconds);
    void setMixerStartOffset(double seconds, double streamSeconds);
    // Whether the current life began at a flush of the mixer (a seek), so that
    // all the output holds now came from this stream since; asking clears it.
    bool takeLifeAfterFlush() { return m_lifeAfterFlush.exchange(false); }
    void setMixerEndOffset(double seconds);
    // Starts a new life at `seconds` of the item: the next read "springs to
    // life". afterFlush: the mixer was flushed for it (a seek), so that all
    // its output will hold comes from this stream.
    void resetMixerOffsets(double seconds, bool afterFlush = false);
    double getMixerStartOffset() const { return m_mixerStartOffset.load(); }
    double getMixerEndOffset() const { return m_mixerEndOffset.load(); }
    double getMixerStreamOffset() const { return m_mixerStreamOffset.load(); }

    bool isStreamCompatible(const std::shared_ptr<CachingAudioStream>& other);
    bool isMixerFormatCompatible(bool log);

    void setMixerState(bool playing);
    // Until the open has finished: the stream enters the mixer playing or
    // paused as this says, whatever an open request made before it asked.
    void setPlaybackIntent(bool play);

    void setLooping(bool loop);
    bool isLooping();

    void setSpeedLimit(int mbps, bool initialBuffering);
    void onNetworkSwitch(NetworkType type);
    bool isBuffering();
    std::string cachedPath();

    // Effects and tempo; the player applies them after open and on setting changes.
    void setRate(float rate);
    void setDynamicBoost(bool on);
    void setLimiter(bool on);
    void setSilenceCompression(bool on);
    double rate();
    bool dynamicBoost() const { return m_dynamicBoost.load(); }
    bool silenceCompression();

    // Connects `next` to follow this stream inside the gapless channel.
    bool connectGaplessly(const std::shared_ptr<CachingAudioStream>& next);
    // Mixer thread, on the next stream at a hand-over: takes over the finished
    // stream's gapless channel. Returns this stream's own former channel, for
    // the caller to let go of away from the mixer thread.
    std::shared_ptr<GaplessStream> stealGaplessStream(const std::shared_ptr<CachingAudioStream>& finished);
    // Worker thread, on the finished stream right after a hand-over: a fresh
    // paused channel, so the player can remove and close it like any other.
    void takeFreshGaplessStream(
        const std::shared_ptr<GaplessStreamMixer>& mixer, CachingAudioStreamHandler* handler);
    std::shared_ptr<GaplessStream> gaplessStream();

    // Reader notifications.
    void onBuffering(bool buffering) override;
    void onCachingComplete(const std::string& key) override;
    void setErrored() override { m_errored = true; }

    std::string identifier() const;
    const std::shared_ptr<MediaItem>& mediaItem() const { return m_item; }
    bool equals(const std::shared_ptr<CachingAudioStream>& other) const;
    bool hasGain() const;
    int overlapDuration() const;
    int rampInDuration() const;
    bool transcoding() const { return m_transcoding.load(); }
    std::string container();
    std::string codec();
    int bitrate() const { return m_bitrate.load(); }
    bool isErrored() const { return m_errored.load(); }
    bool isDying() const { return m_dying.load(); }
    bool isPausing() const { return m_pausing.load(); }
    void setPausing(bool pausing) { m_pausing = pausing; }
    bool hasBufferedNext() const { return m_bufferedNext.load(); }
    void setBufferedNext() { m_bufferedNext = true; }
    bool isCachingCompleted() const { return m_cachingCompleted.load(); }
    bool isOpening() const { return m_opening.load(); }

    static void OnChannelEnded(HSYNC handle, DWORD channel, DWORD data, void* user);
    static void OnChannelUnderflow(HSYNC handle, DWORD channel, DWORD data, void* user);

private:
    // A tempo stage or silence compressor taken out of the read chain. What it
    // still holds plays out before the chain's new head, and it is freed only
    // once no pull uses it, so a pull never meets a freed handle.
    struct RetiredStage {
        std::shared_ptr<SilenceCompressor> compressor;
        // Declared after the compressor it may read from, so it goes first.
        BassStreamGuard tempo;
        DWORD output() const;
    };

    bool localStream() const;
    void createFileReader(
        const std::shared_ptr<PlayQueue>& playQueue, const std::shared_ptr<MediaPart>& part, bool paused);
    float configurePreamp();
    void createResampler() REQUIRES(m_readMutex);
    // Takes the current stages out of the chain: the tempo stage alone, or
    // the compressor together with a tempo stage over it (returned, for the
    // caller to drain once m_readMutex is released).
    void retireTempoLocked() REQUIRES(m_readMutex);
    std::shared_ptr<SilenceCompressor> retireCompressorLocked() REQUIRES(m_readMutex);
    std::shared_ptr<SilenceCompressor> changeSilenceCompressionLocked(bool on) REQUIRES(m_readMutex);
    void setRateLocked(float rate) REQUIRES(m_readMutex);
    void pushDrainingLocked(RetiredStage stage) REQUIRES(m_readMutex);
    // The retired stages no pull can reach any more, for the caller to free
    // once m_readMutex is released (none while a pull is in flight: its end
    // frees them).
    std::vector<RetiredStage> takeFreeableLocked() REQUIRES(m_readMutex);
    // Drops what retired stages still hold (a seek).
    std::vector<RetiredStage> discardDrainingLocked() REQUIRES(m_readMutex);
    static void FreeStages(std::vector<RetiredStage>& stages);
    std::shared_ptr<CachingFileReader> reader() EXCLUDES(m_detailsMutex);
    std::shared_ptr<AudioStream> decoder() EXCLUDES(m_detailsMutex);
    void setGaplessLocked(const std::shared_ptr<GaplessStream>& gapless) REQUIRES(m_gaplessMutex);
    // The item's channel in the mixer, with its syncs.
    void createGaplessStreamLocked(const std::shared_ptr<GaplessStreamMixer>& mixer)
        REQUIRES(m_stateMutex, m_gaplessMutex);
    // createFileReader's work, with the play queue's lock held when there is
    // a queue.
    void attachFileReader(
        const std::shared_ptr<PlayQueue>& playQueue, const std::shared_ptr<MediaPart>& part, bool paused);

    const std::shared_ptr<Settings> m_settings;
    const std::shared_ptr<MediaItem> m_item;
    std::shared_ptr<MediaPart> m_part GUARDED_BY(m_detailsMutex);
    // The decoder channel, written under m_readMutex and read without it.
    // It is no RAII member on purpose: close() and the end of open() race for
    // it, and whichever comes second frees it (m_channelTaken says which),
    // each through a guard of its own once the handle is out of this field.
    std::atomic<DWORD> m_channel {0};
    bool m_channelTaken GUARDED_BY(m_readMutex) = false; // close() has taken m_channel
    BassSyncGuard m_endSync GUARDED_BY(m_gaplessMutex); // on m_gapless's channel
    std::shared_ptr<AudioStream> m_decoder GUARDED_BY(m_detailsMutex);
    std::shared_ptr<CachingFileReader> m_reader GUARDED_BY(m_detailsMutex);
    std::atomic<bool> m_dying {false};
    std::atomic<bool> m_pausing {false};
    std::atomic<bool> m_errored {false};
    std::atomic<bool> m_bufferedNext {false};
    BassStreamGuard m_resampler GUARDED_BY(m_readMutex);
    std::shared_ptr<SilenceCompressor> m_silenceCompressor GUARDED_BY(m_readMutex);
    static constexpr size_t kMaxDraining = 4;
    std::deque<RetiredStage> m_draining GUARDED_BY(m_readMutex); // played out front first
    // Freed when no pull is in flight.
    std::vector<RetiredStage> m_retired GUARDED_BY(m_readMutex);
    int m_pullsInFlight GUARDED_BY(m_readMutex) = 0;
    // On the decoder channel. m_dynamicBoost says whether m_compressor is
    // set, for readers without the lock.
    BassFxGuard m_compressor GUARDED_BY(m_effectsMutex);
    BassFxGuard m_limiter GUARDED_BY(m_effectsMutex);
    std::atomic<bool> m_dynamicBoost {false};
    // Set once by open(); never removed by hand, it goes with the decoder channel.
    HFX m_preamp = 0;
    std::atomic<float> m_rate {1.0f};
    CachingAudioStreamHandler* const m_handler;
    Mutex m_openMutex;
    bool m_closing GUARDED_BY(m_openMutex) = false; // set once close() begins
    std::atomic<int> m_bitrate {0};
    std::atomic<NetworkType> m_networkType {NetworkType::NotReported};
    std::atomic<bool> m_opening {true};
    std::atomic<bool> m_buffering {false};
    Mutex m_readMutex;
    std::atomic<bool> m_openPaused {false};
    // The listener paused or resumed while the stream waited to open: that
    // wish outlasts the paused flag of an open request made before it.
    bool m_playbackIntentGiven GUARDED_BY(m_stateMutex) = false;
    std::atomic<bool> m_looping {false};
    Mutex m_stateMutex;
    Mutex m_closeMutex;
    Mutex m_effectsMutex; // serialises the effect changes of player threads
    std::string m_container GUARDED_BY(m_detailsMutex);
    std::string m_codec GUARDED_BY(m_detailsMutex);
    std::atomic<bool> m_transcoding {false};
    std::shared_ptr<GaplessStreamMixer> m_mixer GUARDED_BY(m_gaplessMutex);
    std::atomic<double> m_mixerStartOffset {-1.0};
    std::atomic<double> m_mixerEndOffset {-1.0};
    std::atomic<double> m_mixerStreamOffset {0.0};
    std::atomic<bool> m_lifeAfterFlush {false};
    std::shared_ptr<GaplessStream> m_gapless GUARDED_BY(m_gaplessMutex);
    std::atomic<DWORD> m_gaplessChannel {0}; // m_gapless's channel, for lock-free readers
    bool m_closed GUARDED_BY(m_gaplessMutex) = false;
    Mutex m_gaplessMutex;
    std::atomic<bool> m_cachingCompleted {false};
    RingBuffer m_peekBuffer;
    Mutex m_detailsMutex;
    int m_threshold = 0; // kbps limit of the part selection, for the open log
};
