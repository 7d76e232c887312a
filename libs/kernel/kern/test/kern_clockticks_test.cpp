// Clock ticks, the drift-free regular timer and the video clock, on a
// hand-driven clock.

#include <memory>
#include <vector>

#include "kern_clocktickmanager.h"
#include "kern_regulartimer.h"
#include "kern_stdkernel.h"
#include "kern_testsupport.h"
#include "kern_timerpriorityqueue.h"
#include "kern_videoclockmanager.h"

using kerntest::FakeClock;
using kerntest::reports;

// Drives timers by hand. The fixture puts a fake clock in place and builds a StdKernel, whose
// timer, tick and video clock managers the tests then use. pass() moves the clock and runs the due
// timers in one step, and as no kernel loop is started, nothing fires between its calls. The small
// receivers, timers and listeners record what reached them, and the tests compare those records
// with the time they let pass.
class ClockTickTest : public kerntest::Capture {
protected:
    void SetUp() override
    {
        Capture::SetUp();
        FakeClock::install();
        d_kernel = std::make_unique<NS_KERN::StdKernel>(0, nullptr);
    }
    void TearDown() override
    {
        d_kernel.reset();
        // The mode is static, so DRIFT_FREE chosen in one test would otherwise carry over to the
        // next.
        NS_KERN::RegularTimer::setPlainMode();
        Capture::TearDown();
    }
    void pass(uint64_t ms)
    {
        // The clock has to move first, as the timers are compared with the new time.
        FakeClock::advance(ms);
        static_cast<NS_KERN::TimerPriorityQueue*>(NS_KERN::TimerManager::timerManager())->runAllTimers();
    }
    std::unique_ptr<NS_KERN::StdKernel> d_kernel;
};

namespace ktest {
struct Receiver : NS_KERN::ClockTickInterface {
    int calls = 0;
    int answerFalseAt = 0;
    // Counts before comparing: with answerFalseAt = 2 the first call answers true and the second
    // false. The default 0 is not reached by counting up from 1.
    bool handleClockTick(int64_t, uint32_t) override { return ++calls != answerFalseAt; }
};
} // namespace ktest

TEST_F(ClockTickTest, TickWhoseOnlyReceiverAnswersFalseStopsItsTimer)
{
    ktest::Receiver r;
    r.answerFalseAt = 2;
    NS_KERN::ClockTickManager::manager()->addInterface(&r, 100);
    NS_KERN::ClockTick* tick = NS_KERN::ClockTickManager::manager()->tick(100);
    ASSERT_NE(tick, nullptr);
    EXPECT_TRUE(tick->isRunning());
    for (int i = 0; i < 5; ++i) pass(100);
    EXPECT_EQ(r.calls, 2);
    EXPECT_FALSE(tick->isRunning());
    EXPECT_EQ(tick->receivers(), 0u);
}

TEST_F(ClockTickTest, DestroyedReceiverLeavesItsTicks)
{
    auto r = std::make_unique<ktest::Receiver>();
    ktest::Receiver other;
    NS_KERN::ClockTickManager::manager()->addInterface(r.get(), 50);
    NS_KERN::ClockTickManager::manager()->addInterface(&other, 50);
    // Nothing calls removeInterface() here, so the destructor has to take the receiver out before
    // the next pass calls into freed memory.
    r.reset();
    pass(50);
    EXPECT_EQ(other.calls, 1);
    EXPECT_EQ(NS_KERN::ClockTickManager::manager()->tick(50)->receivers(), 1u);
    NS_KERN::ClockTickManager::manager()->removeInterface(&other);
}

TEST_F(ClockTickTest, TickDestroyedWithReceiversIsReported)
{
    ktest::Receiver r;
    {
        // The tick ends with this block while r is still registered and alive, so its type can be
        // named in the report.
        NS_KERN::ClockTick tick(30);
        tick.addInterface(&r);
    }
    EXPECT_TRUE(kerntest::hasLine("^\\[CRIT\\] KERN::ClockTick::~ClockTick - ticks still running \\(30ms\\)$"));
    EXPECT_TRUE(kerntest::hasReport("^30ms:ktest::Receiver$"));
}

namespace ktest {
struct Regular : NS_KERN::RegularTimer {
    std::vector<uint64_t> at;
    void handleRegularTick() override { at.push_back(FakeClock::now()); }
};
} // namespace ktest

TEST_F(ClockTickTest, DriftFreeTimerStaysOnItsGrid)
{
    NS_KERN::RegularTimer::setMode(NS_KERN::RegularTimer::DRIFT_FREE);
    ktest::Regular r;
    const uint64_t t0 = FakeClock::now();
    r.start(40);
    pass(50); // 10 ms late
    ASSERT_EQ(r.at.size(), 1u);
    EXPECT_EQ(r.timer()->handle().interval(), 30u);
    pass(30);
    ASSERT_EQ(r.at.size(), 2u);
    EXPECT_EQ(r.at[1] - t0, 80u);
    pass(40);
    EXPECT_EQ(r.at.size(), 3u);
}

TEST_F(ClockTickTest, PlainTimerIsARepeatingTimer)
{
    ktest::Regular r;
    r.start(40);
    EXPECT_EQ(r.timer()->mode(), NS_KERN::RegularTimer::PLAIN);
    pass(40);
    pass(39);
    // 79 ms have passed, and the second firing is due at 80.
    EXPECT_EQ(r.at.size(), 1u);
    pass(1);
    EXPECT_EQ(r.at.size(), 2u);
    EXPECT_EQ(r.timer()->handle().interval(), 40u);
    r.stop();
    EXPECT_FALSE(r.isRunning());
}

namespace ktest {
struct Listener : NS_KERN::VideoClockListener {
    NS_KERN::VideoClockManager* m = nullptr;
    std::vector<uint32_t> ticks;
    bool leave = false;
    void handleVideoClock(uint32_t tick, uint32_t clock) override
    {
        ticks.push_back(tick);
        EXPECT_EQ(clock, static_cast<uint32_t>(-1));
        if (leave) m->removeListener(this);
    }
};
} // namespace ktest

TEST_F(ClockTickTest, VideoClockListenersMayLeaveDuringTheWalk)
{
    NS_KERN::VideoClockManager* m = NS_KERN::VideoClockManager::singleton();
    ASSERT_NE(m, nullptr);
    ktest::Listener a, b;
    a.m = b.m = m;
    a.leave = true;
    m->addListener(&a);
    m->addListener(&b);
    m->start(20);
    pass(20);
    pass(20);
    EXPECT_EQ(a.ticks, std::vector<uint32_t>{1});
    // Ticks count from 1, and b still gets tick 1 although a, added before it, leaves during that
    // walk.
    EXPECT_EQ(b.ticks, (std::vector<uint32_t>{1, 2}));
    m->stop();
    m->removeListener(&b);
}
