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
class RenderClock {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    static constexpr std::chrono::milliseconds kMaxLag {100};

    // The moment for the next block of `frames` frames at `rate`.
    TimePoint advance(size_t frames, unsigned rate);
    // The next block starts afresh at now (after a flush, a pause or a stall).
    void reset() { m_started = false; }

    // While a Scope lives, Now() on its thread answers `moment`.
    class Scope {
    public:
        explicit Scope(TimePoint moment);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        const TimePoint m_previous;
        const bool m_hadPrevious;
    };

    // The current thread's render moment, else the steady clock's now.
    static TimePoint Now();

private:
    bool m_started = false;
    TimePoint m_next;
};
