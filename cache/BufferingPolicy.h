#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// When a reader is in the buffering state (the player keeps its item paused
// while too little data is ready) and when it leaves it: the state, its
// target offset and the sizing rule. The reader reports the changes.
class BufferingPolicy {
public:
    // Bytes the window must gain before buffering ends: 5 s of the part at its
    // bitrate (10 s when rebuffering), at least 256 KiB unless transcoded,
    // never more than the window nor than what is left of a known length.
    static uint64_t ComputeBufferingSize(int partBitrate, int bitrateHint, bool initial, size_t capacity,
        bool transcoding, uint64_t length, uint64_t windowEnd);

    bool buffering() const { return m_buffering.load(); }
    bool initial() const { return m_initial.load(); }
    uint64_t target() const { return m_target.load(); }

    // Enters the state with the target position + size. Returns false when
    // what is ready already reaches it; the state is then left at once.
    bool enter(bool initial, uint64_t position, uint64_t size, uint64_t ready);
    // The data now reaches offset: true when that ends the state.
    bool reach(uint64_t offset, bool readCompleted);
    void clear();

private:
    std::atomic<bool> m_buffering {false};
    std::atomic<bool> m_initial {true};
    std::atomic<uint64_t> m_target {0};
};
