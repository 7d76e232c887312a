/*
 * Starts the watchdog, then a repeating timer whose ticks kick it; resume() restarts both, keeping
 * the constructor's period.
 */
#include "kern_kernelwatchdog.h"

namespace NS_KERN {

KernelWatchdog::KernelWatchdog(uint32_t periodMs, uint32_t timeoutMs)
    : d_watchdog(periodMs, timeoutMs), d_periodMs(periodMs)
{
    d_watchdog.resume();
    setTimer(d_timer, periodMs);
}

KernelWatchdog::~KernelWatchdog() = default;

bool KernelWatchdog::handleTimer(int64_t id)
{
    // A tick with another id must not count as a sign of life.
    if (id != d_timer.d_id) return false;
    d_watchdog.kick();
    return true;
}

void KernelWatchdog::resume()
{
    d_watchdog.resume();
    restartTimer(d_timer, d_periodMs);
}

} // namespace NS_KERN
