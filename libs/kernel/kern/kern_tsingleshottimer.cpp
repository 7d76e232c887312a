/*
 * Runs a callback once after a delay, on top of timers that would otherwise repeat. start, stop
 * and detach must run on the owning thread. detach saves the running state and gives up the
 * thread; attach then makes the calling thread the owner and restarts from the saved state.
 */
#include "kern_tsingleshottimer.h"

#include "core_assert.h"
#include "plat_process.h"

namespace NS_KERN {

TSingleShotTimer::TSingleShotTimer(const char* name) : d_name(name), d_ownerThread(NS_PLAT::threadId()) {}

TSingleShotTimer::~TSingleShotTimer()
{
    d_saved.reset();
    d_callback = nullptr;
}

void TSingleShotTimer::start(int64_t ms)
{
    if (!CHECKF(!isDetached())) return;
    if (!CHECKF(d_ownerThread == NS_PLAT::threadId())) return;
    // A delay that does not fit in 32 bits also stops a timer already running.
    if (!CHECKF(ms >= 0 && ms <= 0xFFFFFFFFll, NS_CORE::VarArgs::format("%d", ms))) {
        stop();
        return;
    }
    restartTimer(d_timer, static_cast<uint32_t>(ms));
}

void TSingleShotTimer::stop()
{
    if (!CHECKF(!isDetached() && d_ownerThread == NS_PLAT::threadId())) return;
    stopTimer(d_timer);
}

void TSingleShotTimer::detach()
{
    GASSERT(TimerManager::timerManager() != nullptr);
    if (!CHECKF(!isDetached())) return;
    if (!CHECKF(d_ownerThread == NS_PLAT::threadId())) return;
    auto saved = std::make_unique<Saved>();
    // Read before stopTimer, which ends the run being recorded.
    saved->d_running = d_timer.isRunning();
    saved->d_interval = saved->d_running ? d_timer.d_interval : 0;
    stopTimer(d_timer);
    d_saved = std::move(saved);
    d_ownerThread = 0;
}

void TSingleShotTimer::attach()
{
    GASSERT(TimerManager::timerManager() != nullptr);
    if (!CHECKF(isDetached())) return;
    d_ownerThread = NS_PLAT::threadId();
    // Copied out first, because resetting d_saved is what ends the detached state.
    const Saved saved = *d_saved;
    d_saved.reset();
    if (saved.d_running) restartTimer(d_timer, saved.d_interval);
}

bool TSingleShotTimer::handleTimer(int64_t id)
{
    if (!CHECKF(!isDetached())) return false;
    if (!CHECKF(id == d_timer.d_id)) return false;
    // Killed and cleared before the callback, so the callback sees a stopped timer and may call
    // start again.
    killTimer(id);
    d_timer.clear();
    if (CHECKF(d_callback != nullptr, d_name)) d_callback();
    return true;
}

} // namespace NS_KERN
