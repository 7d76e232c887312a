#pragma once
// KernelWatchdog: proves to a watchdog thread that the loop is alive. A
// repeating kernel timer advances the watchdog's counter; when the loop is
// stuck the counter stops and the watchdog thread dumps and aborts the
// process after its timeout.

#include <cstdint>

#include "kern_timerinterface.h"
#include "utl_watchdog.h"

namespace NS_KERN {

class KernelWatchdog : public TimerInterface {
public:
    KernelWatchdog(uint32_t periodMs, uint32_t timeoutMs);
    ~KernelWatchdog() override;

    bool handleTimer(int64_t id) override;
    void resume();

    uint32_t counter() const { return d_watchdog.counter(); }

private:
    TimerHandle d_timer;
    NS_UTL::Watchdog d_watchdog;
    uint32_t d_periodMs;
};

} // namespace NS_KERN
