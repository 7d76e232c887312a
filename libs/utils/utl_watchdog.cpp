#include "utl_watchdog.h"

#include <chrono>
#include <cstdlib>

#include "core_assert.h"
#include "core_minidump.h"
#include "core_v2masterlogger.h"

namespace NS_UTL {

Watchdog::Watchdog(uint32_t periodMs, uint32_t timeoutMs) : d_periodMs(periodMs)
{
    // A period of 0 would also divide by zero in Checker.
    if (!CHECKF(periodMs > 0, "watchdog period 0")) return;
    d_thread = std::thread(&Watchdog::Thread, periodMs, timeoutMs, d_stop.get_future(), &d_counter);
}

Watchdog::~Watchdog()
{
    if (!d_thread.joinable()) return;
    d_stop.set_value();
    d_thread.join();
}

bool Watchdog::Checker::check(uint32_t counter)
{
    if (counter == 0) return false; // suspended
    if (counter != d_last) {
        d_last = counter;
        d_unchanged = 0;
        return false;
    }
    return ++d_unchanged > d_limit;
}

void Watchdog::dumpThenAbort()
{
    // The task's future must stay alive while we wait: a temporary one would
    // block in its destructor until the task finished, however long it takes.
    std::future<void> task = std::async(std::launch::async, [] {
        LOG(NS_CORE::CRIT, "dump then abort");
        NS_CORE::WriteMiniDump(nullptr);
    });
    // Bounded, so that a dump that hangs cannot keep the process alive.
    task.wait_for(std::chrono::seconds(60));
    std::abort();
}

void Watchdog::Thread(uint32_t periodMs, uint32_t timeoutMs, std::future<void> stop,
                      const std::atomic<uint32_t>* counter)
{
    Checker checker(periodMs, timeoutMs, counter->load(std::memory_order_relaxed));
    const auto period = std::chrono::milliseconds(periodMs);
    while (stop.wait_for(period) != std::future_status::ready) {
        if (checker.check(counter->load(std::memory_order_relaxed))) dumpThenAbort();
    }
}

} // namespace NS_UTL
