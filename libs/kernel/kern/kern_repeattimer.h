#pragma once
// RepeatTimer: a timer that calls its callback every interval until it is
// stopped or the callback answers false.

#include <cstdint>
#include <functional>

#include "kern_timerinterface.h"

namespace NS_KERN {

class RepeatTimer : public TimerInterface {
public:
    explicit RepeatTimer(const char* name) : d_name(name) {}
    ~RepeatTimer() override = default;

    const char* className() const override { return d_name; }
    bool handleTimer(int64_t id) override;

    // Starts (or restarts from now) with an interval of ms.
    void start(int64_t ms);
    void stop() { stopTimer(d_timer); }
    bool isRunning() const { return d_timer.isRunning(); }
    const TimerHandle& handle() const { return d_timer; }

    const char* d_name;
    std::function<bool()> d_callback;

private:
    TimerHandle d_timer;
};

} // namespace NS_KERN
