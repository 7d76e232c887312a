#include "kern_singleshottimer.h"

#include "core_assert.h"

namespace NS_KERN {

bool SingleShotTimer::handleTimer(int64_t id)
{
    if (!CHECKF(id == d_timer.d_id)) return false;
    // Cleared first, so that the callback may start the timer again.
    killTimer(id);
    d_timer.clear();
    if (CHECKF(d_callback != nullptr, d_name)) d_callback();
    return true;
}

} // namespace NS_KERN
