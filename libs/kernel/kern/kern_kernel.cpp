/*
 * Sets up a thread's kernel, runs its loop and brings process signals into that loop. The signal
 * handler only records a signal in a kernel's atomics; takeSignals collects the recorded mask and
 * handleArrivedSignals acts on it, ending in setStillRunning(false) for a stop signal. An attached
 * ShutdownHandler can refuse that stop. The first-kernel slot, the kernel count and the saved
 * handlers are shared by the whole process, with signalMutex() guarding the slot's changes and the
 * handlers, while singleton() is per thread.
 */
#include "kern_kernel.h"

#include <clocale>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>

#include "core_assert.h"
#include "core_v2masterlogger.h"
#include "kern_clocktickmanager.h"
#include "kern_deletelater.h"
#include "kern_kernelwatchdog.h"
#include "kern_servermanagers.h"
#include "kern_videoclockmanager.h"
#include "plat_process.h"

namespace NS_KERN {

using NS_CORE::CRIT;
using NS_CORE::INFO;
using NS_CORE::MasterLogger;
using NS_CORE::NORM;
using NS_CORE::WARN;

// Gives the signal handler a kernel to post to when it runs on a thread that has none.
std::atomic<Kernel*> Kernel::s_firstKernel{nullptr};
std::atomic<int> Kernel::s_kernel_count{0};
std::atomic<bool> Kernel::s_handlersInstalled{false};
NS_PLAT::SignalHandler Kernel::s_savedInt = SIG_DFL;
NS_PLAT::SignalHandler Kernel::s_savedTerm = SIG_DFL;
NS_PLAT::SignalHandler Kernel::s_savedBreak = SIG_DFL;

namespace {

thread_local Kernel* t_kernel = nullptr;

// Held by the signal handler while it posts to a kernel and by a kernel's
// destructor while it leaves the first-kernel slot, so that the handler, which
// runs on the signal thread, never touches a kernel being destroyed.
std::mutex& signalMutex()
{
    // Never deleted, so a signal that arrives while static objects are being destroyed still finds
    // a live mutex.
    static std::mutex* s_mutex = new std::mutex;
    return *s_mutex;
}

// Lists the set bits in ascending order: mask 0x8004 has bits 2 and 15 and gives "2,15".
std::string signalList(uint64_t mask)
{
    std::string s;
    for (int n = 0; n < 64; ++n) {
        if (!(mask & (1ull << n))) continue;
        if (!s.empty()) s += ',';
        s += std::to_string(n);
    }
    return s;
}

} // namespace

// ShutdownHandler -------------------------------------------------------------

ShutdownHandler::~ShutdownHandler()
{
    if (d_is_attached) detach();
}

void ShutdownHandler::detach()
{
    if (!CHECKF(d_is_attached)) return;
    // The lookup is per thread, so an attached handler must be detached or destroyed on its
    // kernel's thread.
    Kernel* k = Kernel::singleton();
    if (!CHECKF(k != nullptr)) return;
    if (!CHECKF(k->d_shutdownHandler == this)) return;
    k->d_shutdownHandler = nullptr;
    d_is_attached = false;
}

bool ShutdownHandler::askShutdown()
{
    GASSERT(d_is_attached);
    if (!mayShutDown()) return false;
    d_is_attached = false;
    return true;
}

// Kernel ----------------------------------------------------------------------

Kernel* Kernel::singleton()
{
    return t_kernel;
}

Kernel::Kernel(int argc, char** argv) : d_argc(argc), d_argv(argv)
{
    {
        std::lock_guard<std::mutex> lock(signalMutex());
        Kernel* none = nullptr;
        // Succeeds only while the slot is empty, so later kernels leave the first one in place.
        s_firstKernel.compare_exchange_strong(none, this);
    }
    ++s_kernel_count;
    // The order matters: LC_ALL also sets LC_TIME, so the environment's time format has to be
    // chosen second.
    std::setlocale(LC_ALL, "C");
    std::setlocale(LC_TIME, "");
    parseArguments(argc, argv);
    if (t_kernel) LOG(CRIT, "singleton already set");
    d_deleteLater = std::make_unique<DeleteLater>();
    t_kernel = this;
}

Kernel::~Kernel()
{
    {
        std::lock_guard<std::mutex> lock(signalMutex());
        Kernel* self = this;
        s_firstKernel.compare_exchange_strong(self, nullptr);
    }
    if (t_kernel == this) t_kernel = nullptr;
    // Queued objects are deleted while the managers below still exist, so their destructors can
    // still unregister from them.
    d_deleteLater.reset();
    // The watchdog's timer must leave the queue before the queue goes.
    d_watchdog.reset();
    GASSERT(VideoClockManager::singleton() != nullptr);
    d_videoClocks.reset();
    GASSERT(DescriptorManager::descriptorManager() != nullptr);
    d_descriptors.reset();
    GASSERT(ClockTickManager::manager() != nullptr);
    // Goes before the timer manager, because each ClockTick stops its timer when destroyed.
    d_clockTicks.reset();
    GASSERT(TimerManager::timerManager() != nullptr);
    d_timers.reset();
    // Counted down first, because restoreSignalHandlers refuses while the count is above 0: of two
    // kernels, the first destroyed leaves 1 and changes nothing, the second leaves 0 and restores.
    // That call locks signalMutex() itself, so the lock taken above must already be released.
    --s_kernel_count;
    if (s_handlersInstalled) restoreSignalHandlers();
}

bool Kernel::run()
{
    if (!CHECKF(!d_running, "is already running")) return false;
    d_running = true;
    if (NS_CORE::ThreadLogger::get().threadNumber() == 0) d_watchdog = std::make_unique<KernelWatchdog>(10000, 300000);
    mainLoop();
    d_watchdog.reset();
    return true;
}

void Kernel::setStillRunning(bool running)
{
    // Only a stop is ever requested; a running loop needs nothing to go on.
    if (running || !d_running) return;
    // A refusal leaves both the loop and the handler as they were, so a later request asks again.
    if (d_shutdownHandler) {
        GASSERT(d_shutdownHandler->d_is_attached);
        if (!d_shutdownHandler->mayShutDown()) {
            LOG(INFO, "(false) - shutdown handler has denied shutdown");
            return;
        }
        // Consent releases the handler: with the flag cleared, its destructor no longer calls
        // detach(), which would fail its checks.
        d_shutdownHandler->d_is_attached = false;
        d_shutdownHandler = nullptr;
    }
    stop();
    d_running = false;
}

void Kernel::attachShutdownHandler(ShutdownHandler* handler)
{
    if (!CHECKF(handler != nullptr && !handler->d_is_attached)) return;
    d_shutdownHandler = handler;
    handler->d_is_attached = true;
}

bool Kernel::installSignalHandlers()
{
    std::lock_guard<std::mutex> lock(signalMutex());
    if (s_handlersInstalled) {
        LOG(CRIT, "already installed");
        return false;
    }
    NS_PLAT::SignalHandler previous = NS_PLAT::signal(SIGINT, &Kernel::signalHandler);
    // A signal that cannot be caught is only logged; its saved handler keeps the earlier value,
    // and the other signals are still installed.
    if (previous == SIG_ERR)
        LOG(WARN, "cannot catch SIGINT");
    else
        s_savedInt = previous;
    previous = NS_PLAT::signal(SIGTERM, &Kernel::signalHandler);
    if (previous == SIG_ERR)
        LOG(WARN, "cannot catch SIGTERM");
    else
        s_savedTerm = previous;
    previous = NS_PLAT::signal(NS_PLAT::BREAK_SIGNAL, &Kernel::signalHandler);
    if (previous == SIG_ERR)
        LOG(WARN, "cannot catch SIGBREAK");
    else
        s_savedBreak = previous;
    s_handlersInstalled = true;
    return true;
}

bool Kernel::restoreSignalHandlers()
{
    std::lock_guard<std::mutex> lock(signalMutex());
    const int count = s_kernel_count.load();
    if (count < 0) GASSERT(s_kernel_count == 0);
    if (count > 0) {
        LOGW(NORM, "Not restoring signal handlers, active kernels remain");
        return false;
    }
    if (!s_handlersInstalled) {
        LOG(CRIT, "not installed");
        return false;
    }
    LOGW(NORM, "Restoring signal handlers");
    if (NS_PLAT::signal(SIGINT, s_savedInt) == SIG_ERR) LOG(WARN, "cannot restore SIGINT");
    if (NS_PLAT::signal(SIGTERM, s_savedTerm) == SIG_ERR) LOG(WARN, "cannot restore SIGTERM");
    if (NS_PLAT::signal(NS_PLAT::BREAK_SIGNAL, s_savedBreak) == SIG_ERR) LOG(WARN, "cannot restore SIGBREAK");
    s_savedInt = s_savedTerm = s_savedBreak = SIG_DFL;
    s_handlersInstalled = false;
    return true;
}

void Kernel::handleArrivedSignals(uint64_t mask)
{
    // The listener sees the whole mask first, stop signals included.
    if (d_signalListener) d_signalListener->handleSignals(mask);
    if (mask & STOP_SIGNALS) {
        if (MasterLogger::isEnabled(CRIT))
            LOGF(CRIT, "setStillRunning(false) - (%s for pid=%d)", signalList(mask), NS_PLAT::processId());
        setStillRunning(false);
        return;
    }
    if (MasterLogger::isEnabled(INFO)) LOGF(INFO, "unhandled signals %s", signalList(mask));
}

void Kernel::postSignal(int sig)
{
    // The bit is set before the flag, so a reader that sees the flag also sees the bit. Signal 15
    // sets 0x8000; the same signal arriving again before it is taken merges into that bit.
    if (sig >= 0 && sig < 64) d_pendingSignals.fetch_or(1ull << sig, std::memory_order_acq_rel);
    d_signalArrived.store(true, std::memory_order_release);
}

void Kernel::signalHandler(int sig)
{
    {
        std::lock_guard<std::mutex> lock(signalMutex());
        Kernel* mine = t_kernel;
        Kernel* first = s_firstKernel.load();
        if (mine) mine->postSignal(sig);
        // The first kernel is told as well when the signal lands on another kernel's thread; the
        // comparison avoids posting twice to one kernel.
        if (first && first != mine) first->postSignal(sig);
        if (mine || first) return;
    }
    // Reached only when there is no kernel to tell. The lock is already released, since exit runs
    // static destructors and one of them may need it.
    std::exit(0);
}

uint64_t Kernel::takeSignals()
{
    // The flag is cleared before the mask is taken. A signal posted in between raises the flag
    // again, so it is not lost; at worst the next call returns 0.
    if (!d_signalArrived.exchange(false, std::memory_order_acq_rel)) return 0;
    return d_pendingSignals.exchange(0, std::memory_order_acq_rel);
}

void Kernel::parseArguments(int argc, char** argv)
{
    // Unknown arguments are passed over, so the program's own arguments can stand among these.
    for (int i = 0; i < argc; ++i) {
        if (!argv || !argv[i]) continue;
        const std::string_view a(argv[i]);
        if (a == "debug") {
            for (NS_CORE::LogType t : {NORM, INFO, WARN, CRIT}) MasterLogger::setConsole(t, true);
            continue;
        }
        if (a == "no_crash_on_gassert") {
            if (MasterLogger::isEnabled(CRIT)) LOGW(CRIT, "no_crash_on_gassert");
            NS_CORE::Assert::clearAbort();
            continue;
        }
        const bool on = a == "d" || a == "d+";
        const bool off = a == "d-";
        // These bits are added to the type's severity, not put in its place: a severity of 1
        // becomes 3 after "dw" and 7 after a further "di".
        const uint8_t severity = a == "di" ? 4 : a == "dw" ? 2 : a == "dc" ? 1 : 0;
        if (!on && !off && severity == 0) continue;
        // A switch without a name after it ends the parsing.
        if (i + 1 >= argc || !argv[i + 1]) break;
        // Advancing i consumes the name, so a log type called "debug" is not also read as a
        // switch.
        const char* name = argv[++i];
        const NS_CORE::LogType type = MasterLogger::findLogType(name);
        if (type == 0) {
            LOGF(WARN, "no log type '%s'", name);
            continue;
        }
        if (on || off)
            MasterLogger::setConsole(type, on);
        else
            MasterLogger::setSeverity(type, static_cast<uint8_t>(MasterLogger::getSeverity(type) | severity));
    }
}

} // namespace NS_KERN
