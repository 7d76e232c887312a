#pragma once
// Kernel: the event loop of one thread. Every thread that handles sockets and
// timers owns one kernel (a StdKernel); its constructor creates the thread's
// managers, run() loops until a stop is requested, its destructor destroys
// the managers. Objects that use timers or sockets live on the kernel's
// thread and are destroyed before it.
//
// Console signals (SIGINT, SIGTERM, SIGBREAK) only set a bit in the pending
// mask of a kernel; the loop takes the mask at the top of each pass and stops.

#include <atomic>
#include <cstdint>
#include <memory>

#include "plat_signal.h"

namespace NS_KERN {

class ClockTickManager;
class DeleteLater;
class DescriptorManager;
class KernelWatchdog;
class Kernel;
class TimerManager;
class VideoClockManager;

class ShutdownHandler {
public:
    virtual ~ShutdownHandler();
    // False keeps the kernel running.
    virtual bool mayShutDown() = 0;

    void detach();
    bool askShutdown();
    bool isAttached() const { return d_is_attached; }

protected:
    ShutdownHandler() = default;

private:
    friend class Kernel;
    bool d_is_attached = false;
};

// Receives every taken signal mask before the kernel handles it.
class SignalListener {
public:
    virtual ~SignalListener() = default;
    virtual void handleSignals(uint64_t mask) = 0;
};

class Kernel {
public:
    // Mask bits of the signals that stop the loop.
    static constexpr uint64_t STOP_SIGNALS = (1ull << SIGINT) | (1ull << SIGTERM) | (1ull << NS_PLAT::BREAK_SIGNAL);

    Kernel(int argc, char** argv);
    virtual ~Kernel();

    // The calling thread's kernel, null when none.
    static Kernel* singleton();
    static Kernel* firstKernel() { return s_firstKernel.load(); }
    static int kernelCount() { return s_kernel_count.load(); }
    static bool signalHandlersInstalled() { return s_handlersInstalled.load(); }

    bool run();
    // false requests the stop: the loop ends after the current pass.
    void setStillRunning(bool running);
    bool isRunning() const { return d_running; }

    virtual void mainLoop() = 0;
    virtual void handleArrivedSignals(uint64_t mask);
    virtual bool installSignalHandlers();
    virtual bool restoreSignalHandlers();
    virtual void stop() = 0;

    DeleteLater& deleteLater() { return *d_deleteLater; }
    void attachShutdownHandler(ShutdownHandler* handler);
    void setSignalListener(SignalListener* listener) { d_signalListener = listener; }

    // The C handler installed for the console signals.
    static void signalHandler(int sig);
    // Takes the pending mask (mask and flag reset); 0 when nothing arrived.
    uint64_t takeSignals();
    bool signalArrived() const { return d_signalArrived.load(std::memory_order_acquire); }

    int argc() const { return d_argc; }
    char** argv() const { return d_argv; }

    Kernel(const Kernel&) = delete;
    Kernel& operator=(const Kernel&) = delete;

protected:
    friend class ShutdownHandler;
    void parseArguments(int argc, char** argv);
    void postSignal(int sig);

    bool d_running = false;
    ShutdownHandler* d_shutdownHandler = nullptr;
    SignalListener* d_signalListener = nullptr;
    std::atomic<bool> d_signalArrived{false};
    std::atomic<uint64_t> d_pendingSignals{0};
    int d_argc;
    char** d_argv;
    std::unique_ptr<DeleteLater> d_deleteLater;
    std::unique_ptr<KernelWatchdog> d_watchdog;
    // The thread's managers, made by the concrete kernel's constructor (each
    // registers itself in its thread-local slot) and destroyed by this
    // kernel's destructor after the deferred deletions: video clocks,
    // descriptors, clock ticks, then timers.
    std::unique_ptr<TimerManager> d_timers;
    std::unique_ptr<ClockTickManager> d_clockTicks;
    std::unique_ptr<DescriptorManager> d_descriptors;
    std::unique_ptr<VideoClockManager> d_videoClocks;

private:
    static std::atomic<Kernel*> s_firstKernel;
    static std::atomic<int> s_kernel_count;
    // Handlers are process-wide: the first kernel's loop installs ours and the
    // last kernel's destruction puts back those that were there before. Kernels
    // of other threads may install or restore at the same time: both happen
    // under the lock that the signal handler also takes.
    static std::atomic<bool> s_handlersInstalled;
    static NS_PLAT::SignalHandler s_savedInt;
    static NS_PLAT::SignalHandler s_savedTerm;
    static NS_PLAT::SignalHandler s_savedBreak;
};

} // namespace NS_KERN
