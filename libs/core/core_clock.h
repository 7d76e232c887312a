#pragma once
// The two clocks of the process: the monotonic tick clock (milliseconds since
// the machine started; the time base of timers, rate limits and durations) and
// the UTC wall clock. Both read through replaceable sources so that tests can
// drive time by hand.

#include <cstdint>
#include <ctime>

namespace NS_CORE {

// Tick clock source in milliseconds; wall clock source as seconds and nanoseconds since 1970.
using TickSource = uint64_t (*)();
using WallSource = void (*)(timespec* out);

// Replace the sources (null restores the system clocks). A replacement tick
// clock should start at 1 s or later: the rate limiter reads a last time of 0
// seconds as "never let through".
void SetTickSource(TickSource source);
void SetWallSource(WallSource source);

// Tick clock in milliseconds.
uint64_t TickCountMs();
// Tick milliseconds / 1000.
uint64_t MonotonicSeconds();
// {ticks / 1000, (ticks % 1000) * 1000000}.
void MonotonicNow(timespec& out);
// The UTC wall clock (100-nanosecond resolution).
void WallClockNow(timespec* out);

// The calling thread's cached wall-clock reading: with refreshEvery n the wall
// clock is read at most once per n reads.
class CachedClock {
public:
    static uint64_t utcSeconds();
    static uint64_t refresh();
    static void setRefreshEvery(uint32_t n);
    static void invalidate();
    // Sub-second part of the last reading.
    static uint32_t nanoseconds();
};

} // namespace NS_CORE
