#include "platform/audio/RenderClock.h"

namespace {

thread_local bool t_scoped = false;
thread_local RenderClock::TimePoint t_moment;

} // namespace

RenderClock::TimePoint RenderClock::advance(size_t frames, unsigned rate)
{
    const TimePoint now = std::chrono::steady_clock::now();
    TimePoint moment = m_next;
    if (!m_started || m_next > now || now - m_next > kMaxLag)
        moment = now;
    m_started = true;
    m_next = moment
        + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(double(frames) / double(rate > 0 ? rate : 1)));
    return moment;
}

RenderClock::Scope::Scope(TimePoint moment)
    : m_previous(t_moment)
    , m_hadPrevious(t_scoped)
{
    t_scoped = true;
    t_moment = moment;
}

RenderClock::Scope::~Scope()
{
    t_scoped = m_hadPrevious;
    t_moment = m_previous;
}

RenderClock::TimePoint RenderClock::Now()
{
    return t_scoped ? t_moment : std::chrono::steady_clock::now();
}
