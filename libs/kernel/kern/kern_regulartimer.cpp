/*
 * Turns kernel timer events into handleRegularTick calls on a derived class. start() replaces the
 * inner Timer and hands it the mode the calling thread has at that moment, so a later setMode
 * leaves a running timer as it is.
 */
#include "kern_regulartimer.h"

#include "core_clock.h"

namespace NS_KERN {

namespace {
thread_local uint32_t t_mode = RegularTimer::PLAIN;

uint64_t nowNs()
{
    return NS_CORE::TickCountMs() * 1000000ull;
}
} // namespace

void RegularTimer::setPlainMode()
{
    t_mode = PLAIN;
}
void RegularTimer::setMode(uint32_t mode)
{
    t_mode = mode;
}
uint32_t RegularTimer::mode()
{
    return t_mode;
}

RegularTimer::~RegularTimer() = default;

void RegularTimer::start(uint32_t periodMs)
{
    d_timer.reset();
    d_timer = std::make_unique<Timer>(this, t_mode, periodMs);
}

void RegularTimer::stop()
{
    d_timer.reset();
}

RegularTimer::Timer::Timer(RegularTimer* owner, uint32_t mode, uint32_t periodMs)
    : d_owner(owner), d_mode(mode), d_period(periodMs)
{
    setTimer(d_timer, periodMs);
    if (d_mode == DRIFT_FREE) d_start = nowNs();
}

bool RegularTimer::Timer::handleTimer(int64_t)
{
    if (d_mode == DRIFT_FREE) {
        ++d_ticks;
        const uint64_t elapsedMs = (nowNs() - d_start) / 1000000ull;
        // With a 100 ms period and the first tick at 103 ms, due is 200 and the rest 97; at 250 ms
        // the rest is 0, so the next tick catches up.
        const uint64_t due = static_cast<uint64_t>(d_period) * (d_ticks + 1);
        const uint32_t rest = due > elapsedMs ? static_cast<uint32_t>(due - elapsedMs) : 0;
        killTimer(d_timer.d_id);
        d_timer.clear();
        d_timer.d_interval = rest;
        d_timer.d_id = startTimer(rest);
    }
    // Comes last because the handler may call stop() or start(), which destroy this Timer.
    d_owner->handleRegularTick();
    return true;
}

} // namespace NS_KERN
