#pragma once
// Clock ticks: receivers called at a fixed period. The thread's
// ClockTickManager keeps one ClockTick per period; each ClockTick runs one
// repeating timer and calls its receivers, the last registered first. A
// receiver that answers false leaves that tick; a tick with no receiver left
// stops its timer.

#include <cstdint>
#include <memory>
#include <vector>

#include "kern_timerinterface.h"

namespace NS_KERN {

class ClockTickInterface {
public:
    virtual const char* className() const;
    // False unregisters the receiver from that tick.
    virtual bool handleClockTick(int64_t tickId, uint32_t periodMs) = 0;

    ClockTickInterface(const ClockTickInterface&) = delete;
    ClockTickInterface& operator=(const ClockTickInterface&) = delete;

protected:
    ClockTickInterface() = default;
    virtual ~ClockTickInterface();
};

class ClockTick : public TimerInterface {
public:
    explicit ClockTick(uint32_t periodMs);
    ~ClockTick() override;

    bool handleTimer(int64_t id) override;
    void addInterface(ClockTickInterface* receiver);
    bool removeInterface(ClockTickInterface* receiver);

    uint32_t period() const { return d_period; }
    bool isRunning() const { return d_timer.isRunning(); }
    size_t receivers() const;
    uint64_t calls() const { return d_calls; }

private:
    std::vector<ClockTickInterface*> d_receivers;
    uint32_t d_period;
    TimerHandle d_timer;
    uint64_t d_calls = 0;
};

class ClockTickManager {
public:
    static ClockTickManager* manager();

    ClockTickManager();
    ~ClockTickManager();

    // Joins receiver to the tick of periodMs, creating (or restarting) it.
    void addInterface(ClockTickInterface* receiver, uint32_t periodMs);
    void removeInterface(ClockTickInterface* receiver);
    ClockTick* tick(uint32_t periodMs) const;

    ClockTickManager(const ClockTickManager&) = delete;
    ClockTickManager& operator=(const ClockTickManager&) = delete;

private:
    std::vector<std::unique_ptr<ClockTick>> d_ticks;
};

} // namespace NS_KERN
