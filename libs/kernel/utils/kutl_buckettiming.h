#pragma once
// BucketTiming: a rate meter over a sliding window of clock-tick buckets.
// add() counts into the current bucket; each tick closes it into the window.

#include <cstdint>

#include "core_v2masterlogger.h"
#include "kern_clocktickmanager.h"

namespace NS_KUTL {

class BucketTiming : public NS_KERN::ClockTickInterface {
public:
    BucketTiming(uint32_t periodMs, uint32_t buckets, uint64_t unit = 1, NS_CORE::LogType logType = 0);
    ~BucketTiming() override = default;

    void add(uint64_t n) { d_current += n * d_unit; }
    bool handleClockTick(int64_t tickId, uint32_t periodMs) override;

    // Window sum / filled buckets x 1000 / period.
    uint32_t rate() const;
    // Total x 1000 / (period x ticks).
    uint32_t globalRate() const;
    uint64_t lastBucket() const { return d_last; }
    uint64_t total() const { return d_total; }
    uint32_t filled() const { return d_filled; }

    // Scales what leaves a full window by the real time since the last tick.
    static void setScaleByElapsed(bool on);

private:
    uint32_t d_period;
    uint64_t d_unit;
    uint32_t d_buckets;
    uint32_t d_filled = 0;
    uint64_t d_sum = 0;
    uint64_t d_current = 0;
    uint64_t d_last = 0;
    uint64_t d_ticks = 0;
    uint64_t d_total = 0;
    uint64_t d_lastTickMs;
    NS_CORE::LogType d_logType;
};

} // namespace NS_KUTL
