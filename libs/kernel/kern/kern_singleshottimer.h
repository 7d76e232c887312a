#pragma once
// SingleShotTimer: fires once after its interval and calls its callback. It
// is started and stopped through its handle (setTimer, restartTimer,
// stopTimer).

#include <cstdint>
#include <functional>

#include "kern_timerinterface.h"

namespace NS_KERN {

class SingleShotTimer : public TimerInterface {
public:
    explicit SingleShotTimer(const char* name) : d_name(name) {}
    ~SingleShotTimer() override = default;

    const char* className() const override { return d_name; }
    bool handleTimer(int64_t id) override;

    void start(uint32_t ms) { restartTimer(d_timer, ms); }
    void stop() { stopTimer(d_timer); }
    bool isRunning() const { return d_timer.isRunning(); }
    TimerHandle& handle() { return d_timer; }

    const char* d_name;
    std::function<void()> d_callback;

private:
    TimerHandle d_timer;
};

} // namespace NS_KERN
