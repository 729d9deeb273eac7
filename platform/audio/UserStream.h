#pragma once

#include "platform/audio/Channel.h"

#include <vector>

// A stream whose audio comes from a stream procedure (BASS_StreamCreate, and
// the add-on streams). One pull calls the procedure again until the request
// is filled, the procedure gives 0 bytes, or it reports the end. An ended
// stream stays ended until it is repositioned; repositioning only resets the
// position (the procedure is not called) and needs no gate, so it may come
// from inside the procedure or from a thread while the procedure blocks.
class UserStream : public Channel {
public:
    UserStream(const Format& format, STREAMPROC* proc, void* user);

protected:
    uint32_t render(float* out, uint32_t frames, bool& ended) override;
    // Repositioning a user stream only resets its position.
    bool seek(QWORD& frame, DWORD mode) override;
    bool seekNeedsGate() const override { return false; }

private:
    STREAMPROC* const m_proc;
    void* const m_user;
    // Bytes of a frame the procedure delivered only in part; kept for the
    // next pull. Used with the gate held.
    std::vector<unsigned char> m_partial;
    std::vector<unsigned char> m_bytes; // 16-bit streams: what the procedure wrote
    uint64_t m_seenSerial = 0; // gate held
};
