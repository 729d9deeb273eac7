/*
 * Compares two snapshots through independent tests, the first hit returning true, so their order
 * changes the cost but not the result.
 */
#include "player/PlayerState.h"

#include <cmath>

bool PlayerState::ReportDue(const PlayerState& last, const PlayerState& now, bool forced,
    int32_t maxIntervalSeconds, int64_t msSinceLastSend)
{
    if (forced || now.identifier != last.identifier || now.state != last.state)
        return true;
    if (!(now.duration == last.duration) || !(now.volume == last.volume))
        return true;
    // Backward jumps count too; with an interval of 5, a move of exactly 5.0 seconds does not
    // pass, nor does NaN.
    if (std::fabs(now.time - last.time) > double(maxIntervalSeconds))
        return true;
    if (std::fabs(now.buffered - last.buffered) > 2.0)
        return true;
    // The whole milliseconds as a 32-bit count, as the interval rule has always read them.
    if (int64_t(int32_t(msSinceLastSend)) > int64_t(maxIntervalSeconds) * 1000)
        return true;
    return now.dynamicBoost != last.dynamicBoost || now.silenceCompression != last.silenceCompression;
}
