/*
 * Gives each block a moment by adding up block durations, and shows that moment to the rendering
 * code through thread-local variables. A Scope saves the four values, overwrites them and puts
 * them back when destroyed, so Scopes nest if they end in reverse order. Outside a Scope, the time
 * readers fall back to the steady clock.
 */
#include "platform/audio/RenderClock.h"

namespace {

thread_local bool t_scoped = false;
thread_local RenderClock::TimePoint t_moment;
thread_local bool t_runsAhead = false;
thread_local RenderClock::TimePoint t_blockStart;

} // namespace

RenderClock::TimePoint RenderClock::advance(size_t frames, unsigned rate)
{
    const TimePoint now = std::chrono::steady_clock::now();
    TimePoint moment = m_next;
    const bool tooFarAhead = m_runsAhead ? m_next - now > kMaxLead : m_next > now;
    // Without running ahead, 480 frames at 48000 Hz put m_next 10 ms on; a call 4 ms later finds
    // it still in the future and takes now.
    if (!m_started || tooFarAhead || now - m_next > kMaxLag)
        moment = now;
    m_started = true;
    m_next = moment
        + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(double(frames) / double(rate > 0 ? rate : 1)));
    return moment;
}

RenderClock::Scope::Scope(TimePoint moment, bool runsAhead, TimePoint blockStart)
    : m_previous(t_moment)
    , m_hadPrevious(t_scoped)
    , m_previousRunsAhead(t_runsAhead)
    , m_previousBlockStart(t_blockStart)
{
    t_scoped = true;
    t_moment = moment;
    t_runsAhead = runsAhead;
    // TimePoint::min() stands for "not given"; a block start later than the moment is pulled back
    // to it.
    t_blockStart = blockStart == TimePoint::min() ? moment : std::min(blockStart, moment);
}

RenderClock::Scope::~Scope()
{
    t_scoped = m_hadPrevious;
    t_moment = m_previous;
    t_runsAhead = m_previousRunsAhead;
    t_blockStart = m_previousBlockStart;
}

RenderClock::TimePoint RenderClock::Now()
{
    return t_scoped ? t_moment : std::chrono::steady_clock::now();
}

bool RenderClock::RunsAhead()
{
    return t_scoped && t_runsAhead;
}

RenderClock::TimePoint RenderClock::BlockStart()
{
    return t_scoped ? t_blockStart : std::chrono::steady_clock::now();
}
