#include "platform/audio/MixerStream.h"

#include "core/Logger.h"
#include "platform/audio/AudioConfig.h"
#include "platform/audio/ErrorCode.h"
#include "platform/audio/FormatLimits.h"
#include "platform/audio/OutputDevice.h"
#include "platform/audio/OutputStream.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <unordered_map>

namespace {

constexpr DWORD kSourceFlagMask = BASS_MIXER_PAUSE | BASS_MIXER_DOWNMIX | BASS_MIXER_NORAMPIN;
constexpr unsigned kRampMs = 2;
constexpr size_t kFftSize = 512;
constexpr float kMinus3dB = 0.70710678f;

// Which mixer each source is plugged into: a channel is in one mixer at most.
// Never destroyed: output threads may still mix while the process exits.
struct Membership {
    Mutex mutex;
    std::unordered_map<DWORD, std::weak_ptr<MixerStream>> mixers GUARDED_BY(mutex);
};
Membership& Members()
{
    static Membership* membership = new Membership();
    return *membership;
}

// Stereo fold-down gains (left, right) of the WAVE channel positions for a
// source of `chans` channels.
void FoldGains(DWORD chans, DWORD index, float& left, float& right)
{
    enum Position { FL, FR, FC, LFE, BL, BR, BC, SL, SR, OTHER };
    static const Position k3[] = {FL, FR, FC};
    static const Position k4[] = {FL, FR, BL, BR};
    static const Position k5[] = {FL, FR, FC, BL, BR};
    static const Position k6[] = {FL, FR, FC, LFE, BL, BR};
    static const Position k7[] = {FL, FR, FC, LFE, BC, SL, SR};
    static const Position k8[] = {FL, FR, FC, LFE, BL, BR, SL, SR};
    Position position = OTHER;
    switch (chans) {
    case 2:
        position = index == 0 ? FL : FR;
        break;
    case 3:
        position = k3[index];
        break;
    case 4:
        position = k4[index];
        break;
    case 5:
        position = k5[index];
        break;
    case 6:
        position = k6[index];
        break;
    case 7:
        position = k7[index];
        break;
    case 8:
        position = k8[index];
        break;
    default:
        position = index == 0 ? FL : index == 1 ? FR : OTHER;
        break;
    }
    switch (position) {
    case FL:
        left = 1.0f, right = 0.0f;
        break;
    case FR:
        left = 0.0f, right = 1.0f;
        break;
    case FC:
        left = right = kMinus3dB;
        break;
    case BC:
        left = right = 0.5f;
        break;
    case BL:
    case SL:
        left = kMinus3dB, right = 0.0f;
        break;
    case BR:
    case SR:
        left = 0.0f, right = kMinus3dB;
        break;
    default:
        left = right = 0.0f;
        break;
    }
}

} // namespace

// One source of the mixer. The first group is guarded by the mixer's
// m_sourceMutex; the second belongs to the pulling thread.
struct MixerStream::Source {
    std::shared_ptr<Channel> channel;
    DWORD handle = 0;

    DWORD flags = 0;
    QWORD delayFrames = 0; // mixer frames still to wait before it starts
    QWORD limitFrames = 0; // mixer frames it may still give; 0 = no limit
    bool limited = false;
    bool removed = false;
    // Its channel has ended and every frame of it has been mixed.
    bool finished = false;
    // Taken out of the mixer after its channel ended: it plays out what the
    // mixer still holds of it (the resampler's tail) and then goes.
    bool detached = false;
    // A paused source that starts on the frame after this source's last one.
    DWORD after = 0;

    Resampler resampler;
    std::vector<float> input; // source frames pulled and not yet resampled
    size_t inputPos = 0;
    size_t inputFill = 0;
    bool sourceEnded = false; // the channel said so; the resampler may still hold a tail
    bool ended = false; // nothing more until a reposition
    uint64_t serial = 0;
    bool started = false;
    size_t rampPos = 0;
    bool ramping = false;
    float volume = -1.0f; // the level at the end of the last block
    bool stalled = false;

    // Mapping, rebuilt when the flags that shape it change.
    DWORD matrixFlags = ~0u;
    std::vector<float> matrix; // [out][in]
};

HSTREAM MixerStream::Create(DWORD freq, DWORD chans, DWORD flags)
{
    if (freq == 0 || freq > FormatLimits::kOutputMaxRate || chans == 0
        || chans > FormatLimits::kOutputMaxChannels)
        return ErrorCode::fail(BASS_ERROR_ILLPARAM, HSTREAM(0));
    Format format;
    format.freq = freq;
    format.chans = chans;
    format.flags = flags & (BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE | BASS_MIXER_NONSTOP | BASS_MIXER_END);
    format.ctype = BASS_CTYPE_STREAM_MIXER;
    DWORD device = BASS_NODEVICE;
    if (!(flags & BASS_STREAM_DECODE)) {
        // A mixer that plays belongs to the device initialised now.
        if (!OutputDevice::Get().currentDevice(device))
            return ErrorCode::fail(BASS_ERROR_INIT, HSTREAM(0));
    }
    auto mixer = std::make_shared<MixerStream>(format);
    if (device != BASS_NODEVICE)
        mixer->setDevice(device);
    HSTREAM handle = Channel::Register(mixer);
    if (!handle)
        return 0;
    return ErrorCode::ok(handle);
}

MixerStream::MixerStream(const Format& format)
    : Channel(format)
    , m_history(kFftSize * format.chans, 0.0f)
    , m_fft(kFftSize)
{
}

MixerStream::~MixerStream()
{
    // The output holds only a weak reference; it is stopped before the mixer's
    // members go.
    OutputStream::Dispose(takeOutput());
}

std::shared_ptr<MixerStream> MixerStream::FindMixer(DWORD handle)
{
    std::shared_ptr<Channel> channel = Channel::Find(handle);
    if (!channel)
        return nullptr;
    if (channel->ctype() != BASS_CTYPE_STREAM_MIXER) {
        ErrorCode::set(BASS_ERROR_HANDLE);
        return nullptr;
    }
    return std::static_pointer_cast<MixerStream>(channel);
}

std::shared_ptr<MixerStream> MixerStream::MixerOfSource(DWORD source)
{
    std::shared_ptr<MixerStream> mixer;
    {
        LockGuard<Mutex> guard(Members().mutex);
        auto it = Members().mixers.find(source);
        if (it != Members().mixers.end())
            mixer = it->second.lock();
    }
    if (!mixer)
        ErrorCode::set(BASS_ERROR_HANDLE);
    return mixer;
}

bool MixerStream::addSource(DWORD handle, DWORD flags, QWORD startBytes, QWORD lengthBytes)
{
    std::shared_ptr<Channel> channel = Channel::Find(handle);
    if (!channel)
        return false;
    if (!channel->isDecode())
        return ErrorCode::fail(BASS_ERROR_DECODE, false);
    if (channel.get() == this)
        return ErrorCode::fail(BASS_ERROR_ILLPARAM, false);

    auto source = std::make_shared<Source>();
    source->channel = channel;
    source->handle = handle;
    source->flags = flags & kSourceFlagMask;
    const DWORD frameBytes = bytesPerFrame();
    source->delayFrames = startBytes / frameBytes;
    source->limitFrames = lengthBytes / frameBytes;
    source->limited = lengthBytes > 0;
    // The first render sees this serial as current: only a later reposition
    // counts as one.
    source->serial = channel->positionSerial();
    source->ramping = !(flags & BASS_MIXER_NORAMPIN);

    {
        LockGuard<Mutex> guard(Members().mutex);
        auto it = Members().mixers.find(handle);
        if (it != Members().mixers.end() && !it->second.expired())
            return ErrorCode::fail(BASS_ERROR_ALREADY, false);
        Members().mixers[handle] = std::static_pointer_cast<MixerStream>(shared_from_this());
    }
    const bool paused = (source->flags & BASS_MIXER_PAUSE) != 0;
    {
        LockGuard<Mutex> guard(m_sourceMutex);
        m_sources.push_back(std::move(source));
    }
    if (!paused)
        wakeOutput();
    return ErrorCode::ok(true);
}

bool MixerStream::removeSource(DWORD handle)
{
    {
        LockGuard<Mutex> guard(Members().mutex);
        Members().mixers.erase(handle);
    }
    LockGuard<Mutex> guard(m_sourceMutex);
    auto it = std::find_if(
        m_sources.begin(), m_sources.end(), [&](const auto& s) { return s->handle == handle; });
    if (it == m_sources.end())
        return ErrorCode::fail(BASS_ERROR_HANDLE, false);
    std::shared_ptr<Source> source = *it;
    m_sources.erase(it);
    // Its end sync runs inside the pull that reaches the end, and whoever it
    // told may take it out at once: the frames of that pull and what the
    // resampler still holds are the item's last ones, and they play.
    if (!source->finished && source->channel->hasEnded()) {
        source->detached = true;
        m_tails.push_back(std::move(source));
        return ErrorCode::ok(true);
    }
    // A pull of it in flight finishes, and its frames are dropped.
    source->removed = true;
    for (auto& other : m_sources)
        if (other->after == handle)
            other->after = 0;
    return ErrorCode::ok(true);
}

bool MixerStream::isEnding(DWORD handle) const
{
    m_sourceMutex.assertHeld();
    for (const auto* list : {&m_sources, &m_tails})
        for (const auto& source : *list)
            if (source->handle == handle)
                return !source->finished && source->channel->hasEnded();
    return false;
}

bool MixerStream::startAfter(DWORD handle, DWORD after)
{
    LockGuard<Mutex> guard(m_sourceMutex);
    auto byHandle = [](DWORD h) { return [h](const std::shared_ptr<Source>& s) { return s->handle == h; }; };
    auto it = std::find_if(m_sources.begin(), m_sources.end(), byHandle(handle));
    if (it == m_sources.end()
        || (after != 0
            && std::find_if(m_sources.begin(), m_sources.end(), byHandle(after)) == m_sources.end()))
        return ErrorCode::fail(BASS_ERROR_HANDLE, false);
    if (after == handle)
        return ErrorCode::fail(BASS_ERROR_ILLPARAM, false);
    (*it)->after = after;
    return ErrorCode::ok(true);
}

DWORD MixerStream::sourceFlags(DWORD handle, DWORD flags, DWORD mask)
{
    UniqueLock<Mutex> guard(m_sourceMutex);
    auto it = std::find_if(
        m_sources.begin(), m_sources.end(), [&](const auto& s) { return s->handle == handle; });
    if (it == m_sources.end())
        return ErrorCode::fail(BASS_ERROR_HANDLE, DWORD(0xFFFFFFFF));
    Source& source = **it;
    mask &= kSourceFlagMask;
    const bool wasPaused = (source.flags & BASS_MIXER_PAUSE) != 0;
    if ((mask & BASS_MIXER_PAUSE) && source.after != 0) {
        // Asked to start while the source it follows is playing its last
        // frames: it starts on the frame after them, as it was to.
        if (!(flags & BASS_MIXER_PAUSE) && (source.flags & BASS_MIXER_PAUSE) && isEnding(source.after))
            mask &= ~DWORD(BASS_MIXER_PAUSE);
        else
            source.after = 0; // whoever pauses or unpauses it now has taken over its start
    }
    source.flags = (source.flags & ~mask) | (flags & mask);
    const DWORD now = source.flags;
    guard.unlock();
    if (wasPaused && !(now & BASS_MIXER_PAUSE))
        wakeOutput();
    return ErrorCode::ok(now);
}

void MixerStream::wakeOutput()
{
    LockGuard<Mutex> guard(m_outputMutex);
    if (m_output)
        m_output->pullSoon();
}

DWORD MixerStream::sources(DWORD* handles, DWORD count)
{
    LockGuard<Mutex> guard(m_sourceMutex);
    if (handles) {
        const DWORD n = std::min<DWORD>(count, DWORD(m_sources.size()));
        for (DWORD i = 0; i < n; ++i)
            handles[i] = m_sources[i]->handle;
    }
    return ErrorCode::ok(DWORD(m_sources.size()));
}

void MixerStream::mapChannels(Source& source, DWORD flags, const float* in, uint32_t frames, float* out) const
{
    const DWORD inChans = source.channel->chans();
    const DWORD outChans = chans();
    const DWORD shapeFlags = flags & BASS_MIXER_DOWNMIX;
    if (source.matrixFlags != shapeFlags || source.matrix.size() != size_t(inChans) * outChans) {
        source.matrixFlags = shapeFlags;
        source.matrix.assign(size_t(inChans) * outChans, 0.0f);
        auto at = [&](DWORD o, DWORD i) -> float& { return source.matrix[size_t(o) * inChans + i]; };
        if (inChans == 1) {
            for (DWORD o = 0; o < outChans; ++o)
                at(o, 0) = 1.0f;
        } else if (shapeFlags && inChans > outChans && outChans <= 2) {
            for (DWORD i = 0; i < inChans; ++i) {
                float left = 0.0f;
                float right = 0.0f;
                FoldGains(inChans, i, left, right);
                if (outChans == 2) {
                    at(0, i) = left;
                    at(1, i) = right;
                } else {
                    at(0, i) = 0.5f * (left + right);
                }
            }
        } else {
            for (DWORD c = 0; c < std::min(inChans, outChans); ++c)
                at(c, c) = 1.0f;
        }
    }
    for (uint32_t f = 0; f < frames; ++f) {
        const float* frame = in + size_t(f) * inChans;
        float* target = out + size_t(f) * outChans;
        for (DWORD o = 0; o < outChans; ++o) {
            const float* row = &source.matrix[size_t(o) * inChans];
            float sum = 0.0f;
            for (DWORD i = 0; i < inChans; ++i)
                sum += row[i] * frame[i];
            target[o] = sum;
        }
    }
}

// Pulls up to `frames` frames of the source at the mixer's rate into
// m_sourceFrames (the source's channel count). Pulling thread only.
uint32_t MixerStream::renderSource(Source& source, uint32_t frames, bool& ended)
{
    Channel& channel = *source.channel;
    const DWORD inChans = channel.chans();
    const size_t needed = size_t(frames) * inChans;
    if (m_sourceFrames.size() < needed)
        m_sourceFrames.resize(needed);

    const float rateAttribute = channel.attributeNow(BASS_ATTRIB_FREQ, float(channel.freq()));
    const unsigned inRate = rateAttribute >= 1.0f ? unsigned(std::lround(rateAttribute)) : channel.freq();
    if (inRate == freq()) {
        // Frames pulled for the resampler before the rate changed come first.
        uint32_t leftover = 0;
        if (source.inputPos < source.inputFill) {
            leftover = uint32_t(std::min<size_t>(frames, source.inputFill - source.inputPos));
            std::memcpy(m_sourceFrames.data(), source.input.data() + source.inputPos * inChans,
                size_t(leftover) * inChans * sizeof(float));
            source.inputPos += leftover;
            if (leftover == frames)
                return leftover;
        }
        const Channel::PullResult result
            = channel.pull(m_sourceFrames.data() + size_t(leftover) * inChans, frames - leftover);
        ended = result.ended || result.failed;
        return leftover + result.frames;
    }

    const int quality = int(AudioConfig::value(BASS_CONFIG_SRC, 1));
    // A new rate (or quality) takes a new converter; frames already pulled
    // stay queued for it.
    if (!source.resampler.matches(inRate, freq(), inChans, quality))
        source.resampler.configure(inRate, freq(), inChans, quality);
    uint32_t produced = 0;
    while (produced < frames) {
        if (source.inputPos == source.inputFill && !source.sourceEnded) {
            // Ask for about what the ratio needs, so the source is not read
            // far ahead of what is heard.
            const size_t want = std::max<size_t>(
                16, size_t(std::ceil(double(frames - produced) * inRate / double(freq()))) + 8);
            if (source.input.size() < want * inChans)
                source.input.resize(want * inChans);
            const Channel::PullResult result = channel.pull(source.input.data(), uint32_t(want));
            source.inputPos = 0;
            source.inputFill = result.frames;
            if (result.ended || result.failed)
                source.sourceEnded = true;
            else if (result.frames == 0)
                break; // stalled
        }
        float* out = m_sourceFrames.data() + size_t(produced) * inChans;
        if (source.inputPos < source.inputFill) {
            size_t used = 0;
            const size_t written = source.resampler.process(source.input.data() + source.inputPos * inChans,
                source.inputFill - source.inputPos, &used, out, frames - produced);
            source.inputPos += used;
            produced += uint32_t(written);
            if (written == 0 && used == 0)
                break;
        } else if (source.sourceEnded) {
            const size_t written = source.resampler.drain(out, frames - produced);
            produced += uint32_t(written);
            if (written == 0) {
                ended = true;
                break;
            }
        }
    }
    return produced;
}

void MixerStream::startFollowers(DWORD handle, uint32_t endFrame, size_t index)
{
    m_sourceMutex.assertHeld();
    for (const std::shared_ptr<Source>& follower : m_sources) {
        if (follower->after != handle)
            continue;
        follower->after = 0;
        if (!(follower->flags & BASS_MIXER_PAUSE))
            continue;
        follower->flags &= ~DWORD(BASS_MIXER_PAUSE);
        // It starts within this block when it is still to come in it, or was
        // passed over as paused (then it comes again); a source added since
        // the block began starts with the next one.
        const auto at = std::find(m_snapshot.begin(), m_snapshot.end(), follower);
        if (at == m_snapshot.end())
            continue;
        follower->delayFrames = endFrame;
        if (size_t(at - m_snapshot.begin()) < index)
            m_snapshot.push_back(follower);
    }
}

// Runs on the thread that pulls the mixer: "Audio Update" for a mixer that
// plays, the reader's thread (or an outer mixer's pull) for a decode mixer.
uint32_t MixerStream::render(float* out, uint32_t frames, bool& ended)
{
    const DWORD outChans = chans();
    std::memset(out, 0, size_t(frames) * outChans * sizeof(float));
    {
        LockGuard<Mutex> guard(m_sourceMutex);
        m_snapshot.assign(m_sources.begin(), m_sources.end());
        m_snapshot.insert(m_snapshot.end(), m_tails.begin(), m_tails.end());
    }

    uint32_t produced = 0;
    bool anyLive = false;
    const size_t rampFrames = std::max<size_t>(1, size_t(freq()) * kRampMs / 1000);
    if (m_mapped.size() < size_t(frames) * outChans)
        m_mapped.resize(size_t(frames) * outChans);

    // Indices: a source started by another one's end joins the snapshot.
    for (size_t index = 0; index < m_snapshot.size(); ++index) {
        const std::shared_ptr<Source> sourcePtr = m_snapshot[index];
        Source& source = *sourcePtr;
        bool detached;
        {
            LockGuard<Mutex> guard(m_sourceMutex);
            detached = source.detached;
        }
        // A detached source pulls nothing more: its channel may go.
        if (!detached && source.channel->isFreed()) {
            removeSource(source.handle);
            continue;
        }
        uint32_t delay = 0;
        uint32_t allowed = frames;
        DWORD sourceFlags = 0;
        {
            LockGuard<Mutex> guard(m_sourceMutex);
            if (source.removed || (!detached && (source.flags & BASS_MIXER_PAUSE)))
                continue;
            sourceFlags = source.flags;
            delay = uint32_t(std::min<QWORD>(source.delayFrames, frames));
            source.delayFrames -= delay;
            if (source.limited)
                allowed = uint32_t(std::min<QWORD>(source.limitFrames, frames - delay) + delay);
        }

        const uint64_t serial = source.channel->positionSerial();
        if (detached && serial != source.serial) {
            // Its channel went back to play again elsewhere: the tail of the
            // old life is no longer wanted.
            source.ended = true;
        } else if (serial != source.serial) {
            // Repositioned: start afresh, with a ramp unless told otherwise.
            source.serial = serial;
            source.resampler.reset();
            source.inputPos = source.inputFill = 0;
            source.sourceEnded = false;
            source.ended = false;
            source.ramping = !(sourceFlags & BASS_MIXER_NORAMPIN);
            source.rampPos = 0;
        }
        if (source.limited && allowed <= delay) {
            continue; // its length is used up
        }
        anyLive = anyLive || delay > 0 || !source.ended;
        const uint32_t want = allowed - delay;
        if (want == 0) {
            produced = std::max(produced, delay);
            continue;
        }

        bool sourceEnded = false;
        uint32_t got = 0;
        const bool endedBefore = source.ended;
        if (!source.ended) {
            got = renderSource(source, want, sourceEnded);
        } else {
            sourceEnded = true;
        }

        // Removed while it was pulled: its frames are dropped. (One whose
        // channel had ended was detached instead, and plays to its end.)
        {
            LockGuard<Mutex> guard(m_sourceMutex);
            if (source.removed)
                continue;
            if (source.limited)
                source.limitFrames -= std::min<QWORD>(source.limitFrames, got);
            sourceFlags = source.flags;
            source.finished = sourceEnded;
            if (sourceEnded && !endedBefore)
                startFollowers(source.handle, delay + got, index);
        }
        if (got > 0)
            source.started = true;

        // A source of the mixer's own layout maps onto it one to one.
        const float* mapped = m_sourceFrames.data();
        if (source.channel->chans() != outChans) {
            mapChannels(source, sourceFlags, m_sourceFrames.data(), got, m_mapped.data());
            mapped = m_mapped.data();
        }

        const float volume = source.channel->attributeNow(BASS_ATTRIB_VOL, 1.0f);
        if (source.volume < 0.0f)
            source.volume = volume;
        const float fromVolume = source.volume;
        float* target = out + size_t(delay) * outChans;
        const bool steady = fromVolume == volume && !source.ramping;
        if (steady) {
            // A steady gain (most often 1): one plain pass, the same sums.
            const size_t samples = size_t(got) * outChans;
            if (volume == 1.0f) {
                for (size_t i = 0; i < samples; ++i)
                    target[i] += mapped[i];
            } else {
                for (size_t i = 0; i < samples; ++i)
                    target[i] += mapped[i] * volume;
            }
        }
        for (uint32_t f = 0; f < got && !steady; ++f) {
            float gain = fromVolume == volume
                ? volume
                : fromVolume + (volume - fromVolume) * float(f + 1) / float(got);
            if (source.ramping) {
                gain *= float(source.rampPos + 1) / float(rampFrames);
                if (++source.rampPos >= rampFrames)
                    source.ramping = false;
            }
            for (DWORD c = 0; c < outChans; ++c)
                target[size_t(f) * outChans + c] += mapped[size_t(f) * outChans + c] * gain;
        }
        source.volume = volume;
        produced = std::max(produced, delay + got);

        if (sourceEnded) {
            source.ended = true;
        } else {
            anyLive = true;
            const bool short_ = got < want;
            if (short_ != source.stalled) {
                source.stalled = short_;
                source.channel->fireSyncs(BASS_SYNC_STALL, short_ ? 0 : 1);
            }
        }
    }
    m_snapshot.clear();
    {
        LockGuard<Mutex> guard(m_sourceMutex);
        m_tails.erase(
            std::remove_if(m_tails.begin(), m_tails.end(), [](const auto& s) { return s->finished; }),
            m_tails.end());
    }

    uint32_t result = produced;
    m_renderIdle.store((flags() & BASS_MIXER_NONSTOP) && produced == 0);
    if (flags() & BASS_MIXER_NONSTOP)
        result = frames;
    else if ((flags() & BASS_MIXER_END) && !anyLive)
        ended = true;

    rememberOutput(out, result);

    const bool stalled = !ended && result < frames;
    m_renderStalled.store(stalled);
    if (isDecode() && stalled != m_stalled) {
        m_stalled = stalled;
        fireSyncs(BASS_SYNC_STALL, stalled ? 0 : 1);
    }
    return result;
}

void MixerStream::rememberOutput(const float* frames, uint32_t count)
{
    if (!isDecode() || count == 0)
        return;
    const DWORD outChans = chans();
    LockGuard<Mutex> guard(m_historyMutex);
    const size_t keep = std::min<size_t>(count, kFftSize);
    const size_t shift = kFftSize - keep;
    std::memmove(m_history.data(), m_history.data() + keep * outChans, shift * outChans * sizeof(float));
    std::memcpy(m_history.data() + shift * outChans, frames + size_t(count - keep) * outChans,
        keep * outChans * sizeof(float));
}

bool MixerStream::seek(QWORD& frame, DWORD)
{
    // Only a flush (onRepositioned): the sources keep their positions.
    frame = 0;
    return true;
}

void MixerStream::onRepositioned()
{
    // After the position went back to 0, not before: a chunk the output
    // thread pulled in between would land in the emptied buffer uncounted,
    // and the heard position would lag what is heard by that much for good.
    // Chunks the update thread mixed between the reset and the flush were
    // counted and are now dropped: the count starts again while the buffer
    // is empty and before the next pull, or the heard position would run
    // ahead by up to a whole buffer (a reset and a flush far apart happen on a
    // loaded machine).
    LockGuard<Mutex> guard(m_outputMutex);
    if (m_output)
        m_output->flush([this] { restartPositionCount(0); });
}

DWORD MixerStream::getSpecialData(void* buffer, DWORD length)
{
    if ((length & 0x80000000u) == 0 || (length & 0x7) == 0 || !buffer)
        return ErrorCode::fail(BASS_ERROR_ILLPARAM, DWORD(0xFFFFFFFF));
    // Only the 512-point request is offered.
    if ((length & 0xF) != (BASS_DATA_FFT512 & 0xF) || (length & ~0x8000001Fu) != 0)
        return ErrorCode::fail(BASS_ERROR_ILLPARAM, DWORD(0xFFFFFFFF));
    const bool removeDc = (length & BASS_DATA_FFT_REMOVEDC) != 0;
    const DWORD outChans = chans();
    std::vector<float> frames(kFftSize * outChans, 0.0f);
    bool have = true;
    {
        LockGuard<Mutex> guard(m_outputMutex);
        if (m_output)
            have = m_output->recentFrames(frames.data(), kFftSize);
        else if (isDecode()) {
            LockGuard<Mutex> history(m_historyMutex);
            frames = m_history;
        }
    }
    if (!have)
        std::fill(frames.begin(), frames.end(), 0.0f);
    LockGuard<Mutex> guard(m_historyMutex);
    m_fft.compute(frames.data(), outChans, removeDc, static_cast<float*>(buffer));
    return ErrorCode::ok(DWORD(kFftSize / 2 * sizeof(float)));
}

std::unique_ptr<OutputStream> MixerStream::takeOutput()
{
    LockGuard<Mutex> guard(m_outputMutex);
    return std::move(m_output);
}

void MixerStream::onFree()
{
    std::vector<std::shared_ptr<Source>> sources;
    {
        LockGuard<Mutex> guard(m_sourceMutex);
        sources.swap(m_sources);
        for (auto& source : sources)
            source->removed = true;
        for (auto& tail : m_tails)
            tail->removed = true;
        m_tails.clear();
    }
    {
        LockGuard<Mutex> guard(Members().mutex);
        for (auto& source : sources) {
            auto it = Members().mixers.find(source->handle);
            if (it != Members().mixers.end() && it->second.lock().get() == this)
                Members().mixers.erase(it);
        }
    }
    OutputDevice::Get().forget(this);
    OutputStream::Dispose(takeOutput());
}

bool MixerStream::play(bool restart)
{
    if (isDecode())
        return ErrorCode::fail(BASS_ERROR_DECODE, false);
    OutputDevice& device = OutputDevice::Get();
    DWORD current = 0;
    if (!device.currentDevice(current))
        return ErrorCode::fail(BASS_ERROR_INIT, false);
    if (!device.isStarted())
        return ErrorCode::fail(BASS_ERROR_START, false);

    auto self = std::static_pointer_cast<MixerStream>(shared_from_this());
    LockGuard<Mutex> guard(m_outputMutex);
    if (!m_output) {
        std::unique_ptr<OutputSink> sink = device.openSink(freq(), chans());
        if (!sink)
            return ErrorCode::fail(BASS_ERROR_DEVICE, false);
        m_output = std::make_unique<OutputStream>(self, std::move(sink), freq(), chans(),
            AudioConfig::value(BASS_CONFIG_BUFFER, 500), AudioConfig::value(BASS_CONFIG_UPDATEPERIOD, 25));
        device.remember(self);
    } else if (restart && m_paused.load()) {
        // Restarting a paused mixer drops what it had buffered. A mixer that
        // plays keeps its buffer: dropping it would cut up to a buffer's
        // length out of the item playing.
        m_output->flush();
    }
    m_paused.store(false);
    m_everPlayed.store(true);
    m_output->setChannelPaused(false);
    return ErrorCode::ok(true);
}

bool MixerStream::pause()
{
    if (isDecode())
        return ErrorCode::fail(BASS_ERROR_DECODE, false);
    LockGuard<Mutex> guard(m_outputMutex);
    if (!m_output || m_paused.load())
        return ErrorCode::fail(BASS_ERROR_NOPLAY, false);
    m_paused.store(true);
    m_output->setChannelPaused(true);
    return ErrorCode::ok(true);
}

bool MixerStream::stop()
{
    if (isDecode())
        return ErrorCode::fail(BASS_ERROR_DECODE, false);
    detachOutput();
    return ErrorCode::ok(true);
}

void MixerStream::detachOutput()
{
    OutputDevice::Get().forget(this);
    OutputStream::Dispose(takeOutput());
    m_paused.store(false);
    m_everPlayed.store(false);
    m_outputStalled.store(false);
}

void MixerStream::setDevicePaused(bool paused)
{
    LockGuard<Mutex> guard(m_outputMutex);
    if (m_output)
        m_output->setDevicePaused(paused);
}

DWORD MixerStream::isActive()
{
    if (isDecode()) {
        if (hasEnded())
            return ErrorCode::ok(DWORD(BASS_ACTIVE_STOPPED));
        return ErrorCode::ok(DWORD(m_renderStalled.load() ? BASS_ACTIVE_STALLED : BASS_ACTIVE_PLAYING));
    }
    bool playing;
    {
        LockGuard<Mutex> guard(m_outputMutex);
        playing = m_output != nullptr;
    }
    if (!playing || !m_everPlayed.load())
        return ErrorCode::ok(DWORD(BASS_ACTIVE_STOPPED));
    if (m_paused.load() || !OutputDevice::Get().isStarted())
        return ErrorCode::ok(DWORD(BASS_ACTIVE_PAUSED));
    if (m_outputStalled.load())
        return ErrorCode::ok(DWORD(BASS_ACTIVE_STALLED));
    return ErrorCode::ok(DWORD(BASS_ACTIVE_PLAYING));
}

QWORD MixerStream::getPosition(DWORD mode)
{
    if (mode == (BASS_POS_BYTE | BASS_POS_HELD)) {
        if (isDecode())
            return ErrorCode::ok(QWORD(0));
        LockGuard<Mutex> guard(m_outputMutex);
        return ErrorCode::ok(QWORD(m_output ? m_output->heldSoundFrames() * bytesPerFrame() : 0));
    }
    if (mode == (BASS_POS_BYTE | BASS_POS_DECODE))
        return ErrorCode::ok(QWORD(renderedFrames() * bytesPerFrame()));
    if (mode != BASS_POS_BYTE)
        return Channel::getPosition(mode);
    QWORD frames = 0;
    {
        LockGuard<Mutex> guard(m_outputMutex);
        if (m_output) {
            uint64_t counted = 0;
            const uint64_t queued = m_output->queuedFrames([this] { return renderedFrames(); }, &counted);
            frames = counted - std::min<uint64_t>(counted, queued);
        } else {
            frames = renderedFrames();
        }
    }
    return ErrorCode::ok(QWORD(frames * bytesPerFrame()));
}

// Runs on the "Audio Output" thread.
void MixerStream::onOutputStall(bool stalled)
{
    if (isFreed())
        return;
    m_outputStalled.store(stalled);
    fireSyncs(BASS_SYNC_STALL, stalled ? 0 : 1);
}

// Runs on the "Audio Output" thread.
void MixerStream::onOutputFailure()
{
    if (isFreed())
        return;
    Logger::output(
        LogLevel::Error, "", "BASS: The output of mixer 0x%08x failed (the device went away).", handle());
    fireSyncs(BASS_SYNC_DEV_FAIL, 0);
}
