#include "kutl_exponentialbackofftimer.h"

#include <cstdint>
#include <limits>

#include "core_assert.h"
#include "core_wrapper.h"

namespace NS_KUTL {

ExponentialBackoffTimer::ExponentialBackoffTimer(const char* name) : d_name(name) {}

ExponentialBackoffTimer::ExponentialBackoffTimer(const char* name, int64_t min, int64_t max, double multiplier)
    : d_name(name)
{
    configure(min, max, multiplier);
}

void ExponentialBackoffTimer::configure(int64_t min, int64_t max, double multiplier)
{
    GASSERT(!isActive());
    if (!CHECKF(min < max)) max = min + 60000;
    if (!CHECKF(multiplier >= 1.05)) multiplier = 2.0;
    d_min = min;
    d_max = max;
    d_multiplier = multiplier;
    d_previous = d_next = min;
}

void ExponentialBackoffTimer::reset()
{
    d_previous = d_next = d_min;
}

int64_t ExponentialBackoffTimer::start()
{
    const int64_t d = d_next;
    d_previous = d;
    int64_t next;
    if (d_exponential) {
        if (d > 0) {
            const double grown = static_cast<double>(d) * d_multiplier;
            // The limit is applied while the value is still a double, because converting one that
            // does not fit an int32_t is undefined.
            next = grown >= static_cast<double>(std::numeric_limits<int32_t>::max())
                       ? std::numeric_limits<int32_t>::max()
                       : static_cast<int32_t>(grown);
        } else {
            // Multiplying 0 would never grow, so a delay of 0 is followed by one second.
            next = 1000;
        }
    } else {
        next = d + d_step;
    }
    if (d_jitter > 0) {
        const int64_t r = NS_CORE::Wrapper::random(static_cast<int>(2 * d_jitter));
        next = next + r - d_jitter;
        if (next < d_previous) next = d_previous;
    }
    if (!CHECKF(next >= d_min))
        next = d_min;
    else if (next > d_max)
        next = d_max;
    d_next = next;
    // Starting while active replaces the running timer, so at most one is armed.
    if (isActive()) {
        killTimer(d_handle.d_id);
        d_handle.d_id = 0;
    }
    d_handle.d_interval = static_cast<uint32_t>(d);
    d_handle.d_id = startTimer(static_cast<uint32_t>(d));
    return d_handle.d_id;
}

bool ExponentialBackoffTimer::handleTimer(int64_t id)
{
    if (id == d_handle.d_id) {
        // A kernel timer repeats until killed; this one fires once.
        killTimer(id);
        // Clearing after the callback would wipe the id of a timer the callback had started.
        d_handle.clear();
        if (CHECKF(d_callback != nullptr)) d_callback();
        return true;
    }
    CHECKF(false);
    return false;
}

} // namespace NS_KUTL
