/*
 * Runs a thread's event loop: each pass waits on copies of the descriptor sets for as long as the
 * timer queue allows, then dispatches ready sockets and due timers. The constructor creates the
 * managers that the base class owns and keeps plain pointers to two of them for the loop. Signals
 * and stop requests are looked at between passes, so a callback that calls stop() still lets the
 * current pass finish.
 */
#include "kern_stdkernel.h"

#include <atomic>
#include <cstring>

#include "core_assert.h"
#include "core_clock.h"
#include "core_v2masterlogger.h"
#include "kern_clocktickmanager.h"
#include "kern_regulartimer.h"
#include "kern_stddescriptormanager.h"
#include "kern_timerpriorityqueue.h"
#include "kern_videoclockmanager.h"
#include "plat_socket.h"

namespace NS_KERN {

namespace {

// Shared by the kernels of all threads, hence atomic.
std::atomic<StdKernel::WaitFunction> s_wait{&NS_PLAT::select};

// Rate-limit policy of wait errors: at most one line a minute.
constexpr NS_CORE::LogRPolicy SELECT_ERROR_POLICY = 6;

// Copies the used part of a set; the rest of the copy is never read.
void copySet(NS_PLAT::FdSet& to, const NS_PLAT::FdSet& from)
{
    to.d_count = from.d_count;
    std::memcpy(to.d_fds, from.d_fds, from.d_count * sizeof(from.d_fds[0]));
}

} // namespace

// Null puts the platform's select back.
void StdKernel::setWaitFunction(WaitFunction wait)
{
    s_wait.store(wait ? wait : &NS_PLAT::select);
}

StdKernel::DummyFd::DummyFd()
{
    d_socket = NS_PLAT::openSocket(AF_INET, SOCK_DGRAM, 0);
    // Gives the read set an entry even when no other socket is registered. If the socket could not
    // be opened, the kernel goes on without it.
    if (d_socket != INVALID_SOCKET) addReadDescriptor(d_socket);
}

StdKernel::DummyFd::~DummyFd()
{
    if (d_socket != INVALID_SOCKET) NS_PLAT::closesocket(d_socket);
}

void StdKernel::DummyFd::handleDescriptor(SOCKET, uint32_t)
{
    CHECKF(false);
}

StdKernel::StdKernel(int argc, char** argv) : Kernel(argc, argv)
{
    auto timers = std::make_unique<TimerPriorityQueue>();
    d_timerQueue = timers.get();
    d_timers = std::move(timers);
    d_clockTicks = std::make_unique<ClockTickManager>();
    auto descriptors = std::make_unique<StdDescriptorManager>();
    d_descriptorManager = descriptors.get();
    d_descriptors = std::move(descriptors);
    d_videoClocks = std::make_unique<StdVideoClockManager>();
    // Made after the descriptor manager, because its constructor registers a read interest.
    d_dummy = std::make_unique<DummyFd>();
}

StdKernel::~StdKernel()
{
    // The base class destroys the managers later, so the dummy can still withdraw its interest
    // here.
    d_dummy.reset();
    d_descriptorManager = nullptr;
    d_timerQueue = nullptr;
}

void StdKernel::computeTimeout(timeval& out) const
{
    out.tv_sec = 0;
    out.tv_usec = 0;
    // Asked before the heap: a pending zero-delay timer must turn the wait into a mere poll, even
    // when the heap is empty.
    if (d_timerQueue->hasZeroTimers()) return;
    if (d_timerQueue->heapEmpty()) {
        out.tv_sec = 1;
        return;
    }
    const TimeValue e = d_timerQueue->firstHeapExpiry();
    const TimeValue n = TimerPriorityQueue::now();
    if (e <= n) return;
    int64_t s = e.d_sec - n.d_sec;
    int64_t ns = static_cast<int64_t>(e.d_nsec) - n.d_nsec;
    // Borrows a second: expiry 10.2 s and now 8.9 s give s = 2 and ns = -700000000, which become 1
    // and 300000000, a wait of 1.3 s.
    if (ns < 0) {
        ns += 1000000000;
        --s;
    }
    const int64_t us = ns / 1000;
    if (s == 0) {
        // A rest of 400 us is raised to 1000 us, so the loop does not pass repeatedly within the
        // last millisecond.
        out.tv_usec = us < 1000 ? 1000 : us;
        return;
    }
    // Whole seconds are cut to one, the fraction kept: no wait reaches 2 s.
    out.tv_sec = 1;
    // An expiry 5.25 s away gives a wait of 1.25 s; the next pass computes the rest anew.
    out.tv_usec = us;
}

void StdKernel::mainLoop()
{
    // A mode set on this thread before the loop starts does not carry into it.
    RegularTimer::setPlainMode();
    // Discards a stop() made before the loop was entered.
    d_stop = false;
    d_failedWaits = 0;
    if (d_catchSignals) installSignalHandlers();
    // The loop invalidates the cached clock itself after each wait, so the refresh interval is set
    // high here and put back to 1 on exit.
    NS_CORE::CachedClock::setRefreshEvery(1000000);
    NS_CORE::CachedClock::invalidate();

    NS_PLAT::FdSet readReady;
    NS_PLAT::FdSet writeReady;
    NS_PLAT::FdSet exceptReady;
    for (;;) {
        if (signalArrived()) {
            const uint64_t mask = takeSignals();
            if (mask) handleArrivedSignals(mask);
        }
        // Tested after the signals, so that a stop they cause ends the loop without another wait.
        if (d_stop) break;

        timeval timeout;
        computeTimeout(timeout);
        // The wait overwrites its sets with the ready sockets, so it gets copies and the
        // registered sets stay whole.
        copySet(readReady, d_descriptorManager->readSet().fdSet());
        copySet(writeReady, d_descriptorManager->writeSet().fdSet());
        copySet(exceptReady, d_descriptorManager->exceptionSet().fdSet());
        const WaitFunction wait = s_wait.load(std::memory_order_relaxed);
        const int result = wait(&readReady, &writeReady, &exceptReady, &timeout);
        ++d_passCount;
        NS_CORE::CachedClock::invalidate();

        if (result > 0) {
            d_failedWaits = 0;
            d_descriptorManager->readSet().dispatch(readReady);
            d_descriptorManager->writeSet().dispatch(writeReady);
            d_descriptorManager->exceptionSet().dispatch(exceptReady);
            // Counting from 0, all timers run on busy passes 1, 6, 11 and so on. Between those
            // only zero-delay timers run, so under steady socket traffic a heap timer can be some
            // passes late.
            if (d_busyPasses++ % 5 == 0)
                d_timerQueue->runAllTimers();
            else if (d_timerQueue->hasZeroTimers())
                d_timerQueue->runZeroTimers();
        } else if (result == 0) {
            d_failedWaits = 0;
            d_timerQueue->runAllTimers();
        } else {
            const int error = NS_PLAT::WSAGetLastError();
            // A lasting wait error would come back on every pass.
            if (error != WSAEINTR) LOGRF(SELECT_ERROR_POLICY, NS_CORE::NORM, "Select error: %d", error);
            // Two failures are retried at once; from the third on, each failing pass sleeps and
            // runs timers until a wait succeeds. Interrupted waits count too.
            if (++d_failedWaits >= FAILED_WAITS_BEFORE_TIMERS) {
                // Wait out the timeout without descriptors, then run what is due.
                computeTimeout(timeout);
                wait(nullptr, nullptr, nullptr, &timeout);
                d_timerQueue->runAllTimers();
            }
        }
    }
    d_stop = false;
    NS_CORE::CachedClock::setRefreshEvery(1);
    NS_CORE::CachedClock::invalidate();
}

} // namespace NS_KERN
