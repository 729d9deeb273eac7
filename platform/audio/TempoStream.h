#pragma once

#include "platform/audio/Channel.h"

#include <SoundTouch.h>

#include <memory>
#include <vector>

// A tempo stage over a decode channel (BASS_FX_TempoCreate): SoundTouch
// changes the speed by BASS_ATTRIB_TEMPO percent without changing the pitch.
// Lengths and positions are the source's; a reposition of the source (through
// this stream or directly) flushes the stage at the next pull.
class TempoStream : public Channel {
public:
    static HSTREAM Create(DWORD source, DWORD flags);

    TempoStream(const Format& format, std::shared_ptr<Channel> source);

    QWORD getLength(DWORD mode) override;
    QWORD getPosition(DWORD mode) override;

protected:
    uint32_t render(float* out, uint32_t frames, bool& ended) override;
    bool seek(QWORD& frame, DWORD mode) override;
    bool seekNeedsGate() const override { return false; }
    void onFree() override;

private:
    static constexpr uint32_t kChunkFrames = 2048;
    static constexpr size_t kHistoryFrames = 16384;

    void applySettings();
    std::shared_ptr<Channel> source() const;
    // Real frames go into the stage through here: they are counted and the
    // newest are kept for the padding at the end.
    void feed(const float* frames, uint32_t count);
    // At the source's end: pads the stage until it holds all it still owes,
    // and fixes how many frames that is.
    void finish();
    void restart();

    mutable Mutex m_sourceMutex;
    std::shared_ptr<Channel> m_source GUARDED_BY(m_sourceMutex); // dropped by onFree
    // The rest is used with the gate held (render).
    soundtouch::SoundTouch m_stage;
    std::vector<float> m_chunk;
    uint64_t m_seenSerial = 0;
    bool m_sourceEnded = false;
    bool m_flushed = false;
    // Output owed for the input so far (input frames over the speed at the
    // time) and output given; after finish(), the frames still to give.
    double m_expectedOut = 0.0;
    uint64_t m_producedOut = 0;
    uint64_t m_remainingOut = 0;
    // The newest real input frames, oldest first once unrolled.
    std::vector<float> m_history;
    size_t m_historyNext = 0; // the frame slot written next
    size_t m_historyFill = 0; // frames held
    float m_tempo = 0.0f;
    float m_quick = 0.0f;
};
