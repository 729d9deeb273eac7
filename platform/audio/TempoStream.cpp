#include "platform/audio/TempoStream.h"

#include "core/ThreadUtils.h"
#include "platform/audio/ErrorCode.h"

#include <algorithm>
#include <limits>

namespace {
constexpr QWORD kFailed = std::numeric_limits<QWORD>::max();
// SoundTouch's limits.
constexpr DWORD kMaxChannels = 16;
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
    if (source->chans() > kMaxChannels) {
        return ErrorCode::fail(BASS_ERROR_FORMAT, 0u);
    }
    Format format;
    format.freq = source->freq();
    format.chans = source->chans();
    format.flags = flags & (BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE);
    format.ctype = BASS_CTYPE_STREAM_TEMPO;
    const HSTREAM handle = Channel::Register(std::make_shared<TempoStream>(format, std::move(source)));
    return handle ? ErrorCode::ok(handle) : 0u;
}

TempoStream::TempoStream(const Format& format, std::shared_ptr<Channel> source)
    : Channel(format)
    , m_source(std::move(source))
    , m_chunk(static_cast<size_t>(kChunkFrames) * format.chans)
{
    defineAttribute(BASS_ATTRIB_TEMPO, 0.0f);
    defineAttribute(BASS_ATTRIB_TEMPO_OPTION_USE_QUICKALGO, 0.0f);
    defineAttribute(BASS_ATTRIB_TEMPO_OPTION_PREVENT_CLICK, 0.0f);
    defineAttribute(BASS_ATTRIB_TEMPO_DRAIN, 0.0f);
    m_stage.setSampleRate(format.freq);
    m_stage.setChannels(format.chans);
    m_stage.setTempoChange(0.0);
    m_seenSerial = m_source->positionSerial();
}

std::shared_ptr<Channel> TempoStream::source() const
{
    std::lock_guard<std::mutex> lock(m_sourceMutex);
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
        m_stage.clear();
        m_sourceEnded = false;
        m_flushed = false;
    }
    applySettings();
    if (attributeNow(BASS_ATTRIB_TEMPO_DRAIN, 0.0f) != 0.0f) {
        m_sourceEnded = true;
    }
    const DWORD chans = this->chans();
    uint32_t got = 0;
    while (got < frames) {
        got += m_stage.receiveSamples(out + static_cast<size_t>(got) * chans, frames - got);
        if (got == frames) {
            break;
        }
        if (m_sourceEnded) {
            if (!m_flushed) {
                m_flushed = true;
                m_stage.flush();
                continue;
            }
            ended = true;
            break;
        }
        const PullResult pulled = source->pull(m_chunk.data(), kChunkFrames);
        if (pulled.frames > 0) {
            m_stage.putSamples(m_chunk.data(), pulled.frames);
        }
        if (pulled.ended || pulled.failed) {
            m_sourceEnded = true;
        } else if (pulled.frames == 0) {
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
    return source->setPosition(frame * source->bytesPerFrame(), mode);
}

QWORD TempoStream::getLength(DWORD mode)
{
    const std::shared_ptr<Channel> source = this->source();
    if (!source) {
        return ErrorCode::fail(BASS_ERROR_HANDLE, kFailed);
    }
    const QWORD length = source->getLength(mode);
    return length == kFailed ? length : length / source->bytesPerFrame() * bytesPerFrame();
}

QWORD TempoStream::getPosition(DWORD mode)
{
    const std::shared_ptr<Channel> source = this->source();
    if (!source) {
        return ErrorCode::fail(BASS_ERROR_HANDLE, kFailed);
    }
    const QWORD position = source->getPosition(mode);
    return position == kFailed ? position : position / source->bytesPerFrame() * bytesPerFrame();
}

void TempoStream::onFree()
{
    std::lock_guard<std::mutex> lock(m_sourceMutex);
    m_source.reset();
}

HSTREAM BASS_FX_TempoCreate(DWORD chan, DWORD flags)
{
    try {
        return TempoStream::Create(chan, flags);
    } catch (const std::bad_alloc&) {
        return ErrorCode::fail(BASS_ERROR_MEM, 0u);
    } catch (...) {
        if (ThreadUtils::CaughtThreadUnwinding()) {
            throw;
        }
        return ErrorCode::fail(BASS_ERROR_UNKNOWN, 0u);
    }
}
