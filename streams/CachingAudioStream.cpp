#include "streams/CachingAudioStream.h"

#include "cache/CachingFileReader.h"
#include "core/Logger.h"
#include "core/Settings.h"
#include "core/ThreadPool.h"
#include "media/MediaItem.h"
#include "media/PlayQueue.h"
#include "platform/audio/BassLog.h"
#include "streams/BassStream.h"
#include "streams/CachingAudioStreamHandler.h"
#include "streams/GaplessStream.h"
#include "streams/GaplessStreamMixer.h"
#include "streams/OpusStream.h"
#include "streams/SilenceCompressor.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <iterator>
#include <mutex>
#include <utility>

namespace {

constexpr size_t kPeekBufferSize = 128;

// Two locks of one rank held together, as std::scoped_lock holds them: taken
// by std::lock, so two threads that name them in opposite orders cannot
// deadlock.
class SCOPED_CAPABILITY BothLocked {
public:
    // std::lock takes the locks where the analysis cannot see it.
    NO_THREAD_SAFETY_ANALYSIS BothLocked(Mutex& first, Mutex& second) ACQUIRE(first, second)
        : m_first(first)
        , m_second(second)
    {
        std::lock(m_first, m_second);
    }
    ~BothLocked() RELEASE()
    {
        m_second.unlock();
        m_first.unlock();
    }
    BothLocked(const BothLocked&) = delete;
    BothLocked& operator=(const BothLocked&) = delete;

private:
    Mutex& m_first;
    Mutex& m_second;
};

} // namespace

CachingAudioStream::CachingAudioStream(const std::shared_ptr<Settings>& settings,
    CachingAudioStreamHandler* handler, const std::shared_ptr<MediaItem>& item)
    : m_settings(settings)
    , m_item(item)
    , m_handler(handler)
    , m_peekBuffer(kPeekBufferSize, 0)
{
}

CachingAudioStream::~CachingAudioStream()
{
    // Waits for an end sync in progress; later ones see the stream as gone.
    PointerTracker::Destroy(this);
    LockGuard<Mutex> guard(m_openMutex);
    m_resampler.reset();
    // No pull runs any more: every retired stage goes.
    std::vector<RetiredStage> stages(
        std::make_move_iterator(m_draining.begin()), std::make_move_iterator(m_draining.end()));
    for (RetiredStage& stage : m_retired)
        stages.push_back(std::move(stage));
    FreeStages(stages);
    if (m_reader)
        m_reader->close();
    if (m_decoder)
        m_decoder->close();
    // A stream let go without close() still gives its channel (and the file
    // it reads) back.
    BassStreamGuard channel(m_channel.exchange(0));
}

std::string CachingAudioStream::identifier() const
{
    return m_item ? m_item->identifier : std::string();
}

bool CachingAudioStream::equals(const std::shared_ptr<CachingAudioStream>& other) const
{
    return other && identifier() == other->identifier();
}

bool CachingAudioStream::hasGain() const
{
    return m_item && !std::isnan(m_item->gain);
}

int CachingAudioStream::overlapDuration() const
{
    return m_item ? m_item->overlapDuration : 0;
}

int CachingAudioStream::rampInDuration() const
{
    return m_item ? m_item->rampInDuration : 0;
}

std::string CachingAudioStream::container()
{
    LockGuard<Mutex> guard(m_detailsMutex);
    return m_container;
}

std::string CachingAudioStream::codec()
{
    LockGuard<Mutex> guard(m_detailsMutex);
    return m_codec;
}

std::shared_ptr<CachingFileReader> CachingAudioStream::reader()
{
    LockGuard<Mutex> guard(m_detailsMutex);
    return m_reader;
}

std::shared_ptr<AudioStream> CachingAudioStream::decoder()
{
    LockGuard<Mutex> guard(m_detailsMutex);
    return m_decoder;
}

std::shared_ptr<GaplessStream> CachingAudioStream::gaplessStream()
{
    LockGuard<Mutex> guard(m_gaplessMutex);
    return m_gapless;
}

void CachingAudioStream::setGaplessLocked(const std::shared_ptr<GaplessStream>& gapless)
{
    m_gaplessMutex.assertHeld();
    m_gapless = gapless;
    m_gaplessChannel = gapless ? gapless->stream() : 0;
}

bool CachingAudioStream::localStream() const
{
    if (m_networkType.load() == NetworkType::Cellular)
        return false;
    return m_item && m_item->source && m_item->source->local();
}

std::shared_ptr<MediaPart> CachingAudioStream::selectMediaPart()
{
    LockGuard<Mutex> guard(m_detailsMutex);
    if (m_part || !m_item)
        return m_part;
    m_threshold = m_settings->getTranscodeBitrateThreshold(localStream());
    bool transcoded = false;
    m_part = m_item->selectPart(m_settings, m_threshold, true, transcoded);
    m_transcoding = transcoded;
    if (m_part) {
        m_bitrate = m_part->bitrate;
        m_codec = m_part->codec;
        m_container = m_part->container;
    }
    return m_part;
}

void CachingAudioStream::createFileReader(
    const std::shared_ptr<PlayQueue>& playQueue, const std::shared_ptr<MediaPart>& part, bool paused)
{
    if (!playQueue) {
        attachFileReader(playQueue, part, paused);
        return;
    }
    LockGuard<RecursiveMutex> queueGuard(playQueue->mutex());
    attachFileReader(playQueue, part, paused);
}

void CachingAudioStream::attachFileReader(
    const std::shared_ptr<PlayQueue>& playQueue, const std::shared_ptr<MediaPart>& part, bool paused)
{
    std::shared_ptr<CachingFileReader> reader;
    const bool transcodeAtOffset = m_transcoding && m_item->startOffset() != 0;
    if (playQueue && !transcodeAtOffset)
        reader = playQueue->attachToStream(shared_from_this(), m_item->uuid);
    if (!reader) {
        const auto& source = m_item->source;
        reader = std::make_shared<CachingFileReader>(shared_from_this(), m_item->uuid, part,
            source ? source->connections : std::vector<std::shared_ptr<NetworkConnection>>(),
            source && source->isPodcastProvider() ? 1 : 0);
        if (m_transcoding)
            reader->setTranscodeOffset(m_item->startOffset());
        reader->setSpeedLimit(m_settings->precacheNetworkSpeed.load(), paused);
    }
    {
        LockGuard<Mutex> guard(m_detailsMutex);
        m_reader = reader;
    }
    if (playQueue && reader->isFullyCached())
        playQueue->setItemActive(identifier(), false);
    // May report caching complete at once, on this thread.
    reader->setObserver(shared_from_this(), "");
    reader->setNetworkType(m_networkType.load());
}

// Runs on the Opening Thread (a worker-pool job).
bool CachingAudioStream::open(const std::shared_ptr<GaplessStreamMixer>& mixer,
    const std::shared_ptr<PlayQueue>& playQueue, bool paused, bool& alreadyOpen)
{
    alreadyOpen = false;
    std::shared_ptr<CachingFileReader> reader;
    {
        LockGuard<Mutex> guard(m_openMutex);
        if (m_channel.load() != 0 || this->reader()) {
            m_openPaused = paused;
            alreadyOpen = true;
            return false;
        }
        // A reader made now would never be closed: its reads would wait for
        // the network for ever, holding up every open after this one.
        if (m_closing) {
            Logger::output(LogLevel::Info, "", "BASS: Not opening stream %s, it was closed before it opened.",
                identifier());
            m_opening = false;
            return false;
        }
        {
            LockGuard<Mutex> state(m_stateMutex);
            if (!m_playbackIntentGiven)
                m_openPaused = paused;
        }
        std::shared_ptr<MediaPart> part = selectMediaPart();
        if (!part) {
            // No part and no transcode to fall back on: nothing can be played.
            Logger::output(LogLevel::Error, "", "BASS: Opening stream %s failed. Sad.", identifier());
            {
                LockGuard<Mutex> state(m_stateMutex);
                m_opening = false;
            }
            m_errored = true;
            return false;
        }
        createFileReader(playQueue, part, paused);
        reader = this->reader();
    }

    // The decoder opens without m_openMutex: it may wait for the network.
    const double seconds = m_item->duration / 1000.0;
    std::shared_ptr<AudioStream> decoder;
    if (m_transcoding && !reader->isFullyCached())
        decoder = std::make_shared<OpusStream>(reader, seconds, m_settings->conversionBitrate.load());
    else
        decoder = std::make_shared<BassStream>(reader, seconds);
    {
        LockGuard<Mutex> guard(m_detailsMutex);
        m_decoder = decoder;
    }

    const auto started = std::chrono::steady_clock::now();
    BassStreamGuard opened(decoder->open(m_item->startOffset(), m_item->endOffset()));
    const DWORD channel = opened.get();
    bool closedMeanwhile;
    {
        LockGuard<Mutex> guard(m_readMutex);
        // close() takes the channel under this lock: whichever of the two
        // comes second frees it.
        closedMeanwhile = m_channelTaken;
        if (!closedMeanwhile)
            m_channel = opened.release();
    }
    if (closedMeanwhile) {
        Logger::output(LogLevel::Info, "", "BASS: Stream %s was closed while it opened (channel: 0x%x).",
            identifier(), channel);
        decoder->close();
        opened.reset();
        {
            LockGuard<Mutex> state(m_stateMutex);
            m_opening = false;
        }
        m_errored = true;
        return false;
    }
    m_mixerStreamOffset = position();
    Logger::output(LogLevel::Debug, "", "BASS: Initial mixer offset %.1f sec.", m_mixerStreamOffset.load());

    if (channel == 0) {
        Logger::output(LogLevel::Error, "", "BASS: Opening stream %s failed. Sad.", identifier());
        LockGuard<Mutex> state(m_stateMutex);
        m_opening = false;
    } else {
        if (reader->isFullyCached()) {
            const std::string newContainer = decoder->container();
            const std::string newCodec = decoder->codec();
            LockGuard<Mutex> guard(m_detailsMutex);
            if (!newContainer.empty() && !newCodec.empty()
                && (newContainer != m_container || newCodec != m_codec)) {
                Logger::output(LogLevel::Debug, "",
                    "BASS: Overriding media details (%s / %s) with real file values (%s / %s).", m_container,
                    m_codec, newContainer, newCodec);
                m_container = newContainer;
                m_codec = newCodec;
                m_bitrate = decoder->bitrate();
            }
        }

        const float gain = configurePreamp();
        const int hint = m_transcoding ? 150 : decoder->bitrate();
        reader->setBitrate(hint);
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - started);
        Logger::output(LogLevel::Info, "",
            "BASS: Opened stream %s in %d ms (paused: %d) with gain %.1f dB, max %d Kbps (picked %s, %d "
            "Kbps, "
            "actual %d Kbps/sec).",
            identifier(), int(elapsed.count()), paused, gain, m_threshold, codec(), m_bitrate.load(), hint);
        if (m_bitrate.load() == 0 && hint >= 1)
            m_bitrate = hint;

        // Warm the decoder up before the channel enters the mixer: once it is
        // there the mixer thread may pull it, and a read from here at the same
        // time would put later bytes ahead of earlier ones. No lock is held, so
        // a reader stuck on the network can still be closed by setDying.
        if (!reader->isFullyCached()) {
            Logger::output(LogLevel::Info, "", "BASS: Reading first bytes to ensure stream %s is warmed up.",
                identifier());
            char warmUp[16];
            if (peekData(warmUp, sizeof(warmUp)) == kReadFailed)
                Logger::output(LogLevel::Error, "", "BASS: Error reading first byte in stream %s: %d",
                    identifier(), BASS_ErrorGetCode());
        }

        // The tempo stage is in place before the mixer first pulls the item:
        // the player sets the rate again once the open returns, which on a
        // loaded machine comes after the first block was mixed at speed 1.
        if (m_settings && m_settings->rate.load() != 1.0f)
            setRate(m_settings->rate.load());

        LockGuard<Mutex> state(m_stateMutex);
        if (m_dying.load()) {
            // Its channel goes with the close that the player runs or has run.
            Logger::output(LogLevel::Info, "",
                "BASS: Dying stream %s (channel: 0x%x) was opened, but we don't care about it.", identifier(),
                channel);
        } else if (mixer) {
            LockGuard<Mutex> gaplessGuard(m_gaplessMutex);
            // Closed since the decoder opened: close() has freed the channel,
            // and a gapless channel made now would keep this stream alive for good.
            closedMeanwhile = m_closed;
            if (closedMeanwhile)
                Logger::output(LogLevel::Info, "",
                    "BASS: Stream %s was closed while it opened (channel: 0x%x).", identifier(), channel);
            else
                createGaplessStreamLocked(mixer);
        }
        m_opening = false;
    }

    const bool result = !closedMeanwhile && !m_dying.load() && m_channel.load() != 0;
    if (!result)
        m_errored = true;
    return result;
}

void CachingAudioStream::createGaplessStreamLocked(const std::shared_ptr<GaplessStreamMixer>& mixer)
{
    m_gaplessMutex.assertHeld();
    const bool enterPaused = m_openPaused.load() || m_buffering.load();
    // In paused, so that nothing pulls it before its syncs and first-read
    // mark are in place; then as asked.
    setGaplessLocked(mixer->createGaplessStream(shared_from_this(), m_handler, true));
    m_mixer = mixer;
    m_gapless->setLooping(m_looping.load());
    const DWORD gaplessChannel = m_gapless->stream();
    mixer->setChannelSync(gaplessChannel, BASS_SYNC_MIXTIME | BASS_SYNC_STALL, 0,
        &CachingAudioStream::OnChannelUnderflow, nullptr);
    m_endSync = BassSyncGuard(gaplessChannel,
        BASS_ChannelSetSync(
            gaplessChannel, BASS_SYNC_END, 0, &CachingAudioStream::OnChannelEnded, static_cast<void*>(this)));
    if (!m_endSync)
        LogBassError("m_endSync = BASS_ChannelSetSync(channel(), BASS_SYNC_END, 0, OnChannelEnded, this)");
    m_gapless->setFirstRead();
    if (!enterPaused && gaplessChannel != 0
        && BASS_Mixer_ChannelFlags(gaplessChannel, 0, BASS_MIXER_PAUSE) == 0xFFFFFFFF)
        LogBassError("BASS_Mixer_ChannelFlags(channel(), 0, BASS_MIXER_PAUSE)");
}

DWORD CachingAudioStream::RetiredStage::output() const
{
    if (tempo)
        return tempo.get();
    return compressor ? compressor->stream() : 0;
}

void CachingAudioStream::FreeStages(std::vector<RetiredStage>& stages)
{
    // A tempo stage reads from the compressor beside it: it goes first.
    for (RetiredStage& stage : stages) {
        stage.tempo.reset();
        stage.compressor.reset();
    }
    stages.clear();
}

// Runs inside the gapless stream's pull (the thread that pulls the mixer),
// and on the Opening Thread for the warm-up read before the channel is mixed.
DWORD CachingAudioStream::readData(void* buffer, DWORD length)
{
    auto* out = static_cast<char*>(buffer);
    DWORD n = 0;
    const size_t peeked = m_peekBuffer.dataSize();
    if (peeked > 0) {
        const DWORD want = DWORD(std::min<size_t>(length, peeked));
        // A seek may empty the buffer since it was measured: only what was
        // really read goes out.
        if (m_peekBuffer.read(out, want)) {
            n = want;
            Logger::output(LogLevel::Debug, "", "BASS: Reading %d bytes from peek buffer.", n);
        }
    }
    bool failed = false;
    while (n < length) {
        DWORD source;
        bool draining;
        {
            LockGuard<Mutex> guard(m_readMutex);
            draining = !m_draining.empty();
            if (draining)
                source = m_draining.front().output();
            else if (m_resampler)
                source = m_resampler.get();
            else if (m_silenceCompressor)
                source = m_silenceCompressor->stream();
            else
                source = m_channel.load();
            // Stages taken out meanwhile stay alive until this pull is done.
            ++m_pullsInFlight;
        }
        DWORD r = kReadFailed;
        try {
            r = BASS_ChannelGetData(source, out + n, length - n);
        } catch (const std::exception& e) {
            Logger::output(LogLevel::Error, "", "BASS: Exception reading audio: %s", e.what());
            r = kReadFailed;
        }
        std::vector<RetiredStage> toFree;
        {
            LockGuard<Mutex> guard(m_readMutex);
            // The head may have been taken out of the chain during this
            // pull: it is then played out like any retired stage.
            draining = !m_draining.empty() && m_draining.front().output() == source;
            // A retired stage that has played out what it held makes way
            // for the next one, and then for the chain.
            if (draining && r == kReadFailed) {
                m_retired.push_back(std::move(m_draining.front()));
                m_draining.pop_front();
            }
            if (--m_pullsInFlight == 0)
                toFree.swap(m_retired);
        }
        FreeStages(toFree);
        if (draining) {
            // Read on until it has nothing left, then the next stage or the chain.
            if (r == kReadFailed)
                continue;
            n += r;
            if (r == 0)
                break;
            continue;
        }
        // The chain's head is read once per call, as the mixer asks.
        failed = r == kReadFailed;
        if (!failed)
            n += r;
        break;
    }
    return n == 0 && failed ? kReadFailed : n;
}

DWORD CachingAudioStream::peekData(void* buffer, DWORD length)
{
    const DWORD n = readData(buffer, length);
    if (n != kReadFailed && n > 0)
        m_peekBuffer.write(static_cast<const char*>(buffer), n);
    return n;
}

double CachingAudioStream::position(bool)
{
    if (m_opening.load())
        return (m_item->startOffset() - m_item->displayOffset()) / 1000.0;
    auto decoder = this->decoder();
    if (!decoder)
        return -1.0;
    return std::max(0.0, decoder->position() - m_item->displayOffset() / 1000.0);
}

double CachingAudioStream::duration()
{
    if (m_item && m_item->duration != 0)
        return m_item->duration / 1000.0;
    if (auto decoder = this->decoder())
        return decoder->duration();
    return 0.0;
}

double CachingAudioStream::progress()
{
    const double d = duration();
    if (!(d > 0.0))
        return 0.0;
    return position() / d * 100.0;
}

double CachingAudioStream::buffered()
{
    auto decoder = this->decoder();
    return decoder ? decoder->buffered() : 0.0;
}

// Runs on a player thread, or inside the gapless stream's pull when it loops.
bool CachingAudioStream::seekTime(double seconds)
{
    const double mediaTime = seconds + m_item->displayOffset() / 1000.0;
    Logger::output(LogLevel::Info, "",
        "BASS: Asking to seek stream %s to %.1f sec (duration: %.1f sec), media time: %.1f.", identifier(),
        seconds, duration(), mediaTime);
    auto decoder = this->decoder();
    if (!decoder || !decoder->seek(mediaTime))
        return false;

    std::shared_ptr<GaplessStream> gapless = gaplessStream();
    std::shared_ptr<SilenceCompressor> compressor;
    {
        LockGuard<Mutex> guard(m_readMutex);
        compressor = m_silenceCompressor;
        // What the warm-up read kept belongs to the old position.
        m_peekBuffer.clear();
    }
    if (gapless && gapless->resuscitate()) {
        const float rate = m_settings->rate.load();
        if (rate != 1.0f) {
            Logger::output(LogLevel::Debug, "", "BASS: Restoring speed after resuscitation.");
            setRate(1.0f);
            setRate(rate);
        }
    } else if (gapless) {
        // The mixer starts the channel afresh: a mixer at another rate holds
        // frames of the old position in its converter, which would be heard
        // before the target.
        if (!BASS_ChannelSetPosition(gapless->stream(), 0, BASS_POS_BYTE))
            LogBassError("BASS_ChannelSetPosition(gapless->stream(), 0, BASS_POS_BYTE)");
    }
    if (compressor)
        compressor->flush();
    // What retired stages still hold belongs to the old position.
    std::vector<RetiredStage> toFree;
    {
        LockGuard<Mutex> guard(m_readMutex);
        toFree = discardDrainingLocked();
    }
    FreeStages(toFree);
    return true;
}

DWORD CachingAudioStream::state()
{
    return BASS_ChannelIsActive(m_channel.load());
}

void CachingAudioStream::stopCaching()
{
    if (auto reader = this->reader())
        reader->close();
    if (auto decoder = this->decoder())
        decoder->close();
    if (auto gapless = gaplessStream())
        gapless->setLooping(false);
}

void CachingAudioStream::setDying(bool dying)
{
    {
        LockGuard<Mutex> guard(m_stateMutex);
        m_dying = dying;
    }
    // Closing the reader wakes a decoder blocked on the network; it needs no
    // lock of ours.
    if (dying)
        stopCaching();
}

void CachingAudioStream::close()
{
    LockGuard<Mutex> guard(m_closeMutex);
    Logger::output(LogLevel::Info, "", "BASS: Closing stream %s.", identifier());
    {
        // An open either made its reader before this (stopCaching closes it)
        // or sees the flag and makes none.
        LockGuard<Mutex> openGuard(m_openMutex);
        m_closing = true;
    }
    stopCaching();
    BassStreamGuard channel;
    {
        LockGuard<Mutex> readGuard(m_readMutex);
        channel = BassStreamGuard(m_channel.exchange(0));
        m_channelTaken = true;
    }
    if (channel) {
        if (auto decoder = this->decoder())
            decoder->close();
        channel.reset();
    }
    std::shared_ptr<GaplessStream> gapless;
    {
        LockGuard<Mutex> gaplessGuard(m_gaplessMutex);
        if (m_gapless && !m_endSync.reset())
            LogBassError("BASS_ChannelRemoveSync(channel(), m_endSync)");
        gapless = std::move(m_gapless);
        setGaplessLocked(nullptr);
        m_closed = true;
    }
    // The last owner's destruction frees the channel, which waits for a
    // procedure in flight; the mixer thread takes m_gaplessMutex, so not under it.
    gapless.reset();
}

bool CachingAudioStream::isClosed()
{
    LockGuard<Mutex> guard(m_gaplessMutex);
    return m_closed;
}

void CachingAudioStream::setMixerStartOffset(double seconds)
{
    setMixerStartOffset(seconds, position());
}

void CachingAudioStream::setMixerStartOffset(double seconds, double streamSeconds)
{
    m_mixerStreamOffset = streamSeconds;
    m_mixerStartOffset = seconds;
    Logger::output(LogLevel::Debug, "",
        "BASS: Setting start offsets to be %.1f sec (mixer) and %.1f sec (stream).", seconds,
        m_mixerStreamOffset.load());
}

void CachingAudioStream::setMixerEndOffset(double seconds)
{
    m_mixerEndOffset = seconds;
}

void CachingAudioStream::resetMixerOffsets(double seconds, bool afterFlush)
{
    m_mixerStartOffset = -1.0;
    m_mixerEndOffset = -1.0;
    m_mixerStreamOffset = seconds;
    m_lifeAfterFlush = afterFlush;
    if (auto gapless = gaplessStream())
        gapless->setFirstRead();
}

bool CachingAudioStream::isStreamCompatible(const std::shared_ptr<CachingAudioStream>& other)
{
    if (m_settings->sourceMatchingMode.load() != DeviceSourceMatching::PerTrack)
        return true;
    auto gapless = gaplessStream();
    return gapless ? gapless->isCompatible(other) : true;
}

bool CachingAudioStream::isMixerFormatCompatible(bool log)
{
    if (m_settings->sourceMatchingMode.load() != DeviceSourceMatching::PerTrack)
        return true;
    std::shared_ptr<GaplessStreamMixer> mixer;
    {
        LockGuard<Mutex> guard(m_gaplessMutex);
        mixer = m_mixer;
    }
    if (!mixer)
        return true;
    BASS_CHANNELINFO info {};
    if (!BASS_ChannelGetInfo(mixer->getStream(), &info))
        LogBassError("BASS_ChannelGetInfo(m_mixer->getStream(), &info)");
    auto part = selectMediaPart();
    if (!part)
        return true;
    const bool rateMismatch = part->sampleRate > 0 && DWORD(part->sampleRate) != info.freq;
    const bool channelMismatch = part->channels >= 1 && DWORD(part->channels) != info.chans;
    if (rateMismatch || channelMismatch) {
        if (log)
            Logger::output(LogLevel::Debug, "", "BASS: Stream %s (%d/%d) mismatch with mixer (%d/%d).",
                identifier(), part->sampleRate, part->channels, info.freq, info.chans);
        return false;
    }
    return true;
}

void CachingAudioStream::setMixerState(bool playing)
{
    LockGuard<Mutex> guard(m_stateMutex);
    if (playing) {
        if (BASS_Mixer_ChannelFlags(channel(), 0, BASS_MIXER_PAUSE) == 0xFFFFFFFF)
            LogBassError("BASS_Mixer_ChannelFlags(channel(), 0, BASS_MIXER_PAUSE)");
    } else if (BASS_Mixer_ChannelFlags(channel(), BASS_MIXER_PAUSE, BASS_MIXER_PAUSE) == 0xFFFFFFFF) {
        LogBassError("BASS_Mixer_ChannelFlags(channel(), BASS_MIXER_PAUSE, BASS_MIXER_PAUSE)");
    }
}

void CachingAudioStream::setPlaybackIntent(bool play)
{
    LockGuard<Mutex> guard(m_stateMutex);
    if (m_opening.load()) {
        m_openPaused = !play;
        m_playbackIntentGiven = true;
    }
}

void CachingAudioStream::setLooping(bool loop)
{
    LockGuard<Mutex> guard(m_stateMutex);
    if (auto gapless = gaplessStream())
        gapless->setLooping(loop);
    else
        m_looping = loop;
}

bool CachingAudioStream::isLooping()
{
    auto gapless = gaplessStream();
    return gapless ? gapless->isLooping() : false;
}

void CachingAudioStream::setSpeedLimit(int mbps, bool initialBuffering)
{
    LockGuard<Mutex> guard(m_openMutex);
    if (auto reader = this->reader())
        reader->setSpeedLimit(mbps, initialBuffering);
}

void CachingAudioStream::onNetworkSwitch(NetworkType type)
{
    m_networkType = type;
    LockGuard<Mutex> guard(m_openMutex);
    if (auto reader = this->reader())
        reader->setNetworkType(type);
}

bool CachingAudioStream::isBuffering()
{
    auto reader = this->reader();
    return reader ? reader->isBuffering() : false;
}

std::string CachingAudioStream::cachedPath()
{
    auto reader = this->reader();
    return reader ? reader->path() : std::string();
}

bool CachingAudioStream::connectGaplessly(const std::shared_ptr<CachingAudioStream>& next)
{
    auto gapless = gaplessStream();
    if (!gapless || !next || next.get() == this || !gapless->isCompatible(next))
        return false;
    gapless->setNextStream(next);
    return true;
}

// Runs inside the gapless stream's pull, at a hand-over.
std::shared_ptr<GaplessStream> CachingAudioStream::stealGaplessStream(
    const std::shared_ptr<CachingAudioStream>& finished)
{
    if (!finished || finished.get() == this)
        return nullptr;
    // Both streams' locks: a host thread may close either of them meanwhile.
    BothLocked guard(m_gaplessMutex, finished->m_gaplessMutex);
    std::shared_ptr<GaplessStream> taken = finished->m_gapless;
    if (!taken)
        return nullptr;
    if (!finished->m_endSync.reset())
        LogBassError("BASS_ChannelRemoveSync(otherGaplessStream->stream(), stream->m_endSync)");
    finished->setGaplessLocked(nullptr);

    std::shared_ptr<GaplessStream> displaced = std::move(m_gapless);
    // The end sync on this stream's own former channel goes with it.
    m_endSync.reset();
    setGaplessLocked(taken);
    if (!m_mixer)
        m_mixer = finished->m_mixer;
    m_endSync = BassSyncGuard(taken->stream(),
        BASS_ChannelSetSync(taken->stream(), BASS_SYNC_END, 0, &CachingAudioStream::OnChannelEnded,
            static_cast<void*>(this)));
    if (!m_endSync)
        LogBassError(
            "m_endSync = BASS_ChannelSetSync(m_gapless->stream(), BASS_SYNC_END, 0, OnChannelEnded, this)");
    return displaced;
}

// Runs on a worker-pool thread, in the job that follows a hand-over.
void CachingAudioStream::takeFreshGaplessStream(
    const std::shared_ptr<GaplessStreamMixer>& mixer, CachingAudioStreamHandler* handler)
{
    if (!mixer)
        return;
    {
        LockGuard<Mutex> guard(m_gaplessMutex);
        if (m_closed || m_gapless)
            return;
    }
    // Made without m_gaplessMutex: the mixer's lock is taken on the way, and a
    // hand-over on the mixer thread may need this stream's lock meanwhile.
    // It gets no next stream: a placeholder unpaused by mistake (a resume
    // before the player removed this stream) would otherwise take the
    // running channel away from the next stream and drop the rest of the queue.
    std::shared_ptr<GaplessStream> fresh = mixer->createGaplessStream(shared_from_this(), handler, true);
    {
        LockGuard<Mutex> guard(m_gaplessMutex);
        // A stream closed meanwhile needs no channel any more (and keeping one
        // would keep the stream alive through the channel's reference to it).
        if (!m_closed && !m_gapless) {
            setGaplessLocked(fresh);
            m_endSync = BassSyncGuard(fresh->stream(),
                BASS_ChannelSetSync(fresh->stream(), BASS_SYNC_END, 0, &CachingAudioStream::OnChannelEnded,
                    static_cast<void*>(this)));
            if (!m_endSync)
                LogBassError("m_endSync = BASS_ChannelSetSync(m_gapless->stream(), BASS_SYNC_END, 0, "
                             "OnChannelEnded, this)");
            fresh.reset();
        }
    }
    // Not taken: freed here, away from the lock.
    fresh.reset();
}

// Runs on the reader's Buffering Queue Thread.
void CachingAudioStream::onBuffering(bool buffering)
{
    if (m_buffering.exchange(buffering) == buffering)
        return;
    if (m_handler) {
        if (auto self = weak_from_this().lock())
            m_handler->onStreamBuffering(self, buffering);
    }
}

// Runs on the reader's Buffering Thread, or on the Opening Thread inside
// open() (with the play queue's lock and m_openMutex held) when the part is
// already whole.
void CachingAudioStream::onCachingComplete(const std::string&)
{
    m_cachingCompleted = true;
    if (m_handler) {
        if (auto self = weak_from_this().lock())
            m_handler->onStreamCompletedCaching(self);
    }
}

// Runs on the thread that pulled the gapless channel to its end, inside the
// mixer's pull.
void CachingAudioStream::OnChannelEnded(HSYNC, DWORD channel, DWORD, void* user)
{
    auto* stream = static_cast<CachingAudioStream*>(user);
    // Declared before the lock so that it outlives it: if this is the last
    // reference, the destructor (which waits for the lock) runs after it.
    std::shared_ptr<CachingAudioStream> self;
    PointerTracker::ScopedLock lock(stream);
    // The count may already be 0 while the destructor has not unregistered yet.
    if (lock.isValid())
        self = stream->weak_from_this().lock();
    Logger::output(LogLevel::Debug, "", "BASS: Channel ended for %s stream (channel 0x%08x).",
        self ? "valid" : "INVALID", channel);
    if (!self || !self->m_handler)
        return;
    CachingAudioStreamHandler* handler = self->m_handler;
    ThreadPool::Get().pool().push_task([self, handler] { handler->onStreamEnded(self); });
}

// Runs on the thread that pulls the mixer (a mixtime sync).
void CachingAudioStream::OnChannelUnderflow(HSYNC, DWORD channel, DWORD data, void*)
{
    if (data == 0)
        Logger::output(LogLevel::Warning, "", "BASS: Mixer stream for channel 0x%08lx underflowed.", channel);
    else
        Logger::output(
            LogLevel::Info, "", "BASS: Mixer stream for channel 0x%08lx underflow ended.", channel);
}
