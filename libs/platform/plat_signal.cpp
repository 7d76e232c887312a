#include "plat_signal.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <pthread.h>
#include <semaphore.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "plat_diagnostics.h"
#include "plat_startup.h"

PLAT_LINK_STARTUP()

namespace NS_PLAT {
namespace {

// Recorded handlers of SIGINT, SIGTERM and BREAK_SIGNAL, in that order.
std::atomic<SignalHandler> s_handlers[3] = {SIG_DFL, SIG_DFL, SIG_DFL};
// Routes that take a signal before the recorded handler (null when none).
std::atomic<SignalHandler> s_routes[3] = {nullptr, nullptr, nullptr};
std::atomic<unsigned long> s_threadId{0};
sigset_t s_consoleSet;
bool s_setBuilt = false;

int slotOf(int sig)
{
    switch (sig) {
    case SIGINT: return 0;
    case SIGTERM: return 1;
    case BREAK_SIGNAL: return 2;
    default: return -1;
    }
}

void buildSet()
{
    if (s_setBuilt) return;
    sigemptyset(&s_consoleSet);
    sigaddset(&s_consoleSet, SIGINT);
    sigaddset(&s_consoleSet, SIGTERM);
    sigaddset(&s_consoleSet, BREAK_SIGNAL);
    s_setBuilt = true;
}

// Posted by the signal thread once it is set up and about to wait.
sem_t s_threadReady;

void* signalThreadMain(void*)
{
    s_threadId.store(static_cast<unsigned long>(::syscall(SYS_gettid)));
    ::sem_post(&s_threadReady);
    for (;;) {
        siginfo_t info;
        int sig = ::sigwaitinfo(&s_consoleSet, &info);
        if (sig < 0) continue; // EINTR
        int slot = slotOf(sig);
        if (slot < 0) continue;
        if (SignalHandler route = s_routes[slot].load()) {
            route(sig);
            continue;
        }
        SignalHandler handler = s_handlers[slot].load();
        if (handler == SIG_IGN) continue;
        if (handler == SIG_DFL) {
            // The default action ends the whole process at once with exit code
            // 0. Running the exit handlers here would destroy static objects
            // while the other threads still use them, so only the C streams
            // are flushed before the process ends.
            std::fflush(nullptr);
            ::_exit(0);
        }
        handler(sig);
    }
    return nullptr;
}

void startThread()
{
    // The signal thread blocks every asynchronous signal, so that handlers the
    // program installs with sigaction run on its own threads.
    sigset_t all, previous;
    sigfillset(&all);
    sigdelset(&all, SIGSEGV);
    sigdelset(&all, SIGBUS);
    sigdelset(&all, SIGILL);
    sigdelset(&all, SIGFPE);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    pthread_attr_t attr;
    ::pthread_attr_init(&attr);
    ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    ::pthread_attr_setstacksize(&attr, 256 * 1024);
    ::sem_init(&s_threadReady, 0, 0);
    pthread_t thread;
    int rc = ::pthread_create(&thread, &attr, &signalThreadMain, nullptr);
    ::pthread_attr_destroy(&attr);
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (rc != 0) {
        s_threadId.store(0);
        diagnostic(DIAG_CRIT, "cannot start the signal thread; console signals are not handled");
        return;
    }
    // Wait until the thread is set up. A thread still starting holds locks of
    // the C library or the sanitizer runtime; a fork in that moment would hand
    // the child those locks taken, and the child's own threads would hang.
    while (::sem_wait(&s_threadReady) != 0 && errno == EINTR) {
    }
}

// A forked child has only the forking thread, so it needs a signal thread of
// its own. It is started on the child's first use of the layer rather than in
// the fork hook itself: inside fork the C library and the sanitizers may still
// hold locks that a new thread needs, and the thread could hang before it
// ever waits for a signal.
std::atomic<bool> s_childNeedsThread{false};

void afterForkInChild()
{
    s_threadId.store(0);
    s_childNeedsThread.store(true);
}

void ensureThread()
{
    if (s_childNeedsThread.exchange(false)) startThread();
}

} // namespace

bool isConsoleSignal(int sig)
{
    return slotOf(sig) >= 0;
}

SignalHandler signal(int sig, SignalHandler handler)
{
    int slot = slotOf(sig);
    if (slot >= 0) {
        ensureThread();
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
    int slot = slotOf(sig);
    if (slot < 0 || route == SIG_ERR || route == SIG_IGN) {
        errno = EINVAL;
        return SIG_ERR;
    }
    ensureThread();
    return s_routes[slot].exchange(route);
}

int raiseSignal(int sig)
{
    ensureThread();
    if (isConsoleSignal(sig)) return ::kill(::getpid(), sig);
    return ::raise(sig);
}

void resetSignalsForExec()
{
    buildSet();
    ::pthread_sigmask(SIG_UNBLOCK, &s_consoleSet, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
}

const sigset_t& consoleSignalSet()
{
    buildSet();
    return s_consoleSet;
}

unsigned long signalThreadId()
{
    return s_threadId.load();
}

namespace detail {

void startConsoleSignals()
{
    buildSet();
    ::pthread_sigmask(SIG_BLOCK, &s_consoleSet, nullptr);
    ::pthread_atfork(nullptr, nullptr, &afterForkInChild);
    startThread();
}

} // namespace detail

} // namespace NS_PLAT
