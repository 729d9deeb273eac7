#pragma once

#include <chrono>

class TimerQueue;

// Gives the free pages of the heap back to the system. glibc keeps what a
// thread frees in the arena that thread used, and the engine's per-item
// threads spread each item's buffers over several arenas; without a release
// their free pages stay resident long after the items are gone, and a long
// queue's memory climbs with the number of arenas it has touched.
class HeapRelease {
public:
    // At once, on the calling thread. It takes each arena's lock in turn, so
    // not on a thread that must never wait.
    static void Now();
    // Once, `delay` after the first call of a burst, as a job of `timers`:
    // what is freed by the owners that let go after the caller goes too.
    static void Soon(TimerQueue& timers, std::chrono::milliseconds delay);
};
