/*
 * Starts and kills an object's timers through the manager that timerManager() returns and counts
 * the running ones in d_num_active_timers. The handle methods build on startTimer and killTimer
 * and keep the id in the handle while its timer runs. The destructor compares the count with what
 * the manager removes, so a kill must match exactly one successful start.
 */
#include "kern_timerinterface.h"

#include <typeinfo>

#include "core_assert.h"

namespace NS_KERN {

const char* TimerInterface::className() const
{
    return demangledTypeName(typeid(*this));
}

int64_t TimerInterface::startTimer(uint32_t ms)
{
    // Larger values would turn negative in the signed 32-bit check of
    // TimerPriorityQueue::insertTimer.
    if (!CHECKF(ms < 0x80000000u)) return 0;
    TimerManager* manager = TimerManager::timerManager();
    if (!CHECKF(manager != nullptr, "called without manager in %s (too early or late)", className())) return 0;
    const int64_t id = manager->insertTimer(ms, this);
    if (!CHECKF(id > 0, ms)) return 0;
    ++d_num_active_timers;
    return id;
}

void TimerInterface::killTimer(int64_t id)
{
    if (!CHECKF(id > 0)) return;
    --d_num_active_timers;
    TimerManager* manager = TimerManager::timerManager();
    if (!CHECKF(manager != nullptr, "killTimer called too late in %s", className())) return;
    manager->removeTimer(id, this);
}

int64_t TimerInterface::setTimer(TimerHandle& handle, uint32_t ms)
{
    if (handle.isRunning()) {
        if (!CHECKF(false, "timer already set for '%s'", className())) {
            killTimer(handle.d_id);
            handle.clear();
        }
    }
    handle.d_interval = ms;
    handle.d_id = startTimer(ms);
    return handle.d_id;
}

// Replaces a running timer silently, where setTimer reports it first; the new timer has a new id.
int64_t TimerInterface::restartTimer(TimerHandle& handle, uint32_t ms)
{
    if (handle.isRunning()) killTimer(handle.d_id);
    handle.d_interval = ms;
    handle.d_id = startTimer(ms);
    return handle.d_id;
}

void TimerInterface::stopTimer(TimerHandle& handle)
{
    if (!handle.isRunning()) return;
    killTimer(handle.d_id);
    handle.clear();
}

// False means that the handle's timer was already running or that the start failed.
bool TimerInterface::startZeroTimer(TimerHandle& handle)
{
    if (handle.isRunning()) return false;
    handle.d_interval = 0;
    handle.d_id = startTimer(0);
    return handle.d_id > 0;
}

TimerInterface::~TimerInterface()
{
    TimerManager* manager = TimerManager::timerManager();
    if (!manager || d_num_active_timers < 1) return;
    const int removed = static_cast<int>(manager->removeAllTimers(this));
    const int num_removed = removed;
    GASSERT(num_removed == -1 || num_removed == d_num_active_timers, "%d removed, expected %d", num_removed,
            d_num_active_timers);
}

} // namespace NS_KERN
