// The loop of StdKernel through a scripted wait on a hand-driven clock: wait
// timeouts, when timers run, failing waits, stop requests, signal masks and
// allocation-free idle passes.

#include <atomic>
#include <cstdlib>
#include <new>

#include <vector>

#include "kern_clocktickmanager.h"
#include "kern_deletelater.h"
#include "kern_descriptorinterface.h"
#include "kern_repeattimer.h"
#include "kern_stdkernel.h"
#include "kern_testsupport.h"
#include "kern_timerpriorityqueue.h"
#include "kern_videoclockmanager.h"
#include "plat_process.h"
#include "plat_signal.h"
#include "plat_socket.h"

namespace {
// Runs a StdKernel with its wait replaced, so each test decides what a pass sees and how far the
// clock moves. The fixture installs the fake clock and ScriptedWait before it builds the kernel;
// tests that need other behaviour swap in BusyWait, FailingWait or CountingWait. These keep their
// state in function-local statics, shared by the whole process, so a test sets that state before
// run(). Mostly the wait itself ends the loop through setStillRunning(false), and the test then
// compares recorded timeouts, call counts and log lines. The replaced operator new feeds the
// counter below for the allocation test.
std::atomic<uint64_t> g_allocations{0};
}

// The counting allocator below pairs malloc with free on purpose; g++ 12 sees
// the replaced operator delete inlined as free() of memory from operator new
// and warns about a mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n)
{
    // Relaxed order is enough because the counter guards no other data. The replacement covers the
    // whole program, test framework included, so only a difference between two readings means
    // anything.
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which would look like exhausted memory here; asking for one byte
    // keeps a zero-sized new valid.
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n)
{
    // The array form counts for itself instead of calling the single form, so one allocation adds
    // exactly one.
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept
{
    std::free(p);
}
void operator delete[](void* p) noexcept
{
    std::free(p);
}
// The sized forms are replaced too, so memory obtained from malloc above goes back through free
// whichever form the compiler picks.
void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept
{
    std::free(p);
}

using kerntest::FakeClock;
using kerntest::hasLine;
using kerntest::hasReport;
using kerntest::ScriptedWait;
using NS_KERN::SOCKET;
using NS_KERN::StdKernel;

namespace {

int64_t toMs(const timeval& t)
{
    // Widening before the multiplication avoids overflow where tv_sec is 32 bits wide.
    // Microseconds below a full millisecond are cut off: 1 s and 400000 us give 1400.
    return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_usec / 1000;
}
int64_t toUs(const timeval& t)
{
    return static_cast<int64_t>(t.tv_sec) * 1000000 + t.tv_usec;
}

} // namespace

// Holds one kernel per test on the fake clock. Tests may destroy it early through
// d_kernel.reset(); TearDown then finds an empty pointer and does nothing to it.
class StdKernelTest : public kerntest::Capture {
protected:
    void SetUp() override
    {
        Capture::SetUp();
        // The clock comes before the kernel, so that timers started by the kernel are dated in
        // fake time. Otherwise their expiries would not match the hand-moved clock.
        FakeClock::install();
        StdKernel::setWaitFunction(&ScriptedWait::wait);
        d_kernel = std::make_unique<StdKernel>(0, nullptr);
        // Keeps run() from installing signal handlers, which are process-wide; the one test about
        // them turns this on again.
        d_kernel->setCatchSignals(false);
    }
    void TearDown() override
    {
        // The kernel goes first, while the fake clock is still installed; Capture::TearDown puts
        // the real tick source back.
        d_kernel.reset();
        // The wait function is static and outlives the kernel, so it is cleared here to keep a
        // scripted wait out of later tests.
        StdKernel::setWaitFunction(nullptr);
        Capture::TearDown();
    }
    std::unique_ptr<StdKernel> d_kernel;
};

TEST_F(StdKernelTest, IdleKernelWaitsOneSecondPerPass)
{
    ScriptedWait::reset(3);
    EXPECT_TRUE(d_kernel->run());
    ASSERT_EQ(ScriptedWait::timeouts().size(), 3u);
    // The watchdog's 10 s timer is the only heap timer of an idle kernel.
    for (const timeval& t : ScriptedWait::timeouts()) EXPECT_EQ(toUs(t), 1000000);
    EXPECT_EQ(d_kernel->passCount(), 3u);
}

TEST_F(StdKernelTest, WaitsTowardsATimerAreCutBelowTwoSeconds)
{
    NS_KERN::RepeatTimer t("kern_stdkernel_test:1");
    int fired = 0;
    // Returning false ends the repetition, so fired stays at 1 although the loop makes another
    // pass.
    t.d_callback = [&] {
        ++fired;
        return false;
    };
    // Whole seconds above one are cut to one and the fraction is kept: 3400 ms waits 1400, leaving
    // 2000, then 1000 and 1000. At 3400 the timer fires, and the 6600 ms left to the watchdog give
    // 1600.
    t.start(3400);
    ScriptedWait::reset(4);
    d_kernel->run();
    std::vector<int64_t> waits;
    for (const timeval& tv : ScriptedWait::timeouts()) waits.push_back(toMs(tv));
    // The fourth wait goes towards the watchdog's 10 s timer.
    EXPECT_EQ(waits, (std::vector<int64_t>{1400, 1000, 1000, 1600}));
    EXPECT_EQ(fired, 1);
}

TEST_F(StdKernelTest, ComputedTimeouts)
{
    // Each case starts a timer of ms, moves the clock by advance and states the wait that is left.
    // 3400 ms becomes 1 s plus 400 ms, 2000 ms becomes 1 s, and a timer overdue by 400 ms (100
    // after 500) gives 0, not a negative wait.
    const struct {
        uint32_t ms;
        int64_t advance;
        int64_t expectUs;
    } cases[] = {
        {3400, 0, 1400000}, {1400, 0, 1400000}, {999, 0, 999000}, {1000, 0, 1000000},
        {2000, 0, 1000000}, {1, 0, 1000},       {100, 100, 0},    {100, 500, 0},
    };
    for (const auto& c : cases) {
        NS_KERN::RepeatTimer t("case");
        t.d_callback = [] { return true; };
        t.start(c.ms);
        FakeClock::advance(static_cast<uint64_t>(c.advance));
        timeval tv;
        d_kernel->computeTimeout(tv);
        EXPECT_EQ(toUs(tv), c.expectUs) << c.ms << " ms after " << c.advance;
        EXPECT_LT(tv.tv_sec, 2);
        t.stop();
        // The cancelled entry would stay at the front until it is due.
        FakeClock::advance(10000);
        // The jump of 10 s exceeds the longest case, 3400 ms, so this pass drops the cancelled
        // entry and the next case computes from its own timer.
        static_cast<NS_KERN::TimerPriorityQueue*>(NS_KERN::TimerManager::timerManager())->runAllTimers();
    }
}

TEST_F(StdKernelTest, PendingZeroTimerMakesEveryWaitZero)
{
    NS_KERN::RepeatTimer heap("heap");
    heap.d_callback = [] { return true; };
    // This timer alone would give a wait of 500 ms; the zero timer has to win over it.
    heap.start(500);
    NS_KERN::RepeatTimer zero("zero");
    int calls = 0;
    // The limit of 1000 lies far beyond the five passes, so the zero timer is pending throughout
    // and the loop ends by the scripted stop.
    zero.d_callback = [&] { return ++calls < 1000; };
    zero.start(0);
    ScriptedWait::reset(5);
    d_kernel->run();
    for (const timeval& tv : ScriptedWait::timeouts()) EXPECT_EQ(toUs(tv), 0);
    // The stop is requested inside the fifth wait and the zero timer still runs in that pass, so a
    // pass is finished after a stop.
    EXPECT_EQ(calls, 5);
}

TEST_F(StdKernelTest, DeleteLaterOfTheKernelDeletesOnTheNextPass)
{
    // The destructor reports through a reference to a local of the test, so the object has to be
    // deleted before the test body ends.
    struct Gone {
        bool& flag;
        ~Gone() { flag = true; }
    };
    bool gone = false;
    NS_KERN::RepeatTimer t("t");
    t.d_callback = [&] {
        // Plain new with braces, since Gone is an aggregate and make_unique initialises with
        // parentheses, which aggregates accept only from C++20 on.
        d_kernel->deleteLater().add(std::unique_ptr<Gone>(new Gone{gone}));
        return false;
    };
    t.start(10);
    ScriptedWait::reset(3);
    // Set after reset(), which clears the callback. The first wait lasts 10 ms and the timer then
    // queues the object; at the second wait it must still exist.
    ScriptedWait::onCall() = [&](int n) {
        if (n == 2) {
            EXPECT_FALSE(gone);
        }
    };
    d_kernel->run();
    EXPECT_TRUE(gone);
}

namespace {

// Marks one registered descriptor ready on every pass.
struct BusyWait {
    static SOCKET& fd()
    {
        static SOCKET s = INVALID_SOCKET;
        return s;
    }
    static int& calls()
    {
        static int s = 0;
        return s;
    }
    static int& stopAfter()
    {
        static int s = 0;
        return s;
    }
    // Overwrites the sets as a real select would, leaving just fd() readable, and returns 1 for
    // one ready descriptor. It uses the sets without a null check, so it needs passes that supply
    // them.
    static int wait(NS_PLAT::FdSet* r, NS_PLAT::FdSet* w, NS_PLAT::FdSet* e, const timeval*)
    {
        r->clear();
        r->add(fd());
        w->clear();
        e->clear();
        // One second per pass makes a 100 ms timer due on every pass, so the passes on which it
        // fires show the loop's choice and not the timer's period.
        FakeClock::advance(1000);
        if (++calls() >= stopAfter()) NS_KERN::Kernel::singleton()->setStillRunning(false);
        return 1;
    }
};

struct Reader : NS_KERN::DescriptorInterface {
    int calls = 0;
    void handleDescriptor(SOCKET, uint32_t) override { ++calls; }
};

} // namespace

// Descriptors and zero timers are served on all 12 passes, while the heap timer, though due each
// time, runs on passes 1, 6 and 11.
TEST_F(StdKernelTest, WithSocketsReadyEveryPassHeapTimersRunOnEveryFifthBusyPass)
{
    SOCKET sv[2];
    ASSERT_EQ(NS_PLAT::socketPair(sv), 0);
    Reader reader;
    reader.addReadDescriptor(sv[0]);
    std::vector<int> firedOn;
    NS_KERN::RepeatTimer heap("heap");
    heap.d_callback = [&] {
        firedOn.push_back(BusyWait::calls());
        return true;
    };
    heap.start(100);
    int zeroCalls = 0;
    NS_KERN::RepeatTimer zero("zero");
    zero.d_callback = [&] { return ++zeroCalls > 0; };
    zero.start(0);
    // BusyWait has no reset function, so all three values are set here before the loop starts.
    BusyWait::fd() = sv[0];
    BusyWait::calls() = 0;
    BusyWait::stopAfter() = 12;
    StdKernel::setWaitFunction(&BusyWait::wait);
    d_kernel->run();
    EXPECT_EQ(firedOn, (std::vector<int>{1, 6, 11}));
    EXPECT_EQ(zeroCalls, 12);
    EXPECT_EQ(reader.calls, 12);
    // Deregistered before the socket is closed, so the descriptor manager never holds a closed
    // descriptor.
    reader.removeReadDescriptor(sv[0]);
    NS_PLAT::closesocket(sv[0]);
    NS_PLAT::closesocket(sv[1]);
}

namespace {

struct FailingWait {
    static std::vector<bool>& withSets()
    {
        static std::vector<bool> s;
        return s;
    }
    static int& error()
    {
        static int s = 0;
        return s;
    }
    // Fails with the chosen error whenever descriptor sets are passed. A call without sets is a
    // plain pause: it succeeds and is the one path that moves the clock.
    static int wait(NS_PLAT::FdSet* r, NS_PLAT::FdSet*, NS_PLAT::FdSet*, const timeval* t)
    {
        withSets().push_back(r != nullptr);
        if (!r) { // the pause of a failing loop: time passes
            FakeClock::advance(static_cast<uint64_t>(t->tv_sec) * 1000 + static_cast<uint64_t>(t->tv_usec) / 1000);
            return 0;
        }
        NS_PLAT::WSASetLastError(error());
        return SOCKET_ERROR;
    }
};

} // namespace

TEST_F(StdKernelTest, WaitFailingOnEveryPassStillRunsTimersSoAStopStopsTheLoop)
{
    // The casts give both constants the type int, which the braced list needs to deduce a single
    // element type.
    for (int error : {static_cast<int>(WSAEINVAL), static_cast<int>(WSAEINTR)}) {
        // Lines and calls are cleared per error because the counts below must cover one run only.
        kerntest::lines().clear();
        FailingWait::withSets().clear();
        FailingWait::error() = error;
        NS_KERN::RepeatTimer stopper("stopper");
        stopper.d_callback = [&] {
            d_kernel->setStillRunning(false);
            return false;
        };
        // Failed waits leave the clock alone, so these 2500 ms can pass only through pauses; a
        // loop that just retried would never reach the timer.
        stopper.start(2500);
        StdKernel::setWaitFunction(&FailingWait::wait);
        d_kernel->run();
        const auto& calls = FailingWait::withSets();
        // Three failed waits, then a pause without descriptors and the timers.
        ASSERT_GE(calls.size(), 4u);
        EXPECT_TRUE(calls[0] && calls[1] && calls[2]);
        EXPECT_FALSE(calls[3]);
        // Limits the spinning: the pauses must be long enough to cover 2500 ms in fewer than 40
        // calls, failed ones included.
        EXPECT_LT(calls.size(), 40u);
        // A lasting error is logged once, not on every pass.
        const int errors = kerntest::countLines("^\\[NORM\\] Select error: 10022 \\[1 times in 0 seconds\\]$");
        if (error == WSAEINVAL) {
            EXPECT_EQ(errors, 1);
            // Together with the exact match above, this proves that no second line with another
            // count was written. An interrupted wait is no error and logs nothing.
            EXPECT_EQ(kerntest::countLines("Select error"), 1);
        } else
            EXPECT_EQ(kerntest::countLines("Select error"), 0);
    }
}

TEST_F(StdKernelTest, StopBeforeRunHasNoEffect)
{
    // run() starts afresh: the earlier request is forgotten and both scripted passes happen.
    d_kernel->setStillRunning(false);
    ScriptedWait::reset(2);
    EXPECT_TRUE(d_kernel->run());
    EXPECT_EQ(ScriptedWait::timeouts().size(), 2u);
    EXPECT_FALSE(d_kernel->isRunning());
}

TEST_F(StdKernelTest, RunWhileRunningIsRefused)
{
    // Starts as true, so the test also fails if the callback never ran.
    bool nested = true;
    ScriptedWait::reset(1);
    ScriptedWait::onCall() = [&](int) { nested = d_kernel->run(); };
    d_kernel->run();
    EXPECT_FALSE(nested);
    EXPECT_TRUE(hasReport("^is already running$"));
}

TEST_F(StdKernelTest, SignalMasks)
{
    ScriptedWait::reset(3);
    ScriptedWait::onCall() = [&](int n) {
        // 10 (SIGUSR1 on Linux, no console signal on Windows) stops nothing.
        if (n == 1) d_kernel->handleArrivedSignals(1ull << 10);
    };
    d_kernel->run();
    EXPECT_EQ(ScriptedWait::timeouts().size(), 3u); // the loop went on
    EXPECT_TRUE(hasLine("^\\[INFO\\] KERN::Kernel::handleArrivedSignals - unhandled signals 10$"));

    // The limit of 100 only ends the loop if the signals do not; stopping at the second wait
    // proves they did.
    ScriptedWait::reset(100);
    ScriptedWait::onCall() = [&](int n) {
        if (n == 2) {
            // Calls the handler directly instead of raising signals. Both arrive within one wait
            // and must be reported in one line, as 2,15.
            NS_KERN::Kernel::signalHandler(SIGINT);
            NS_KERN::Kernel::signalHandler(SIGTERM);
        }
    };
    d_kernel->run();
    EXPECT_EQ(ScriptedWait::timeouts().size(), 2u);
    EXPECT_TRUE(
        hasLine("^\\[CRIT\\] KERN::Kernel::handleArrivedSignals - setStillRunning\\(false\\) - \\(2,15 for pid=" +
                std::to_string(NS_PLAT::processId()) + "\\)$"));
}

TEST_F(StdKernelTest, BreakSignalIsTheSystemsOwn)
{
    // SIGINT 2, SIGTERM 15 and the break signal: SIGQUIT (3) on Linux, never
    // the 21 of Windows (SIGTTIN on Linux); SIGBREAK (21) on Windows, where 3
    // names no signal.
    const bool windows = NS_PLAT::platformName().rfind("win", 0) == 0;
    const int breakSignal = windows ? 21 : 3;
    const int otherBreak = windows ? 3 : 21;
    EXPECT_EQ(NS_PLAT::BREAK_SIGNAL, breakSignal);
    // With break signal 3 the mask is 4 + 8 + 32768 = 32780; with 21 it is 4 + 2097152 + 32768 =
    // 2129924.
    EXPECT_EQ(NS_KERN::Kernel::STOP_SIGNALS, (1ull << 2) | (1ull << breakSignal) | (1ull << 15));
    ScriptedWait::reset(3);
    ScriptedWait::onCall() = [&](int n) {
        // The other system's break number must count as unhandled here, so the loop still makes
        // its three passes.
        if (n == 1) d_kernel->handleArrivedSignals(1ull << otherBreak);
    };
    d_kernel->run();
    EXPECT_EQ(ScriptedWait::timeouts().size(), 3u);
    EXPECT_TRUE(hasLine("^\\[INFO\\] KERN::Kernel::handleArrivedSignals - unhandled signals " +
                        std::to_string(otherBreak) + "$"));

    ScriptedWait::reset(100);
    ScriptedWait::onCall() = [&](int n) {
        if (n == 1) NS_KERN::Kernel::signalHandler(NS_PLAT::BREAK_SIGNAL);
    };
    d_kernel->run();
    EXPECT_EQ(ScriptedWait::timeouts().size(), 1u);
    EXPECT_TRUE(hasLine("^\\[CRIT\\] KERN::Kernel::handleArrivedSignals - setStillRunning\\(false\\) - \\(" +
                        std::to_string(breakSignal) + " for pid=" + std::to_string(NS_PLAT::processId()) + "\\)$"));
}

TEST_F(StdKernelTest, HandlersInstalledByTheLoopStayUntilTheKernelGoes)
{
    // Undoes the fixture's setting, so that run() installs the handlers.
    d_kernel->setCatchSignals(true);
    ScriptedWait::reset(1);
    d_kernel->run();
    EXPECT_TRUE(NS_KERN::Kernel::signalHandlersInstalled());
    EXPECT_EQ(kerntest::countLines("already installed"), 0);
    // A second run finds them in place and says so.
    ScriptedWait::reset(1);
    d_kernel->run();
    EXPECT_EQ(kerntest::countLines("^\\[CRIT\\] KERN::Kernel::installSignalHandlers - already installed$"), 1);
    EXPECT_FALSE(d_kernel->installSignalHandlers());
    // Counts add up over the test: none after the first run, one after the second, two after the
    // direct call that returned false.
    EXPECT_EQ(kerntest::countLines("already installed"), 2);
    d_kernel.reset();
    EXPECT_FALSE(NS_KERN::Kernel::signalHandlersInstalled());
    EXPECT_TRUE(hasLine("^\\[NORM\\] Restoring signal handlers$"));
}

namespace {

// Answers the kernel's question whether it may stop; denies until allow is set.
struct Denier : NS_KERN::ShutdownHandler {
    bool allow = false;
    bool mayShutDown() override { return allow; }
};

} // namespace

TEST_F(StdKernelTest, ShutdownHandlerMayDenyTheStop)
{
    Denier d;
    d_kernel->attachShutdownHandler(&d);
    ScriptedWait::reset(3);
    ScriptedWait::onCall() = [&](int n) {
        if (n == 2) {
            d_kernel->setStillRunning(false);
            EXPECT_TRUE(d_kernel->isRunning());
            // Needed for the loop to end: the scripted stop at the third wait asks the handler
            // again, and a further denial would keep the loop running.
            d.allow = true;
        }
    };
    d_kernel->run();
    EXPECT_TRUE(
        hasLine("^\\[INFO\\] KERN::Kernel::setStillRunning\\(false\\) - shutdown handler has denied shutdown$"));
    EXPECT_EQ(ScriptedWait::timeouts().size(), 3u);
    // The handler is a local that dies before the fixture's kernel, so it must be detached by the
    // time run() has returned.
    EXPECT_FALSE(d.isAttached());
}

namespace {

struct CountingWait {
    static int& calls()
    {
        static int s = 0;
        return s;
    }
    static uint64_t& mark()
    {
        static uint64_t s = 0;
        return s;
    }
    static uint64_t& used()
    {
        static uint64_t s = 0;
        return s;
    }
    static int wait(NS_PLAT::FdSet* r, NS_PLAT::FdSet*, NS_PLAT::FdSet*, const timeval*)
    {
        const int n = ++calls();
        // The first passes may still allocate, for instance while buffers grow, so counting starts
        // at call 10 and covers 1000 passes up to call 1010.
        if (n == 10) mark() = g_allocations.load();
        if (n == 1010) {
            // Read before the stop is requested, so allocations made by stopping are not counted.
            used() = g_allocations.load() - mark();
            NS_KERN::Kernel::singleton()->setStillRunning(false);
        }
        if (r) r->clear();
        return 0;
    }
};

} // namespace

TEST_F(StdKernelTest, IdlePassesAllocateNothing)
{
    NS_KERN::RepeatTimer t("alloc");
    t.d_callback = [] { return true; };
    // The wait above leaves the clock still, so this timer stays pending and gives each pass a
    // timeout to compute.
    t.start(250);
    CountingWait::calls() = 0;
    StdKernel::setWaitFunction(&CountingWait::wait);
    d_kernel->run();
    EXPECT_EQ(CountingWait::calls(), 1010);
    EXPECT_EQ(CountingWait::used(), 0u);
}

// A plain TEST, because the fixture's own kernel would already exist and the first check for no
// kernel would fail.
TEST(StdKernelManagers, KernelCreatesAndDestroysTheThreadsManagers)
{
    EXPECT_EQ(NS_KERN::Kernel::singleton(), nullptr);
    {
        StdKernel k(0, nullptr);
        EXPECT_EQ(NS_KERN::Kernel::singleton(), &k);
        EXPECT_NE(NS_KERN::TimerManager::timerManager(), nullptr);
        EXPECT_NE(NS_KERN::DescriptorManager::descriptorManager(), nullptr);
        EXPECT_EQ(NS_KERN::Kernel::firstKernel(), &k);
        EXPECT_EQ(NS_KERN::Kernel::kernelCount(), 1);
    }
    EXPECT_EQ(NS_KERN::Kernel::singleton(), nullptr);
    EXPECT_EQ(NS_KERN::TimerManager::timerManager(), nullptr);
    EXPECT_EQ(NS_KERN::DescriptorManager::descriptorManager(), nullptr);
    EXPECT_EQ(NS_KERN::Kernel::firstKernel(), nullptr);
    EXPECT_EQ(NS_KERN::Kernel::kernelCount(), 0);
}

namespace {

// Records, when destroyed, which of the thread's managers still exist.
struct QueuedAtTheEnd : NS_KERN::DescriptorInterface {
    NS_KERN::RepeatTimer timer{"queued"};
    SOCKET fd;
    std::vector<bool>* seen;
    QueuedAtTheEnd(SOCKET socket, std::vector<bool>* out) : fd(socket), seen(out)
    {
        timer.d_callback = [] { return true; };
        timer.start(1000);
        addReadDescriptor(fd);
    }
    // Runs while the kernel is being destroyed. It needs the descriptor manager for
    // removeReadDescriptor, and the timer member, destroyed after this body, is still running.
    ~QueuedAtTheEnd() override
    {
        *seen = {NS_KERN::TimerManager::timerManager() != nullptr, NS_KERN::ClockTickManager::manager() != nullptr,
                 NS_KERN::DescriptorManager::descriptorManager() != nullptr,
                 NS_KERN::VideoClockManager::singleton() != nullptr};
        removeReadDescriptor(fd);
    }
    void handleDescriptor(SOCKET, uint32_t) override {}
};

} // namespace

// Objects still waiting for deferred deletion go before the managers they
// use; then every manager of the thread goes with the kernel.
TEST_F(StdKernelTest, DestroyedKernelDeletesQueuedObjectsBeforeItsManagers)
{
    std::vector<bool> seen;
    // No data is exchanged; the test just needs a valid descriptor to register.
    const SOCKET fd = NS_PLAT::openSocket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_NE(fd, INVALID_SOCKET);
    // The loop never runs, so the object is still queued when the kernel goes. Its destructor
    // writes to seen, which therefore has to outlive the kernel.
    d_kernel->deleteLater().add(std::make_unique<QueuedAtTheEnd>(fd, &seen));
    d_kernel.reset();
    EXPECT_EQ(seen, (std::vector<bool>{true, true, true, true}));
    EXPECT_EQ(NS_KERN::TimerManager::timerManager(), nullptr);
    EXPECT_EQ(NS_KERN::ClockTickManager::manager(), nullptr);
    EXPECT_EQ(NS_KERN::DescriptorManager::descriptorManager(), nullptr);
    EXPECT_EQ(NS_KERN::VideoClockManager::singleton(), nullptr);
    EXPECT_TRUE(kerntest::reports().empty());
    EXPECT_FALSE(hasLine("no manager"));
    // Closed last, since the queued object deregisters the descriptor during the kernel's
    // destruction.
    NS_PLAT::closesocket(fd);
}
