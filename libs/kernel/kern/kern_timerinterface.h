#pragma once
// TimerInterface: the base of every object that wants timer callbacks. It
// starts and kills timers in the thread's timer manager and receives
// handleTimer with the id of a timer that fired. Every timer repeats until it
// is killed; a 0 ms timer fires on every loop pass.

#include <cstdint>

#include "kern_servermanagers.h"

namespace NS_KERN {

// A timer id as held by a handle: empty while no timer runs.
class TimerId {
public:
    constexpr TimerId(int64_t id = 0) : d_id(id) {}
    bool empty() const { return d_id == 0; }
    int64_t get() const { return d_id; }
    operator int64_t() const { return d_id; }

private:
    int64_t d_id;
};

// A running timer of an object: id above 0 while it runs, 0 when stopped.
struct TimerHandle {
    int64_t d_id = 0;
    uint32_t d_interval = 0;

    TimerId timerId() const { return TimerId(d_id); }
    bool isRunning() const { return d_id > 0; }
    uint32_t interval() const { return d_interval; }
    void clear()
    {
        d_id = 0;
        d_interval = 0;
    }
};

class TimerInterface {
public:
    // The name of the object's dynamic type, demangled.
    virtual const char* className() const;
    // True when id is one of this object's timers.
    virtual bool handleTimer(int64_t id) = 0;

    // Starts a timer of ms; returns its id, 0 on failure.
    int64_t startTimer(uint32_t ms);
    void killTimer(int64_t id);

    int64_t setTimer(TimerHandle& handle, uint32_t ms);
    int64_t restartTimer(TimerHandle& handle, uint32_t ms);
    void stopTimer(TimerHandle& handle);
    bool startZeroTimer(TimerHandle& handle);

    int32_t numActiveTimers() const { return d_num_active_timers; }

    TimerInterface(const TimerInterface&) = delete;
    TimerInterface& operator=(const TimerInterface&) = delete;

protected:
    TimerInterface() = default;
    virtual ~TimerInterface();

private:
    int32_t d_num_active_timers = 0;
};

} // namespace NS_KERN
