/*
 * Receivers that ask for the same period share one repeating timer. A receiver joins through the
 * thread's manager, which finds or creates the ClockTick of that period; the tick's handleTimer
 * then calls it until it answers false or is removed. Removal only nulls the slot, and the next
 * timer pass drops the null slots and stops an idle timer. The manager is thread-local and nothing
 * is locked, so receivers must be added, removed and destroyed on its thread.
 */
#include "kern_clocktickmanager.h"

#include <algorithm>
#include <typeinfo>

#include "core_assert.h"

namespace NS_KERN {

namespace {
thread_local ClockTickManager* s_singleton = nullptr;
}

const char* ClockTickInterface::className() const
{
    return demangledTypeName(typeid(*this));
}

ClockTickInterface::~ClockTickInterface()
{
    if (ClockTickManager* m = ClockTickManager::manager()) m->removeInterface(this);
}

ClockTick::ClockTick(uint32_t periodMs) : d_period(periodMs) {}

ClockTick::~ClockTick()
{
    // Null slots are removals not yet swept out; a live pointer here means a receiver is still
    // registered.
    auto it = std::find_if(d_receivers.begin(), d_receivers.end(), [](ClockTickInterface* r) { return r != nullptr; });
    if (it != d_receivers.end()) {
        LOGF(NS_CORE::CRIT, "ticks still running (%dms)", d_period);
        CHECKF(false, "%dms:%s", d_period, (*it)->className());
    }
    d_receivers.clear();
    stopTimer(d_timer);
}

size_t ClockTick::receivers() const
{
    return static_cast<size_t>(
        std::count_if(d_receivers.begin(), d_receivers.end(), [](ClockTickInterface* r) { return r != nullptr; }));
}

void ClockTick::addInterface(ClockTickInterface* receiver)
{
    if (!CHECKF(receiver != nullptr)) return;
    // Duplicates are kept: a receiver added twice is called twice per pass.
    d_receivers.push_back(receiver);
    if (!d_timer.isRunning()) setTimer(d_timer, d_period);
}

bool ClockTick::removeInterface(ClockTickInterface* receiver)
{
    auto it = std::find(d_receivers.begin(), d_receivers.end(), receiver);
    if (it == d_receivers.end()) return false;
    *it = nullptr;
    return true;
}

bool ClockTick::handleTimer(int64_t id)
{
    // The walk reads the vector afresh each time: a receiver may register others.
    for (size_t i = d_receivers.size(); i-- > 0;) {
        // Receivers added during the walk land behind i and wait for the next pass: with three
        // receivers, slots 2, 1 and 0 are called, a new slot 3 is not.
        ClockTickInterface* r = d_receivers[i];
        if (!r) continue;
        ++d_calls;
        // The handler may have nulled its own slot already, so the slot is cleared only while it
        // still holds r.
        if (!r->handleClockTick(id, d_period) && i < d_receivers.size() && d_receivers[i] == r)
            d_receivers[i] = nullptr;
    }
    d_receivers.erase(std::remove(d_receivers.begin(), d_receivers.end(), nullptr), d_receivers.end());
    if (d_receivers.empty()) stopTimer(d_timer);
    return true;
}

ClockTickManager* ClockTickManager::manager()
{
    return s_singleton;
}

ClockTickManager::ClockTickManager()
{
    GASSERT(s_singleton == nullptr);
    s_singleton = this;
}

ClockTickManager::~ClockTickManager()
{
    GASSERT(s_singleton == this);
    if (s_singleton == this) s_singleton = nullptr;
    d_ticks.clear();
}

ClockTick* ClockTickManager::tick(uint32_t periodMs) const
{
    for (const auto& t : d_ticks)
        if (t->period() == periodMs) return t.get();
    return nullptr;
}

void ClockTickManager::addInterface(ClockTickInterface* receiver, uint32_t periodMs)
{
    ClockTick* t = tick(periodMs);
    if (!t) {
        d_ticks.push_back(std::make_unique<ClockTick>(periodMs));
        t = d_ticks.back().get();
    }
    t->addInterface(receiver);
}

void ClockTickManager::removeInterface(ClockTickInterface* receiver)
{
    // Repeats until no slot matches, because one tick may hold the receiver several times.
    for (const auto& t : d_ticks)
        while (t->removeInterface(receiver)) {
        }
}

} // namespace NS_KERN
