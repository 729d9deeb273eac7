/*
 * Stretches a source channel's audio through a SoundTouch stage and stops at the number of frames
 * the input is worth at its tempo. A render call first drops stale stage content and applies the
 * attributes, then alternates between taking frames from the stage and feeding it from the source
 * until the request is met. When the source ends, the stage is padded and the frames still owed
 * become a countdown. Lengths, positions and seeks go to the source, converted through whole
 * frames because the two sample formats may differ.
 */
#include "platform/audio/TempoStream.h"

#include "core/ThreadUtils.h"
#include "platform/audio/ErrorCode.h"
#include "platform/audio/FormatLimits.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {
constexpr QWORD kFailed = std::numeric_limits<QWORD>::max();
// SoundTouch's limits.
constexpr float kMinTempo = -95.0f;
constexpr float kMaxTempo = 5000.0f;
} // namespace

HSTREAM TempoStream::Create(DWORD sourceHandle, DWORD flags)
{
    auto source = Channel::Find(sourceHandle);
    if (!source) {
        return 0;
    }
    if (!source->isDecode() || !(flags & BASS_STREAM_DECODE)) {
        return ErrorCode::fail(BASS_ERROR_DECODE, 0u);
    }
    if (source->chans() > FormatLimits::kTempoMaxChannels) {
        return ErrorCode::fail(BASS_ERROR_FORMAT, 0u);
    }
    Format format;
    format.freq = source->freq();
    format.chans = source->chans();
    // Other flag bits are dropped without an error; without the float flag the stream is 16-bit,
    // whatever the source is.
    format.flags = flags & (BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE);
    format.ctype = BASS_CTYPE_STREAM_TEMPO;
    const HSTREAM handle = Channel::Register(std::make_shared<TempoStream>(format, std::move(source)));
    return handle ? ErrorCode::ok(handle) : 0u;
}

TempoStream::TempoStream(const Format& format, std::shared_ptr<Channel> source)
    : Channel(format)
    , m_source(std::move(source))
    , m_chunk(static_cast<size_t>(kChunkFrames) * format.chans)
    , m_history(kHistoryFrames * format.chans)
{
    defineAttribute(BASS_ATTRIB_TEMPO, 0.0f);
    defineAttribute(BASS_ATTRIB_TEMPO_OPTION_USE_QUICKALGO, 0.0f);
    defineAttribute(BASS_ATTRIB_TEMPO_OPTION_PREVENT_CLICK, 0.0f);
    defineAttribute(BASS_ATTRIB_TEMPO_DRAIN, 0.0f);
    m_stage.setSampleRate(format.freq);
    m_stage.setChannels(format.chans);
    m_stage.setTempoChange(0.0);
    // Moves the source made before this point must not count as a reposition in the first render.
    m_seenSerial = m_source->positionSerial();
}

std::shared_ptr<Channel> TempoStream::source() const
{
    // The copy keeps the channel alive for the caller even if onFree drops the member meanwhile.
    LockGuard<Mutex> lock(m_sourceMutex);
    return m_source;
}

void TempoStream::applySettings()
{
    const float tempo = std::clamp(attributeNow(BASS_ATTRIB_TEMPO, 0.0f), kMinTempo, kMaxTempo);
    if (tempo != m_tempo) {
        m_tempo = tempo;
        m_stage.setTempoChange(tempo);
    }
    const float quick = attributeNow(BASS_ATTRIB_TEMPO_OPTION_USE_QUICKALGO, 0.0f);
    if (quick != m_quick) {
        m_quick = quick;
        m_stage.setSetting(SETTING_USE_QUICKSEEK, quick != 0.0f ? 1 : 0);
    }
    // Click prevention is what SoundTouch's overlap does in any case; the
    // option is accepted and kept as an attribute.
}

void TempoStream::restart()
{
    // Only samples and counters go; m_tempo and m_quick stay, since clearing the stage leaves its
    // settings in force.
    m_stage.clear();
    m_sourceEnded = false;
    m_flushed = false;
    m_expectedOut = 0.0;
    m_producedOut = 0;
    m_remainingOut = 0;
    m_historyNext = 0;
    m_historyFill = 0;
}

void TempoStream::feed(const float* frames, uint32_t count)
{
    m_stage.putSamples(frames, count);
    // Each chunk counts at the tempo in force as it enters: 2048 frames add 1024 at +100 and 4096
    // at -50. The clamp in applySettings keeps the divisor at 0.05 or more.
    m_expectedOut += double(count) / (1.0 + double(m_tempo) / 100.0);
    const DWORD chans = this->chans();
    for (uint32_t f = 0; f < count; ++f) {
        std::copy_n(
            frames + size_t(f) * chans, chans, m_history.begin() + std::ptrdiff_t(m_historyNext * chans));
        m_historyNext = (m_historyNext + 1) % kHistoryFrames;
    }
    m_historyFill = std::min<size_t>(kHistoryFrames, m_historyFill + count);
}

void TempoStream::finish()
{
    m_flushed = true;
    const uint64_t owed = uint64_t(std::llround(m_expectedOut));
    m_remainingOut = owed > m_producedOut ? owed - m_producedOut : 0;
    // The stage gives its last frames only once input follows them. Silence
    // would do (SoundTouch's own flush feeds it), but the stretch then
    // matches its last windows against that silence and the item's end drops
    // out; the item's own last frames, mirrored back and forth, carry on
    // like the music, and what they make beyond the frames owed is dropped.
    const DWORD chans = this->chans();
    const size_t held = m_historyFill;
    // Until the ring has wrapped this is slot 0 (next 100, held 100); once full it is the slot
    // written next. Adding kHistoryFrames first keeps the unsigned subtraction from wrapping.
    const size_t oldest = (m_historyNext + kHistoryFrames - held) % kHistoryFrames;
    constexpr uint32_t kPad = 256;
    std::vector<float> pad(size_t(kPad) * chans, 0.0f);
    size_t k = 0;
    // Bounded: a few seconds of padding is far more than the stage holds back.
    const size_t limit = size_t(freq()) * 4;
    while (m_stage.numSamples() < m_remainingOut && k < limit) {
        for (uint32_t f = 0; f < kPad; ++f, ++k) {
            if (held == 0)
                break; // nothing real went in: silence it is
            const size_t j = k % (2 * held);
            // With 3 frames held, k = 0 to 5 reads 2, 1, 0, 0, 1, 2 and then repeats, so the
            // padding starts at the newest frame and has no jump at either turn.
            const size_t index = j < held ? held - 1 - j : j - held;
            const size_t slot = (oldest + index) % kHistoryFrames;
            std::copy_n(m_history.begin() + std::ptrdiff_t(slot * chans), chans,
                pad.begin() + std::ptrdiff_t(f * chans));
        }
        if (held == 0)
            k += kPad;
        m_stage.putSamples(pad.data(), kPad);
    }
}

uint32_t TempoStream::render(float* out, uint32_t frames, bool& ended)
{
    const std::shared_ptr<Channel> source = this->source();
    if (!source) {
        ended = true;
        return 0;
    }
    const uint64_t serial = source->positionSerial();
    if (serial != m_seenSerial) {
        // The source moved: what the stage holds belongs to the old position.
        m_seenSerial = serial;
        restart();
    }
    applySettings();
    // Checked on each render, but lasting: once m_sourceEnded is set, only restart() clears it, so
    // putting the attribute back to 0 does not resume the source.
    if (attributeNow(BASS_ATTRIB_TEMPO_DRAIN, 0.0f) != 0.0f) {
        m_sourceEnded = true;
    }
    const DWORD chans = this->chans();
    uint32_t got = 0;
    while (got < frames) {
        uint32_t room = frames - got;
        if (m_flushed)
            room = uint32_t(std::min<uint64_t>(room, m_remainingOut));
        // After finish() the room is capped at the owed count, which keeps padding out of the
        // output.
        const uint32_t received = m_stage.receiveSamples(out + static_cast<size_t>(got) * chans, room);
        got += received;
        m_producedOut += received;
        if (m_flushed)
            m_remainingOut -= received;
        // If the last owed frame exactly fills the request, the end is not reported here; the next
        // render returns 0 frames with ended set.
        if (got == frames) {
            break;
        }
        if (m_sourceEnded) {
            if (!m_flushed) {
                finish();
                // Back to the top to collect what the padding pushed out before the end is
                // declared.
                continue;
            }
            // Owed frames given (or the stage could give no more): the rest
            // was made of padding.
            m_stage.clear();
            ended = true;
            break;
        }
        const PullResult pulled = source->pull(m_chunk.data(), kChunkFrames);
        if (pulled.frames > 0) {
            feed(m_chunk.data(), pulled.frames);
        }
        // Frames that came with the end were fed above, so they still play. A failed pull counts
        // as the end too.
        if (pulled.ended || pulled.failed) {
            m_sourceEnded = true;
        } else if (pulled.frames == 0) {
            // Leaves ended unset, so a later render asks the source again.
            break; // nothing from the source just now
        }
    }
    return got;
}

bool TempoStream::seek(QWORD& frame, DWORD mode)
{
    const std::shared_ptr<Channel> source = this->source();
    if (!source) {
        return ErrorCode::fail(BASS_ERROR_HANDLE, false);
    }
    // The stage is not touched here; the next render sees the source's changed serial and
    // restarts.
    return source->setPosition(frame * source->bytesPerFrame(), mode);
}

QWORD TempoStream::getLength(DWORD mode)
{
    const std::shared_ptr<Channel> source = this->source();
    if (!source) {
        return ErrorCode::fail(BASS_ERROR_HANDLE, kFailed);
    }
    const QWORD length = source->getLength(mode);
    // A 16-bit stereo source of 400000 bytes is 100000 frames, or 800000 bytes for a float stream.
    // The failure value passes unscaled, or it would look like a real length.
    return length == kFailed ? length : length / source->bytesPerFrame() * bytesPerFrame();
}

QWORD TempoStream::getPosition(DWORD mode)
{
    const std::shared_ptr<Channel> source = this->source();
    if (!source) {
        return ErrorCode::fail(BASS_ERROR_HANDLE, kFailed);
    }
    const QWORD position = source->getPosition(mode);
    // This is how far the source has been read, with no allowance for audio the stage still holds.
    return position == kFailed ? position : position / source->bytesPerFrame() * bytesPerFrame();
}

void TempoStream::onFree()
{
    LockGuard<Mutex> lock(m_sourceMutex);
    m_source.reset();
}

HSTREAM BASS_FX_TempoCreate(DWORD chan, DWORD flags)
{
    try {
        return TempoStream::Create(chan, flags);
    } catch (const std::bad_alloc&) {
        return ErrorCode::fail(BASS_ERROR_MEM, 0u);
    } catch (...) {
        // Cancelling a thread on glibc unwinds it with an exception that catch (...) also
        // receives, and that one has to travel on.
        if (ThreadUtils::CaughtThreadUnwinding()) {
            throw;
        }
        return ErrorCode::fail(BASS_ERROR_UNKNOWN, 0u);
    }
}
