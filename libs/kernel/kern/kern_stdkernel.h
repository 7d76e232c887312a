#pragma once
// StdKernel: the kernel of a thread, looping over the platform wait on the
// three descriptor sets of the thread's descriptor manager and running the
// thread's timers.
//
// One pass: take arrived signals; stop when asked; compute the wait timeout
// from the timer queue (0 with zero-delay timers pending, 1 s with no timers,
// else the time to the earliest expiry with whole seconds cut to one, so no
// wait lasts 2 s); wait; dispatch ready sockets (read, write, exception) and
// run timers.

#include <cstdint>
#include <memory>

#include "kern_descriptorinterface.h"
#include "kern_kernel.h"
#include "plat_wait.h"

namespace NS_KERN {

class StdDescriptorManager;
class TimerPriorityQueue;

class StdKernel : public Kernel {
public:
    // The wait the loop calls; NS_PLAT::select unless a test replaces it.
    using WaitFunction = int (*)(NS_PLAT::FdSet* read, NS_PLAT::FdSet* write, NS_PLAT::FdSet* except,
                                 const timeval* timeout);

    // Failed waits in a row after which the loop paused for the timeout and runs
    // the due timers anyway, so that a wait failing on every pass neither spins
    // nor starves the timers (a stop requested by a timer still stops the loop).
    static constexpr uint32_t FAILED_WAITS_BEFORE_TIMERS = 3;

    StdKernel(int argc, char** argv);
    ~StdKernel() override;

    void mainLoop() override;
    void stop() override { d_stop = true; }

    // The timeout the next wait would use.
    void computeTimeout(timeval& out) const;

    void setCatchSignals(bool on) { d_catchSignals = on; }
    uint64_t passCount() const { return d_passCount; }
    uint64_t busyPassCount() const { return d_busyPasses; }

    static void setWaitFunction(WaitFunction wait);

    class DummyFd : public DescriptorInterface {
    public:
        DummyFd();
        ~DummyFd() override;
        void handleDescriptor(SOCKET fd, uint32_t type) override;
        SOCKET socket() const { return d_socket; }

    private:
        SOCKET d_socket = INVALID_SOCKET;
    };

private:
    StdDescriptorManager* d_descriptorManager = nullptr;
    TimerPriorityQueue* d_timerQueue = nullptr;
    bool d_stop = false;
    bool d_catchSignals = true;
    std::unique_ptr<DummyFd> d_dummy;
    uint64_t d_passCount = 0;
    // Passes that had ready sockets: heap timers run on every fifth of them.
    uint64_t d_busyPasses = 0;
    uint32_t d_failedWaits = 0;
};

} // namespace NS_KERN
