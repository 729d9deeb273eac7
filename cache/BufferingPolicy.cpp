/*
 * Works out how much data to wait for and tracks the wait: enter() sets an absolute target offset,
 * and reach() ends the wait once data gets there or the read completes.
 */
#include "cache/BufferingPolicy.h"

#include <algorithm>
#include <climits>

uint64_t BufferingPolicy::ComputeBufferingSize(int partBitrate, int bitrateHint, bool initial,
    size_t capacity, bool transcoding, uint64_t length, uint64_t windowEnd)
{
    int64_t seconds = initial ? 5 : 10;
    int kbps = partBitrate != 0 ? partBitrate : bitrateHint;
    // Whole kilobytes: a rate below 8 kbps, 0 included, gives 0 and falls back to 16.
    int64_t kbPerSecond = kbps / 8;
    if (kbPerSecond <= 0)
        kbPerSecond = 16;
    // At 320 kbps a first wait is 40 * 1024 * 5 = 204800 bytes, which the floor below raises to
    // 262144 unless transcoding.
    int64_t bytes = std::clamp<int64_t>(kbPerSecond * 1024 * seconds, 0, INT32_MAX);
    uint64_t size = std::min<uint64_t>(capacity, uint64_t(bytes));
    if (!transcoding)
        size = std::max<uint64_t>(size, 262144);
    // Unsigned: a window past the end changes nothing.
    if (length != 0)
        size = std::min<uint64_t>(size, length - windowEnd);
    return size;
}

bool BufferingPolicy::enter(bool initial, uint64_t position, uint64_t size, uint64_t ready)
{
    m_buffering = true;
    m_initial = initial;
    m_target = position + size;
    if (ready < m_target)
        return true;
    clear();
    return false;
}

bool BufferingPolicy::reach(uint64_t offset, bool readCompleted)
{
    if (!m_buffering)
        return false;
    if (offset < m_target && !readCompleted)
        return false;
    // Unlike clear(), this leaves m_target at its old value.
    m_buffering = false;
    m_initial = false;
    return true;
}

void BufferingPolicy::clear()
{
    m_buffering = false;
    m_initial = false;
    m_target = 0;
}
