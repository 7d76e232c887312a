#include "core_clock.h"

#include <atomic>

#include "plat_process.h"

namespace NS_CORE {

namespace {

std::atomic<TickSource> s_tickSource{nullptr};
std::atomic<WallSource> s_wallSource{nullptr};

// reads starts far above refreshEvery, so a thread's first utcSeconds() refreshes instead of
// returning the zero in seconds.
struct CacheState {
    uint32_t reads = 1000;
    uint32_t refreshEvery = 1;
    uint64_t seconds = 0;
    uint32_t nanoseconds = 0;
};
thread_local CacheState t_cache;

} // namespace

void SetTickSource(TickSource source)
{
    s_tickSource.store(source, std::memory_order_relaxed);
}

void SetWallSource(WallSource source)
{
    s_wallSource.store(source, std::memory_order_relaxed);
}

uint64_t TickCountMs()
{
    TickSource source = s_tickSource.load(std::memory_order_relaxed);
    return source ? source() : NS_PLAT::tickCountMs();
}

uint64_t MonotonicSeconds()
{
    return TickCountMs() / 1000;
}

void MonotonicNow(timespec& out)
{
    const uint64_t ticks = TickCountMs();
    out.tv_sec = static_cast<time_t>(ticks / 1000);
    out.tv_nsec = static_cast<long>((ticks % 1000) * 1000000);
}

void WallClockNow(timespec* out)
{
    if (!out) return;
    WallSource source = s_wallSource.load(std::memory_order_relaxed);
    if (source) {
        source(out);
        return;
    }
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    out->tv_sec = ts.tv_sec;
    // Cut to whole 100 ns units: 123456789 becomes 123456700. A replacement source's value is
    // handed on uncut.
    out->tv_nsec = ts.tv_nsec / 100 * 100;
}

uint64_t CachedClock::utcSeconds()
{
    CacheState& c = t_cache;
    c.reads += 1;
    // The refresh counts as the first read. With refreshEvery 3 it leaves reads at 1, the next two
    // calls reach 2 and 3 and use the cache, and the one after refreshes.
    if (c.reads > c.refreshEvery) return refresh();
    return c.seconds;
}

uint64_t CachedClock::refresh()
{
    CacheState& c = t_cache;
    timespec ts{};
    WallClockNow(&ts);
    c.seconds = static_cast<uint64_t>(ts.tv_sec);
    c.nanoseconds = static_cast<uint32_t>(ts.tv_nsec);
    c.reads = 1;
    return c.seconds;
}

void CachedClock::setRefreshEvery(uint32_t n)
{
    t_cache.refreshEvery = n;
    t_cache.reads = n + 1;
}

void CachedClock::invalidate()
{
    t_cache.reads = t_cache.refreshEvery + 1;
}

uint32_t CachedClock::nanoseconds()
{
    return t_cache.nanoseconds;
}

} // namespace NS_CORE
