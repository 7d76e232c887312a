#include "kern_videoclockmanager.h"

#include <algorithm>

#include "core_assert.h"

namespace NS_KERN {

namespace {
thread_local VideoClockManager* t_singleton = nullptr;
thread_local uint32_t t_clockValue = static_cast<uint32_t>(-1);
} // namespace

VideoClockManager* VideoClockManager::singleton()
{
    return t_singleton;
}

VideoClockManager::VideoClockManager()
{
    t_singleton = this;
}

VideoClockManager::~VideoClockManager()
{
    // An older manager must not clear the pointer of a newer one.
    if (t_singleton == this) t_singleton = nullptr;
}

uint32_t VideoClockManager::clockValue()
{
    return t_clockValue;
}
void VideoClockManager::setClockValue(uint32_t value)
{
    t_clockValue = value;
}

void VideoClockManager::addListener(VideoClockListener* listener)
{
    if (CHECKF(listener != nullptr)) d_listeners.push_back(listener);
}

// Removes the first match only; an unknown listener is ignored.
void VideoClockManager::removeListener(VideoClockListener* listener)
{
    auto it = std::find(d_listeners.begin(), d_listeners.end(), listener);
    if (it == d_listeners.end()) return;
    const size_t index = static_cast<size_t>(it - d_listeners.begin());
    d_listeners.erase(it);
    // Keeps a walk in progress on the next listener (the walk's ++ lands on it;
    // unsigned wrap-around at index 0 is intended).
    if (d_walking && index <= d_position) --d_position;
}

void VideoClockManager::callListeners()
{
    d_walking = true;
    // The size is read at each step, so a listener added during the walk is called in the same
    // walk.
    for (d_position = 0; d_position < d_listeners.size(); ++d_position)
        d_listeners[d_position]->handleVideoClock(d_ticks, t_clockValue);
    d_position = 0;
    d_walking = false;
}

StdVideoClockManager::~StdVideoClockManager()
{
    d_listeners.clear();
    RegularTimer::stop();
}

void StdVideoClockManager::handleRegularTick()
{
    ++d_ticks;
    callListeners();
}

} // namespace NS_KERN
