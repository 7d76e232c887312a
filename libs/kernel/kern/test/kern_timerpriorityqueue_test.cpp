// The timer queue on a hand-driven clock: firing order, re-arming, lazy
// cancellation and trimming, reports, and callbacks that kill their own timer
// or delete their owner.

#include <memory>
#include <stdexcept>
#include <vector>

#include "kern_deletelater.h"
#include "kern_testsupport.h"
#include "kern_timerinterface.h"
#include "kern_timerpriorityqueue.h"

using kerntest::FakeClock;
using NS_KERN::TimerPriorityQueue;

namespace ktest {

// Starts timers through probes and runs the queue's passes by hand, so each test controls when
// time moves and when timers fire. A probe notes the id before it calls its function, so a
// callback that throws is still counted, and it touches no member afterwards, so a callback may
// delete the probe. Without a function it returns true, which keeps the timer going. startTimer
// and killTimer reach the fixture's queue, whose sizes, counts and reports the tests then check.
// Cancelled heap entries may stay in the heap for a while, so heapSize and countTimers can differ.
class Probe : public NS_KERN::TimerInterface {
public:
    explicit Probe(std::function<bool(int64_t)> fn = nullptr) : d_fn(std::move(fn)) {}
    bool handleTimer(int64_t id) override
    {
        d_fired.push_back(id);
        return d_fn ? d_fn(id) : true;
    }
    std::function<bool(int64_t)> d_fn;
    std::vector<int64_t> d_fired;
};

} // namespace ktest

using ktest::Probe;

// Adds nothing to the fixture; it gives these tests a suite name of their own.
class TimerQueueTest : public kerntest::QueueFixture {};

TEST_F(TimerQueueTest, ZeroTimersFireNewestFirstOnEveryPassUntilKilled)
{
    std::vector<char> order;
    Probe a([&](int64_t) {
        order.push_back('A');
        return true;
    });
    Probe b([&](int64_t) {
        order.push_back('B');
        return true;
    });
    const int64_t ida = a.startTimer(0);
    const int64_t idb = b.startTimer(0);
    // runAllTimers covers the zero timers too, so this call and the next make two passes, each
    // running B before A.
    d_queue->runAllTimers();
    d_queue->runZeroTimers();
    EXPECT_EQ(order, (std::vector<char>{'B', 'A', 'B', 'A'}));
    b.killTimer(idb);
    order.clear();
    d_queue->runZeroTimers();
    EXPECT_EQ(order, std::vector<char>{'A'});
    EXPECT_EQ(d_queue->zeroSize(), 1u); // compacted after the pass
    a.killTimer(ida);
    EXPECT_TRUE(kerntest::reports().empty());
}

TEST_F(TimerQueueTest, ZeroTimerAddedByACallbackWaitsForTheNextPass)
{
    Probe late;
    Probe first([&](int64_t) {
        // Starts the second timer just once. In the next pass late, being newer, fires before
        // first, and the guard then finds its d_fired filled.
        if (late.d_fired.empty() && late.numActiveTimers() == 0) late.startTimer(0);
        return true;
    });
    first.startTimer(0);
    d_queue->runZeroTimers();
    // Newest first does not apply to a timer added during the pass; otherwise a callback that
    // keeps adding zero timers could hold the pass forever.
    EXPECT_TRUE(late.d_fired.empty());
    d_queue->runZeroTimers();
    EXPECT_EQ(late.d_fired.size(), 1u);
}

TEST_F(TimerQueueTest, LateTimerFiresOnceThenOnePeriodAfterThatPass)
{
    int calls = 0;
    Probe p([&](int64_t) {
        // The first firing at +100 ends at +450, past the next expiry at +200. The next pass fires
        // once and re-arms from +450, so the following expiry is +550, not +300 or +500.
        if (++calls == 1) FakeClock::advance(350); // the callback blocks
        return true;
    });
    p.startTimer(100);
    FakeClock::advance(99);
    d_queue->runAllTimers();
    EXPECT_EQ(calls, 0);
    FakeClock::advance(1);
    d_queue->runAllTimers(); // fires, blocks until +450
    EXPECT_EQ(calls, 1);
    d_queue->runAllTimers(); // its next expiry (+200) has passed: once, no catching up
    EXPECT_EQ(calls, 2);
    d_queue->runAllTimers();
    EXPECT_EQ(calls, 2);
    FakeClock::advance(99);
    d_queue->runAllTimers();
    EXPECT_EQ(calls, 2);
    FakeClock::advance(1); // 100 ms after the late pass
    d_queue->runAllTimers();
    EXPECT_EQ(calls, 3);
}

TEST_F(TimerQueueTest, TimerKilledInItsOwnCallbackIsNotRearmed)
{
    Probe p;
    p.d_fn = [&](int64_t id) {
        p.killTimer(id);
        // The true result asks for another round, but the kill takes precedence: without that the
        // timer would be due again at +20 and fire in the pass at +110.
        return true;
    };
    p.startTimer(10);
    FakeClock::advance(10);
    d_queue->runAllTimers();
    FakeClock::advance(100);
    d_queue->runAllTimers();
    EXPECT_EQ(p.d_fired.size(), 1u);
    EXPECT_EQ(d_queue->heapSize(), 0u);
    EXPECT_EQ(d_queue->countTimers(&p), 0);
    EXPECT_TRUE(kerntest::reports().empty());
}

TEST_F(TimerQueueTest, CallbackMayDeleteItsOwner)
{
    auto heapOwner = std::make_unique<Probe>();
    heapOwner->d_fn = [&](int64_t) {
        // reset() destroys the probe and with it the function being run, so after this line the
        // lambda may only return a constant and must not use its captures. The queue in turn must
        // not go back to the owner.
        heapOwner.reset();
        return true;
    };
    heapOwner->startTimer(5);
    auto zeroOwner = std::make_unique<Probe>();
    zeroOwner->d_fn = [&](int64_t) {
        zeroOwner.reset();
        return true;
    };
    zeroOwner->startTimer(0);
    FakeClock::advance(5);
    // One pass runs both the zero and the heap timer, so deletion is tried on both paths.
    d_queue->runAllTimers();
    EXPECT_FALSE(heapOwner);
    EXPECT_FALSE(zeroOwner);
    EXPECT_EQ(d_queue->heapSize(), 0u);
    EXPECT_EQ(d_queue->zeroSize(), 0u);
    EXPECT_TRUE(kerntest::reports().empty());
}

TEST_F(TimerQueueTest, TimerKilledEarlierInThePassIsSkippedAndCancelledEntriesAreTrimmed)
{
    std::vector<std::unique_ptr<Probe>> victims;
    for (int i = 0; i < 12; ++i) victims.push_back(std::make_unique<Probe>());
    std::vector<int64_t> ids;
    Probe killer([&](int64_t) {
        for (size_t i = 0; i < victims.size(); ++i) victims[i]->killTimer(ids[i]);
        return true;
    });
    killer.startTimer(10);
    // Puts the victims at +11 behind the killer at +10. In the pass at +21 all are due, and the
    // killer, with the earliest expiry, runs first.
    FakeClock::advance(1);
    // The killer captured ids by reference, so the list has to be filled before the pass but not
    // before the killer is made.
    for (auto& v : victims) ids.push_back(v->startTimer(10));
    FakeClock::advance(20);
    d_queue->runAllTimers();
    EXPECT_EQ(killer.d_fired.size(), 1u);
    for (auto& v : victims) EXPECT_TRUE(v->d_fired.empty());
    EXPECT_EQ(d_queue->cancelledCount(), 0u);
    // What remains is the killer, re-armed for its next round.
    EXPECT_EQ(d_queue->heapSize(), 1u);
    EXPECT_TRUE(d_queue->checkIntegrity());
}

TEST_F(TimerQueueTest, ElevenCancelledEntriesLeftAfterAPassAreTrimmed)
{
    Probe p;
    std::vector<int64_t> ids;
    // None of these is due when the pass runs, so they cannot leave the heap by expiring; only
    // trimming can empty it.
    for (int i = 0; i < 11; ++i) ids.push_back(p.startTimer(1000));
    for (int64_t id : ids) p.killTimer(id);
    EXPECT_EQ(d_queue->cancelledCount(), 11u);
    d_queue->runAllTimers();
    EXPECT_EQ(d_queue->heapSize(), 0u);
    EXPECT_EQ(d_queue->cancelledCount(), 0u);
}

TEST_F(TimerQueueTest, RemovingAnUnknownTimerIsReported)
{
    Probe p;
    const int64_t id = p.startTimer(100);
    p.killTimer(id);
    // Goes to the queue directly with an id already killed. The cancelled entry may still lie in
    // the heap, but the timer must count as not existing.
    d_queue->removeTimer(id, &p);
    ASSERT_EQ(kerntest::reports().size(), 1u);
    EXPECT_EQ(kerntest::reports()[0].file, "kern_timerpriorityqueue");
    EXPECT_TRUE(kerntest::hasReport("^timer does not exist \\(" + std::to_string(id) + ":ktest::Probe\\)$"));
}

// The storage of a finished timer is reused by later ones: an old id must
// still read as gone, in the heap, in the zero list and while firing.
TEST_F(TimerQueueTest, IdsOfFinishedTimersStayGoneWhenTheirPlaceIsReused)
{
    // The lambda refers to the probe under construction; that works because it is not called
    // before a timer fires.
    Probe once([&](int64_t id) {
        once.killTimer(id);
        return true;
    });
    const int64_t heapId = once.startTimer(100);
    pass(100);
    const int64_t zeroId = once.startTimer(0);
    d_queue->runZeroTimers(); // killed in its callback, compacted away
    Probe later;
    // These two may take the places freed by the finished timers, so an old id that was matched by
    // place alone would now hit a live timer.
    const int64_t a = later.startTimer(100);
    const int64_t b = later.startTimer(0);
    for (int64_t gone : {heapId, zeroId}) {
        kerntest::reports().clear();
        d_queue->removeTimer(gone, &once);
        EXPECT_TRUE(kerntest::hasReport("^timer does not exist \\(" + std::to_string(gone) + ":ktest::Probe\\)$"));
    }
    // The two refused removals must have left both new timers alone.
    EXPECT_EQ(d_queue->countTimers(&later), 2);
    pass(100);
    // Both are due in this pass, and the zero timer runs before the heap timer although it was
    // started later.
    EXPECT_EQ(later.d_fired, (std::vector<int64_t>{b, a}));

    // A timer killed by its own callback, then killed again in the same call.
    kerntest::reports().clear();
    Probe twice([&](int64_t id) {
        twice.killTimer(id);
        // At this point the timer is dead but its callback has not returned; a second removal must
        // still be reported instead of being taken for a live firing timer.
        d_queue->removeTimer(id, &twice);
        return true;
    });
    const int64_t t = twice.startTimer(50);
    pass(50);
    EXPECT_TRUE(kerntest::hasReport("^timer does not exist \\(" + std::to_string(t) + ":ktest::Probe\\)$"));
    EXPECT_EQ(d_queue->countTimers(&twice), 0);
    EXPECT_TRUE(d_queue->checkIntegrity());
    later.killTimer(a);
    later.killTimer(b);
}

TEST_F(TimerQueueTest, ForeignOwnerCannotRemoveATimer)
{
    Probe a, b;
    const int64_t id = a.startTimer(100);
    // An id is not enough to remove a timer: the owner must match as well. The attempt is reported
    // and a's timer stays.
    d_queue->removeTimer(id, &b);
    EXPECT_EQ(kerntest::reports().size(), 1u);
    EXPECT_EQ(d_queue->countTimers(&a), 1);
}

TEST_F(TimerQueueTest, UnhandledTimerIsReportedAndRemoved)
{
    // From handleTimer, false means that the id was not recognised. The queue reports this and
    // removes the timer, so the second pass does not call the probe again.
    Probe p([](int64_t) { return false; });
    const int64_t id = p.startTimer(0);
    d_queue->runZeroTimers();
    ASSERT_EQ(kerntest::reports().size(), 1u);
    EXPECT_EQ(kerntest::reports()[0].file, "kern_servermanagers");
    EXPECT_TRUE(kerntest::hasReport("^unhandled timer 0x[0-9a-f]+:ktest::Probe \\(" + std::to_string(id) + "\\)$"));
    d_queue->runZeroTimers();
    EXPECT_EQ(p.d_fired.size(), 1u);
    EXPECT_EQ(d_queue->zeroSize(), 0u);
}

TEST_F(TimerQueueTest, ExceptionFromACallbackIsLoggedAndTheQueueGoesOn)
{
    // The return type is spelled out because a lambda that only throws would deduce void, which
    // does not convert to a function returning bool.
    Probe thrower([](int64_t) -> bool { throw std::runtime_error("boom"); });
    Probe other;
    thrower.startTimer(10);
    other.startTimer(10);
    FakeClock::advance(10);
    d_queue->runAllTimers();
    EXPECT_EQ(thrower.d_fired.size(), 1u);
    // Both timers are due at the same time, so an exception that escaped the first callback would
    // have cost the other its turn or ended the pass.
    EXPECT_EQ(other.d_fired.size(), 1u);
    EXPECT_TRUE(kerntest::hasLine("^\\[CRIT\\] .*ktest::Probe.*boom"));
    FakeClock::advance(10);
    d_queue->runAllTimers();
    EXPECT_EQ(thrower.d_fired.size(), 2u); // still armed
    EXPECT_TRUE(d_queue->checkIntegrity());
}

TEST_F(TimerQueueTest, ExceptionFromAZeroTimerKeepsTheListConsistent)
{
    Probe thrower([](int64_t) -> bool { throw std::runtime_error("zero boom"); });
    Probe killer;
    killer.d_fn = [&](int64_t id) -> bool {
        // Killing before throwing combines both cases: the entry must be removed although the
        // callback never returned a value.
        killer.killTimer(id);
        throw std::runtime_error("gone");
    };
    Probe other;
    thrower.startTimer(0);
    killer.startTimer(0);
    other.startTimer(0);
    d_queue->runAllTimers();
    EXPECT_EQ(thrower.d_fired.size(), 1u);
    EXPECT_EQ(killer.d_fired.size(), 1u);
    EXPECT_EQ(other.d_fired.size(), 1u);
    EXPECT_EQ(kerntest::countLines("^\\[CRIT\\] .*ktest::Probe.*(zero boom|gone)$"), 2);
    // The pass runs other, killer and thrower, newest first. An exception alone does not remove a
    // zero timer, so thrower and other remain.
    EXPECT_EQ(d_queue->zeroSize(), 2u); // the killed one was compacted away
    d_queue->runZeroTimers();
    EXPECT_EQ(thrower.d_fired.size(), 2u);
    EXPECT_EQ(killer.d_fired.size(), 1u);
    EXPECT_EQ(other.d_fired.size(), 2u);
    EXPECT_TRUE(d_queue->checkIntegrity());
}

TEST_F(TimerQueueTest, FullHeapWithEnoughCancelledEntriesIsTrimmed)
{
    Probe p;
    std::vector<int64_t> ids;
    for (int i = 0; i < 10000; ++i) ids.push_back(p.startTimer(60000 + i));
    // Cancels every tenth timer, indexes 0 to 9990, which leaves 9000 live among 10000 entries.
    for (int i = 0; i < 1000; ++i) p.killTimer(ids[static_cast<size_t>(i) * 10]);
    EXPECT_EQ(d_queue->heapSize(), 10000u);
    // The heap is at its limit, so this start trims the 1000 cancelled entries first and then
    // inserts: 9000 + 1 = 9001.
    const int64_t id = p.startTimer(5);
    EXPECT_GT(id, 0);
    EXPECT_EQ(d_queue->heapSize(), 9001u);
    EXPECT_EQ(d_queue->cancelledCount(), 0u);
    EXPECT_TRUE(kerntest::hasLine("^\\[CRIT\\] KERN::TimerPriorityQueue::insertTimer - MAX TIMERS REACHED$"));
    EXPECT_TRUE(kerntest::hasLine("^\\[CRIT\\]  - triggered by 'ktest::Probe'$"));
    EXPECT_TRUE(kerntest::hasLine("^\\[CRIT\\]  - 1000 of 10000 are empty, trimming heap$"));
    EXPECT_TRUE(kerntest::reports().empty());
    // The other timers are at least 60 s away, so only the new one fires.
    FakeClock::advance(5);
    d_queue->runAllTimers();
    EXPECT_EQ(p.d_fired, std::vector<int64_t>{id});
    // The new timer was re-armed after firing and is therefore counted along with the 9000 others.
    EXPECT_EQ(d_queue->removeAllTimers(&p), 9001u);
}

TEST_F(TimerQueueTest, FullHeapWithoutCancelledEntriesEndsTheProcess)
{
    // The statement runs in a child process, so its timers never enter this process's queue. The
    // 10001st start finds a full heap with nothing to trim.
    EXPECT_DEATH(
        {
            Probe p;
            for (int i = 0; i < 10001; ++i) p.startTimer(60000);
        },
        "");
}

TEST_F(TimerQueueTest, NextTimeout)
{
    // Starting at -1 makes it visible if a successful call left a value unwritten.
    int64_t s = -1, us = -1;
    EXPECT_FALSE(d_queue->nextTimeout(s, us));
    Probe p;
    const int64_t id = p.startTimer(3400);
    ASSERT_TRUE(d_queue->nextTimeout(s, us));
    EXPECT_EQ(s, 3); // whole seconds are not cut here
    EXPECT_EQ(us, 400000);
    FakeClock::advance(3400);
    ASSERT_TRUE(d_queue->nextTimeout(s, us));
    // The timer is due now, so no time is left to wait.
    EXPECT_EQ(s + us, 0);
    p.killTimer(id);
    p.startTimer(0);
    // A pending zero timer alone is enough for a result, and that result is no wait at all.
    ASSERT_TRUE(d_queue->nextTimeout(s, us));
    EXPECT_EQ(s + us, 0);
}

TEST_F(TimerQueueTest, CheckIntegrityCountsCancelledEntries)
{
    Probe p;
    const int64_t id = p.startTimer(100);
    p.startTimer(0);
    p.killTimer(id);
    EXPECT_TRUE(d_queue->checkIntegrity());
    // The count covers live timers only: the zero timer is counted, the killed one is not.
    EXPECT_EQ(d_queue->countTimers(&p), 1);
}

TEST_F(TimerQueueTest, PrintAndSummaryUseShortClassNames)
{
    NS_KERN::DeleteLater later;
    Probe p;
    p.startTimer(250);
    p.startTimer(250);
    p.startTimer(0);
    // The clock starts at 1000000 ms, so an expiry 250 ms later prints as 1000 s and 250000000 ns.
    // Heap and zero timers share one sequence of ids, which is why the zero timer is number 3.
    d_queue->print(NS_CORE::WARN);
    EXPECT_TRUE(
        kerntest::hasLine("^\\[WARN\\]   STD_TIMER\\(ktest::Probe\\) id=1, timeout=250ms, next=1000:250000000$"));
    EXPECT_TRUE(kerntest::hasLine("^\\[WARN\\]   ZERO_TIMER\\(ktest::Probe\\) id=3$"));
    // Timers of the same class and period are grouped in one line. The total of 3 includes the
    // zero timer, while the heap size of 2 does not.
    d_queue->printQSummary();
    EXPECT_TRUE(
        kerntest::hasLine("^\\[INFO\\] KERN::TimerPriorityQueue::printQSummary - 3 timers \\(heap size = 2\\)$"));
    EXPECT_TRUE(kerntest::hasLine("^\\[INFO\\]  - 2 x ktest::Probe:250ms$"));
    EXPECT_TRUE(kerntest::hasLine("^\\[INFO\\]  - 1 x ktest::Probe:<ZERO>$"));
    EXPECT_EQ(TimerPriorityQueue::shortClassName(later.className()), "KERN::DeleteLater");
}

// Shortening works on several spellings: the word class, a leading NS_ and a path with either kind
// of slash are dropped, and length digits in a mangled name become a separator while its closing E
// stays. Null and empty input both give a question mark.
TEST(ShortClassName, Table)
{
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"", "?"},
        {nullptr, "?"},
        {"class NS_KERN::DeleteLater", "KERN::DeleteLater"},
        {"NS_KERN::DeleteLater", "KERN::DeleteLater"},
        {"N7NS_KERN11DeleteLaterE", "KERN::DeleteLaterE"},
        {"NS_COM2::StreamConnection", "COM2::StreamConnection"},
        {"src/kutl_tcplisten:75", "kutl_tcplisten:75"},
        {"c:\\src\\main:53", "main:53"},
        {"kutl_tcplisten:75", "kutl_tcplisten:75"},
        {"Plain", "Plain"},
    };
    for (const auto& c : cases) EXPECT_EQ(TimerPriorityQueue::shortClassName(c.in), c.out) << (c.in ? c.in : "null");
}
