#pragma once
// The video clock: a per-thread manager that calls its listeners on every
// tick of a regular timer, with a tick counter and the thread's clock value.

#include <cstdint>
#include <vector>

#include "kern_regulartimer.h"

namespace NS_KERN {

class VideoClockListener {
public:
    virtual ~VideoClockListener() = default;
    virtual void handleVideoClock(uint32_t tick, uint32_t clock) = 0;
};

class VideoClockManager {
public:
    static VideoClockManager* singleton();

    virtual ~VideoClockManager();
    virtual void start(uint32_t periodMs) = 0;
    virtual void stop() = 0;

    void addListener(VideoClockListener* listener);
    void removeListener(VideoClockListener* listener);
    // Calls every listener once; a listener may remove itself during the call.
    void callListeners();
    uint32_t tickCount() const { return d_ticks; }

    // The thread's clock value handed to listeners; -1 unless set.
    static uint32_t clockValue();
    static void setClockValue(uint32_t value);

    VideoClockManager(const VideoClockManager&) = delete;
    VideoClockManager& operator=(const VideoClockManager&) = delete;

protected:
    VideoClockManager();

    std::vector<VideoClockListener*> d_listeners;
    size_t d_position = 0;
    uint32_t d_ticks = 0;
    bool d_walking = false;
};

class StdVideoClockManager : private RegularTimer, public VideoClockManager {
public:
    StdVideoClockManager() = default;
    ~StdVideoClockManager() override;

    void start(uint32_t periodMs) override { RegularTimer::start(periodMs); }
    void stop() override { RegularTimer::stop(); }

private:
    void handleRegularTick() override;
};

} // namespace NS_KERN
