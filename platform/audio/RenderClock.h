#pragma once

#include <chrono>
#include <cstddef>

// The moment the frames a thread renders stand for, for reading attribute
// slides. Slides run on the steady clock, but an output's threads render in
// bursts on a loaded machine: a block written late, and those written at once
// after it to catch up, would all read a slide at the same instant, and the
// fade as heard would bend. A pulling thread keeps a RenderClock of its own
// and sets each block's moment for the reads of that block (Scope): the
// moment the block before it ended, never later than now, and now again when
// the blocks fell behind by more than kMaxLag (a stall, a pause).
//
// A clock made to run ahead does not stop at now: its moments go on with the
// frames, up to kMaxLead ahead. It is for a thread that fills a device's
// buffer at once after a start (a resume's fade-in would otherwise stand at
// its beginning for the whole buffer); a slide read under it takes its course
// from the first block that reads it (Channel), so a later slide is still
// heard from its beginning.
class RenderClock {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    static constexpr std::chrono::milliseconds kMaxLag {100};
    static constexpr std::chrono::milliseconds kMaxLead {2000};

    explicit RenderClock(bool runsAhead = false)
        : m_runsAhead(runsAhead)
    {
    }

    // The moment for the next block of `frames` frames at `rate`.
    TimePoint advance(size_t frames, unsigned rate);
    // The next block starts afresh at now (after a flush, a pause or a stall).
    void reset() { m_started = false; }

    // While a Scope lives, Now() on its thread answers `moment`.
    class Scope {
    public:
        // `blockStart`: where the block began, when the moment is a later
        // point of it (a slide first read there starts its course there).
        explicit Scope(TimePoint moment, bool runsAhead = false, TimePoint blockStart = TimePoint::min());
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        const TimePoint m_previous;
        const bool m_hadPrevious;
        const bool m_previousRunsAhead;
        const TimePoint m_previousBlockStart;
    };

    // The current thread's render moment, else the steady clock's now.
    static TimePoint Now();
    // Whether the current thread renders under the Scope of a clock that
    // runs ahead.
    static bool RunsAhead();
    // Where the current thread's block began (its render moment unless the
    // Scope said otherwise).
    static TimePoint BlockStart();

    bool runsAhead() const { return m_runsAhead; }

private:
    const bool m_runsAhead;
    bool m_started = false;
    TimePoint m_next;
};
