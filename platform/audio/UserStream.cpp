#include "platform/audio/UserStream.h"

#include "platform/audio/ErrorCode.h"

#include <cstring>

UserStream::UserStream(const Format& format, STREAMPROC* proc, void* user)
    : Channel(format)
    , m_proc(proc)
    , m_user(user)
{
}

bool UserStream::seek(QWORD&, DWORD)
{
    return true;
}

uint32_t UserStream::render(float* out, uint32_t frames, bool& ended)
{
    const uint64_t serial = positionSerial();
    if (serial != m_seenSerial) {
        // Repositioned: what was left of a frame belongs to the old position.
        m_partial.clear();
        m_seenSerial = serial;
    }
    const size_t frameBytes = bytesPerFrame();
    const size_t wanted = static_cast<size_t>(frames) * frameBytes;
    unsigned char* dst;
    if (isFloat()) {
        dst = reinterpret_cast<unsigned char*>(out);
    } else {
        m_bytes.resize(wanted);
        dst = m_bytes.data();
    }
    size_t got = m_partial.size();
    if (got > 0) {
        std::memcpy(dst, m_partial.data(), got);
        m_partial.clear();
    }
    while (got < wanted) {
        const DWORD room = static_cast<DWORD>(wanted - got);
        const int savedError = ErrorCode::get();
        const DWORD result = m_proc(handle(), dst + got, room, m_user);
        ErrorCode::set(savedError);
        // A procedure that claims more than it was given wrote no more than
        // the room it had, or the damage is already done; count only the room.
        const size_t written = std::min<size_t>(result & ~BASS_STREAMPROC_END, room);
        got += written;
        if (result & BASS_STREAMPROC_END) {
            ended = true;
            break;
        }
        if (written == 0) {
            break;
        }
    }
    if (positionSerial() != m_seenSerial) {
        // Revived from inside the procedure: its end report is for the old
        // position.
        ended = false;
    }
    const size_t whole = got / frameBytes;
    const size_t rest = got - whole * frameBytes;
    if (rest > 0 && !ended) {
        m_partial.assign(dst + whole * frameBytes, dst + got);
    }
    if (!isFloat()) {
        const size_t samples = whole * chans();
        for (size_t i = 0; i < samples; ++i) {
            int16_t value;
            std::memcpy(&value, m_bytes.data() + i * 2, 2);
            out[i] = static_cast<float>(value) / 32768.0f;
        }
    }
    return static_cast<uint32_t>(whole);
}
