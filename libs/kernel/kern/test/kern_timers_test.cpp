// The timer classes and deferred deletion on a hand-driven clock.

#include <memory>
#include <thread>
#include <vector>

#include "kern_deletelater.h"
#include "kern_repeattimer.h"
#include "kern_singleshottimer.h"
#include "kern_testsupport.h"
#include "kern_timerpriorityqueue.h"
#include "kern_tsingleshottimer.h"

using kerntest::FakeClock;
using kerntest::hasReport;
using kerntest::reports;

class TimersTest : public kerntest::QueueFixture {};

TEST_F(TimersTest, RepeatTimerRepeatsUntilItsCallbackAnswersFalse)
{
    NS_KERN::RepeatTimer t("kern_timers_test:1");
    int calls = 0;
    t.d_callback = [&] { return ++calls < 3; };
    t.start(100);
    for (int i = 0; i < 5; ++i) pass(100);
    EXPECT_EQ(calls, 3);
    EXPECT_FALSE(t.isRunning());
    EXPECT_TRUE(t.handle().timerId().empty());
    EXPECT_EQ(d_queue->countTimers(&t), 0);
    EXPECT_TRUE(reports().empty());
}

TEST_F(TimersTest, RepeatTimerRestartedByItsCallbackKeepsTheNewTimer)
{
    NS_KERN::RepeatTimer t("kern_timers_test:2");
    int calls = 0;
    t.d_callback = [&] {
        ++calls;
        // The restart happens before the callback answers false. That answer belongs to the timer
        // that just fired, so it must not stop the new 50 ms one; the conflict is reported
        // instead.
        t.start(50);
        return false;
    };
    t.start(100);
    pass(100);
    EXPECT_TRUE(t.isRunning());
    EXPECT_TRUE(hasReport("^trying to stop timer restarted underneath us 'kern_timers_test:2' \\(1,2\\)$"));
    EXPECT_EQ(reports().back().condition, "d_timer.timerId().empty()");
    pass(50);
    EXPECT_EQ(calls, 2);
    // The second call started a 50 ms timer too, so one is still running at this point.
    t.stop();
}

TEST_F(TimersTest, RepeatTimerStartWhileRunningRestartsFromNow)
{
    NS_KERN::RepeatTimer t("r");
    int calls = 0;
    t.d_callback = [&] { return ++calls > 0; };
    t.start(100);
    pass(60);
    // Restarting at 60 ms moves the due time from 100 to 160. At 120 ms nothing has fired yet, and
    // the last 40 ms bring exactly one call.
    t.start(100);
    pass(60);
    EXPECT_EQ(calls, 0);
    pass(40);
    EXPECT_EQ(calls, 1);
}

TEST_F(TimersTest, RepeatTimerRefusesTooLongIntervals)
{
    NS_KERN::RepeatTimer t("big");
    t.d_callback = [] { return true; };
    t.start(10);
    // 0x100000000 is 4294967296, one more than 32 bits can hold; cut down to 32 bits it would turn
    // into 0. The refusal also leaves the 10 ms timer started just before no longer running.
    t.start(0x100000000ll);
    EXPECT_FALSE(t.isRunning());
    EXPECT_TRUE(hasReport("^big:4294967296ms$"));
}

TEST_F(TimersTest, SingleShotTimerStartedAgainByItsCallbackFiresAgain)
{
    NS_KERN::SingleShotTimer t("s");
    int calls = 0;
    t.d_callback = [&] {
        // The first call alone starts the timer again, so the second call, at 40 ms, has to leave
        // it stopped.
        if (++calls == 1) t.start(30);
    };
    t.start(10);
    pass(10);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(t.isRunning());
    pass(30);
    EXPECT_EQ(calls, 2);
    EXPECT_FALSE(t.isRunning());
    // A long further wait shows that nothing is left repeating after the second shot.
    pass(1000);
    EXPECT_EQ(calls, 2);
}

TEST_F(TimersTest, HandleChecks)
{
    NS_KERN::SingleShotTimer t("handles");
    t.d_callback = [] {};
    t.setTimer(t.handle(), 10);
    // The handle is still in use here. The call is reported, yet the new interval wins: one timer
    // remains and it has 20 ms, not 10.
    t.setTimer(t.handle(), 20);
    EXPECT_TRUE(hasReport("^timer already set for 'handles'$"));
    EXPECT_EQ(d_queue->countTimers(&t), 1);
    EXPECT_EQ(t.handle().interval(), 20u);
    // startZeroTimer() succeeds on a free handle, so the 20 ms timer has to go first. The second
    // call below then finds the handle taken and answers false.
    t.stopTimer(t.handle());
    EXPECT_TRUE(t.startZeroTimer(t.handle()));
    EXPECT_FALSE(t.startZeroTimer(t.handle()));
    // 0x80000000 is one above the largest signed 32-bit value; the id 0 means that no timer was
    // started.
    EXPECT_EQ(t.startTimer(0x80000000u), 0);
}

TEST_F(TimersTest, TimersWithoutAManagerAreReported)
{
    // Destroying the fixture's queue first leaves this thread without a timer manager for the rest
    // of the test.
    d_queue.reset();
    NS_KERN::SingleShotTimer t("early");
    EXPECT_EQ(t.startTimer(10), 0);
    EXPECT_TRUE(hasReport("^called without manager in early \\(too early or late\\)$"));
    t.killTimer(5);
    EXPECT_TRUE(hasReport("^killTimer called too late in early$"));
}

namespace ktest {
// Records its number when destroyed, which makes the order and moment of deletion visible. The log
// is held by reference, so the vector must still exist when the object dies.
struct Tracked {
    Tracked(std::vector<int>& log, int n) : d_log(log), d_n(n) {}
    ~Tracked() { d_log.push_back(d_n); }
    std::vector<int>& d_log;
    int d_n;
};
} // namespace ktest

TEST_F(TimersTest, DeleteLaterDeletesOnTheNextPassInOrderWithOneTimer)
{
    NS_KERN::DeleteLater later;
    std::vector<int> deleted;
    NS_KERN::SingleShotTimer cb("cb");
    cb.d_callback = [&] {
        for (int i = 1; i <= 3; ++i) later.add(std::make_unique<ktest::Tracked>(deleted, i));
        EXPECT_EQ(d_queue->zeroSize(), 1u);
        EXPECT_TRUE(deleted.empty());
    };
    cb.start(5);
    pass(5);
    EXPECT_TRUE(deleted.empty());
    EXPECT_EQ(later.size(), 3u);
    d_queue->runAllTimers();
    EXPECT_EQ(deleted, (std::vector<int>{1, 2, 3}));
    EXPECT_FALSE(later.isPending());
    d_queue->runAllTimers();
    EXPECT_EQ(d_queue->zeroSize(), 0u);
    EXPECT_EQ(d_queue->statistics().d_zeroAdded, 1u);
}

TEST_F(TimersTest, DeleteLaterObjectQueuingAnotherOnDestructionGoesNextPass)
{
    NS_KERN::DeleteLater later;
    std::vector<int> deleted;
    struct Chain {
        Chain(NS_KERN::DeleteLater& l, std::vector<int>& g) : later(l), log(g) {}
        NS_KERN::DeleteLater& later;
        std::vector<int>& log;
        ~Chain()
        {
            log.push_back(1);
            // This runs while the DeleteLater is deleting its items. The new object must wait for
            // another pass, so the first pass logs 1 and the second logs 2.
            later.add(std::make_unique<ktest::Tracked>(log, 2));
        }
    };
    later.add(std::make_unique<Chain>(later, deleted));
    d_queue->runZeroTimers();
    EXPECT_EQ(deleted, std::vector<int>{1});
    d_queue->runZeroTimers();
    EXPECT_EQ(deleted, (std::vector<int>{1, 2}));
}

TEST_F(TimersTest, DeleteLaterDestroyedWithItemsDeletesThemAtOnce)
{
    std::vector<int> deleted;
    {
        NS_KERN::DeleteLater later;
        later.add(std::make_unique<ktest::Tracked>(deleted, 1));
        later.add(std::make_unique<ktest::Tracked>(deleted, 2));
        // An empty pointer is reported and adds nothing to delete, so the log below holds just 1
        // and 2.
        later.add(std::unique_ptr<ktest::Tracked>());
        EXPECT_EQ(reports().size(), 1u);
        EXPECT_EQ(reports()[0].file, "kern_deletelater");
    }
    EXPECT_EQ(deleted, (std::vector<int>{1, 2}));
    EXPECT_EQ(d_queue->countTimers(nullptr), 0);
    // The DeleteLater is gone by now; a zero timer it had left in the queue would be called in
    // this pass.
    d_queue->runZeroTimers();
    EXPECT_EQ(reports().size(), 1u);
}

TEST_F(TimersTest, TSingleShotTimerMovesToAnotherThreadWithItsWholeInterval)
{
    auto t = std::make_unique<NS_KERN::TSingleShotTimer>("moving");
    int calls = 0;
    t->d_callback = [&] { ++calls; };
    t->start(5000);
    pass(3000);
    t->detach();
    EXPECT_TRUE(t->isDetached());
    t->start(10); // detached: refused
    EXPECT_EQ(reports().size(), 1u);
    pass(5000);
    EXPECT_EQ(calls, 0);

    std::thread other([&] {
        NS_KERN::TimerPriorityQueue queue;
        t->attach();
        FakeClock::advance(4999);
        queue.runAllTimers();
        EXPECT_EQ(calls, 0);
        FakeClock::advance(1);
        queue.runAllTimers();
        EXPECT_EQ(calls, 1);
        t.reset();
    });
    other.join();
    EXPECT_EQ(reports().size(), 1u);
}

TEST_F(TimersTest, TSingleShotTimerRefusesOtherThreads)
{
    NS_KERN::TSingleShotTimer t("owned");
    t.d_callback = [] {};
    std::thread other([&] {
        // With a queue on this thread, the single report comes from the timer belonging to another
        // thread and not from a lacking manager.
        NS_KERN::TimerPriorityQueue queue;
        t.start(10);
        EXPECT_EQ(queue.countTimers(&t), 0);
    });
    other.join();
    EXPECT_EQ(reports().size(), 1u);
    EXPECT_FALSE(t.isRunning());
}
