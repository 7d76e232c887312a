#pragma once
// ExponentialBackoffTimer: a one-shot kernel timer whose delay grows with each
// start: multiplied by a factor (or increased by a step), optionally spread
// by a random jitter, and kept between a minimum and a maximum. Each start
// arms the delay computed by the one before and prepares the next.

#include <cstdint>
#include <functional>

#include "kern_timerinterface.h"

namespace NS_KUTL {

class ExponentialBackoffTimer : public NS_KERN::TimerInterface {
public:
    explicit ExponentialBackoffTimer(const char* name);
    ExponentialBackoffTimer(const char* name, int64_t min, int64_t max, double multiplier);
    ~ExponentialBackoffTimer() override = default;

    const char* className() const override { return d_name; }
    bool handleTimer(int64_t id) override;

    void configure(int64_t min, int64_t max, double multiplier);
    void reset();
    void setCallback(std::function<void()>&& callback) { d_callback = std::move(callback); }
    // Arms the timer with the current delay and advances the delay; the id.
    int64_t start();

    bool isActive() const { return d_handle.d_id > 0; }
    const NS_KERN::TimerHandle& handle() const { return d_handle; }
    int64_t previous() const { return d_previous; }
    int64_t next() const { return d_next; }
    int64_t min() const { return d_min; }
    int64_t max() const { return d_max; }
    double multiplier() const { return d_multiplier; }

private:
    const char* d_name;
    std::function<void()> d_callback;
    NS_KERN::TimerHandle d_handle;
    bool d_exponential = true;
    int64_t d_previous = 0;
    int64_t d_next = 0;
    int64_t d_min = 0;
    int64_t d_max = 60000;
    int64_t d_step = 0;
    double d_multiplier = 2.0;
    int64_t d_jitter = 0;
};

} // namespace NS_KUTL
