#include "kutl_buckettiming.h"

#include <atomic>

#include "core_clock.h"

namespace NS_KUTL {

namespace {
std::atomic<bool> s_scale{false};
}

void BucketTiming::setScaleByElapsed(bool on)
{
    s_scale.store(on);
}

BucketTiming::BucketTiming(uint32_t periodMs, uint32_t buckets, uint64_t unit, NS_CORE::LogType logType)
    : d_period(periodMs ? periodMs : 1), d_unit(unit), d_buckets(buckets ? buckets : 1),
      d_lastTickMs(NS_CORE::TickCountMs()), d_logType(logType)
{}

uint32_t BucketTiming::rate() const
{
    if (d_filled == 0) return 0;
    return static_cast<uint32_t>(d_sum / d_filled * 1000 / d_period);
}

uint32_t BucketTiming::globalRate() const
{
    if (d_ticks == 0) return 0;
    // Dividing the time first avoids multiplying a large total by 1000. With few ticks the divisor
    // could be 0 (50 ms x 1 tick / 1000); here it is at least 10.
    if (d_ticks >= 10000) return static_cast<uint32_t>(d_total / (d_period * d_ticks / 1000));
    return static_cast<uint32_t>(d_total * 1000 / (d_period * d_ticks));
}

bool BucketTiming::handleClockTick(int64_t, uint32_t)
{
    const uint64_t now = NS_CORE::TickCountMs();
    if (d_filled >= d_buckets) {
        uint64_t out = d_sum / d_buckets;
        const uint64_t elapsed = now - d_lastTickMs;
        // A late tick removes more: with a 1000 ms period and 1500 ms elapsed, 60 becomes 90.
        if (s_scale.load() && elapsed > 0 && elapsed < 20ull * d_period) out = out * elapsed / d_period;
        // The scaled amount can exceed the sum, and the unsigned subtraction would wrap.
        d_sum = out > d_sum ? 0 : d_sum - out;
        --d_filled;
    }
    d_sum += d_current;
    d_total += d_current;
    ++d_filled;
    ++d_ticks;
    d_lastTickMs = now;
    if (d_logType != 0 && NS_CORE::MasterLogger::isEnabled(d_logType)) {
        timespec wall{};
        NS_CORE::WallClockNow(&wall);
        NS_CORE::ThreadLogger::get().writef(
            d_logType, "KUTL::BucketTiming(%p):tick t=%02lu.%03lu, bucket=%llu, rate=%u, global_rate=%u",
            static_cast<const void*>(this), static_cast<unsigned long>(wall.tv_sec % 100),
            static_cast<unsigned long>(wall.tv_nsec / 1000000), static_cast<unsigned long long>(d_current), rate(),
            globalRate());
    }
    d_last = d_current;
    d_current = 0;
    return true;
}

} // namespace NS_KUTL
