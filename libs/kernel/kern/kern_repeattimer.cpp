/*
 * Repeats a callback until it answers false; start checks the wide interval before narrowing it to
 * 32 bits for restartTimer.
 */
#include "kern_repeattimer.h"

#include "core_assert.h"

namespace NS_KERN {

void RepeatTimer::start(int64_t ms)
{
    if (!CHECKF(ms >= 0 && ms <= 0xFFFFFFFFll, "%s:%dms", d_name, ms)) {
        stopTimer(d_timer);
        d_timer.clear();
        return;
    }
    restartTimer(d_timer, static_cast<uint32_t>(ms));
}

bool RepeatTimer::handleTimer(int64_t id)
{
    if (!CHECKF(id == d_timer.d_id)) return false;
    if (!CHECKF(d_callback != nullptr, d_name)) return true;
    if (d_callback()) return true;
    // The callback may itself have stopped or restarted the timer, so only the id that fired is
    // killed here.
    if (d_timer.d_id == id) {
        killTimer(id);
        d_timer.clear();
        return true;
    }
    if (!d_timer.timerId().empty())
        GASSERT(d_timer.timerId().empty(), "trying to stop timer restarted underneath us '%s' (%d,%d)", d_name, id,
                d_timer.d_id);
    return true;
}

} // namespace NS_KERN
