#pragma once
// TSingleShotTimer: a single-shot timer bound to the thread that owns it. It
// can be detached from one kernel thread and attached to another; a timer
// that was running when detached starts again, with its whole interval, when
// attached.

#include <cstdint>
#include <functional>
#include <memory>

#include "kern_timerinterface.h"

namespace NS_KERN {

class TSingleShotTimer : public TimerInterface {
public:
    explicit TSingleShotTimer(const char* name);
    ~TSingleShotTimer() override;

    const char* className() const override { return d_name; }
    bool handleTimer(int64_t id) override;

    void start(int64_t ms);
    void stop();
    void detach();
    void attach();

    bool isRunning() const { return d_timer.isRunning(); }
    bool isDetached() const { return d_saved != nullptr; }
    uint32_t ownerThread() const { return d_ownerThread; }

    const char* d_name;
    std::function<void()> d_callback;

private:
    struct Saved {
        bool d_running = false;
        uint32_t d_interval = 0;
    };
    TimerHandle d_timer;
    uint32_t d_ownerThread;
    std::unique_ptr<Saved> d_saved;
};

} // namespace NS_KERN
