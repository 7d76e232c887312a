#pragma once
// Test helpers of the kernel tests: a hand-driven tick clock, capture of
// failed checks and log lines, a scripted wait for the loop, the real loop run
// until a condition holds, and a child process for process-wide state.

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "core_assert.h"
#include "core_logcapture.h"
#include "core_childprocess.h"
#include "core_clock.h"
#include "core_v2masterlogger.h"
#include "kern_kernel.h"
#include "kern_repeattimer.h"
#include "kern_timerpriorityqueue.h"
#include "plat_childprocess.h"
#include "plat_wait.h"

namespace kerntest {

// The tick clock in milliseconds, moved by hand.
struct FakeClock {
    static uint64_t& now()
    {
        static uint64_t s_now = 1000000;
        return s_now;
    }
    static uint64_t read() { return now(); }
    static void install(uint64_t start = 1000000)
    {
        now() = start;
        NS_CORE::SetTickSource(&FakeClock::read);
    }
    static void uninstall() { NS_CORE::SetTickSource(nullptr); }
    static void advance(uint64_t ms) { now() += ms; }
};

using pwtest::captureHandler;
using pwtest::countLines;
using pwtest::hasLine;
using pwtest::hasReport;
using pwtest::lines;
using pwtest::linesMutex;
using pwtest::Report;
using pwtest::reports;

// Captures checks and the lines of CRIT, WARN, INFO and NORM for each test.
class Capture : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (pwtest::installLineSink()) NS_CORE::MasterLogger::setSeverity(NS_CORE::NORM, 4);
        NS_CORE::Assert::setFailureHandler(&captureHandler);
        NS_CORE::Assert::setAssertLevel(1);
        pwtest::clearCaptures();
    }
    void TearDown() override
    {
        FakeClock::uninstall();
        reports().clear();
    }
};

// A timer queue of its own on the hand-driven clock, without a kernel; pass()
// moves the clock and runs the timers as a loop pass would.
class QueueFixture : public Capture {
protected:
    void SetUp() override
    {
        Capture::SetUp();
        FakeClock::install();
        d_queue = std::make_unique<NS_KERN::TimerPriorityQueue>();
    }
    void TearDown() override
    {
        d_queue.reset();
        Capture::TearDown();
    }
    void pass(uint64_t ms)
    {
        FakeClock::advance(ms);
        d_queue->runAllTimers();
    }
    std::unique_ptr<NS_KERN::TimerPriorityQueue> d_queue;
};

// A wait that never blocks: it records each timeout, moves the fake clock by
// it (as if it had waited), reports no ready descriptor and, after the set
// number of calls, asks the thread's kernel to stop.
struct ScriptedWait {
    static std::vector<timeval>& timeouts()
    {
        static std::vector<timeval> s;
        return s;
    }
    static int& stopAfter()
    {
        static int s = 0;
        return s;
    }
    static std::function<void(int)>& onCall()
    {
        static std::function<void(int)> s;
        return s;
    }
    static void reset(int stop)
    {
        timeouts().clear();
        stopAfter() = stop;
        onCall() = nullptr;
    }
    static int wait(NS_PLAT::FdSet* r, NS_PLAT::FdSet* w, NS_PLAT::FdSet* e, const timeval* t)
    {
        timeouts().push_back(*t);
        FakeClock::advance(static_cast<uint64_t>(t->tv_sec) * 1000 + static_cast<uint64_t>(t->tv_usec) / 1000);
        if (r) r->clear();
        if (w) w->clear();
        if (e) e->clear();
        const int n = static_cast<int>(timeouts().size());
        if (onCall()) onCall()(n);
        if (n >= stopAfter()) NS_KERN::Kernel::singleton()->setStillRunning(false);
        return 0;
    }
};

// Runs kernel's real loop until done() holds, asked every pollMs through a
// repeating timer, or until ms of real time have passed; true when done()
// held. The loop also ends when the code under test stops it.
inline bool runUntil(NS_KERN::Kernel& kernel, const std::function<bool()>& done, int ms = 10000, int pollMs = 1)
{
    if (done()) return true;
    bool ok = false;
    NS_KERN::RepeatTimer poll("kerntest:poll");
    poll.d_callback = [&] {
        if (!done()) return true;
        ok = true;
        kernel.setStillRunning(false);
        return false;
    };
    NS_KERN::RepeatTimer deadline("kerntest:deadline");
    deadline.d_callback = [&] {
        kernel.setStillRunning(false);
        return false;
    };
    poll.start(pollMs);
    deadline.start(ms);
    kernel.run();
    return ok || done();
}

// Runs kernel's real loop until the code under test stops it, at most ms of
// real time; false when the time ran out. No timer of its own wakes the loop
// before then, so the loop passes are the code's own.
inline bool runFor(NS_KERN::Kernel& kernel, int ms)
{
    bool timedOut = false;
    NS_KERN::RepeatTimer deadline("kerntest:deadline");
    deadline.d_callback = [&] {
        timedOut = true;
        kernel.setStillRunning(false);
        return false;
    };
    deadline.start(ms);
    kernel.run();
    return !timedOut;
}

// Runs body in a child process; its result is the exit code. Standard output
// and error are collected together.
struct ChildResult {
    NS_PLAT::ChildRun run;
    int status = -1; // the system's status (see core_childprocess.h)
    std::string out;
    bool exitedWith(int code) const { return NS_PLAT::childExitedWith(run, code); }
};

inline ChildResult runChild(const std::function<int()>& body)
{
    std::string filter;
    const std::string key = pwtest::childKey(filter);
    ChildResult r;
    r.run = NS_PLAT::runInChild(body, key, {filter, "--gtest_also_run_disabled_tests"}, true);
    r.status = r.run.status;
    r.out = r.run.out;
    return r;
}

} // namespace kerntest
