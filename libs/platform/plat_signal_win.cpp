// Console signals over the console control handler. The system calls the
// handler on a new thread for each event; the handler hands the event's
// signal to the handler the program recorded, on that thread.
#include "plat_signal.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <thread>
#include <windows.h>

#include "plat_startup.h"

PLAT_LINK_STARTUP()

namespace NS_PLAT {
namespace {

// Recorded handlers of SIGINT, SIGTERM and BREAK_SIGNAL, in that order.
std::atomic<SignalHandler> s_handlers[3] = {SIG_DFL, SIG_DFL, SIG_DFL};
// Routes that take a signal before the recorded handler (null when none).
std::atomic<SignalHandler> s_routes[3] = {nullptr, nullptr, nullptr};

int slotOf(int sig)
{
    switch (sig) {
    case SIGINT: return 0;
    case SIGTERM: return 1;
    case BREAK_SIGNAL: return 2;
    default: return -1;
    }
}

void deliver(int sig)
{
    const int slot = slotOf(sig);
    if (slot < 0) return;
    if (SignalHandler route = s_routes[slot].load()) {
        route(sig);
        return;
    }
    SignalHandler handler = s_handlers[slot].load();
    if (handler == SIG_IGN) return;
    if (handler == SIG_DFL) {
        // The default action ends the whole process at once with exit code
        // 0, without destroying static objects that other threads still use.
        std::fflush(nullptr);
        ::TerminateProcess(::GetCurrentProcess(), 0);
    }
    handler(sig);
}

BOOL WINAPI consoleControl(DWORD event)
{
    switch (event) {
    case CTRL_C_EVENT: deliver(SIGINT); return TRUE;
    case CTRL_BREAK_EVENT: deliver(BREAK_SIGNAL); return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: deliver(SIGTERM); return TRUE;
    default: return FALSE;
    }
}

} // namespace

bool isConsoleSignal(int sig)
{
    return slotOf(sig) >= 0;
}

SignalHandler signal(int sig, SignalHandler handler)
{
    const int slot = slotOf(sig);
    if (slot >= 0) {
        if (handler == SIG_ERR) {
            errno = EINVAL;
            return SIG_ERR;
        }
        return s_handlers[slot].exchange(handler);
    }
    switch (sig) {
    case SIGILL:
    case SIGFPE:
    case SIGSEGV:
    case SIGABRT: return ::signal(sig, handler);
    default: errno = EINVAL; return SIG_ERR;
    }
}

SignalHandler setSignalRoute(int sig, SignalHandler route)
{
    const int slot = slotOf(sig);
    if (slot < 0 || route == SIG_ERR || route == SIG_IGN) {
        errno = EINVAL;
        return SIG_ERR;
    }
    return s_routes[slot].exchange(route);
}

int raiseSignal(int sig)
{
    if (!isConsoleSignal(sig)) return ::raise(sig);
    // As the system does with a console event: the handler runs on a thread
    // of its own. (A console event cannot be generated for a process whose
    // output is redirected.)
    std::thread(&deliver, sig).detach();
    return 0;
}

unsigned long signalThreadId()
{
    return 0;
}

namespace detail {

void startConsoleSignals()
{
    ::SetConsoleCtrlHandler(&consoleControl, TRUE);
}

} // namespace detail

} // namespace NS_PLAT
