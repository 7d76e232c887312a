#pragma once
// RegularTimer: a periodic tick for a derived class. In plain mode (0) it is a
// repeating timer; in drift-free mode (1) each tick is re-armed for the rest of
// its period so that ticks stay on the grid start + n x period. New timers
// take the calling thread's mode, which the loop resets to plain.

#include <cstdint>
#include <memory>

#include "kern_timerinterface.h"

namespace NS_KERN {

class RegularTimer {
public:
    enum Mode : uint32_t { PLAIN = 0, DRIFT_FREE = 1 };

    class Timer : public TimerInterface {
    public:
        Timer(RegularTimer* owner, uint32_t mode, uint32_t periodMs);
        ~Timer() override = default;
        bool handleTimer(int64_t id) override;

        uint32_t mode() const { return d_mode; }
        uint64_t ticks() const { return d_ticks; }
        const TimerHandle& handle() const { return d_timer; }

    private:
        RegularTimer* d_owner;
        TimerHandle d_timer;
        uint32_t d_mode;
        uint32_t d_period;
        uint64_t d_start = 0; // tick clock in nanoseconds
        uint64_t d_ticks = 0;
    };

    RegularTimer() = default;
    virtual ~RegularTimer();

    virtual void handleRegularTick() = 0;

    void start(uint32_t periodMs);
    void stop();
    bool isRunning() const { return d_timer != nullptr; }
    const Timer* timer() const { return d_timer.get(); }

    static void setPlainMode();
    // The mode new timers of the calling thread take.
    static void setMode(uint32_t mode);
    static uint32_t mode();

    RegularTimer(const RegularTimer&) = delete;
    RegularTimer& operator=(const RegularTimer&) = delete;

private:
    std::unique_ptr<Timer> d_timer;
};

} // namespace NS_KERN
