#pragma once
// Console signals. The program records a C handler for SIGINT, SIGTERM or
// SIGBREAK through NS_PLAT::signal, as it would with the C runtime's signal().
// The handler never runs in signal context: these signals are blocked in every
// thread from process start-up on, and one signal thread of the layer waits
// for them and calls the recorded handler with the signal number. Logging,
// taking locks and exiting from a handler are therefore safe.
//
// While no handler is recorded (SIG_DFL) a console signal ends the process with
// exit code 0; SIG_IGN drops it.
//
// SIGBREAK is the layer's name for the break signal, which is SIGQUIT here.
//
// A child made with fork (and no exec) starts its own signal thread when it
// first records a handler or raises a console signal; until then its console
// signals stay pending.

#include <csignal>

namespace NS_PLAT {

using SignalHandler = void (*)(int);

inline constexpr int SIGBREAK = SIGQUIT;

// True for SIGINT, SIGTERM and SIGBREAK.
bool isConsoleSignal(int sig);

// Records handler for a console signal and returns the one recorded before
// (SIG_DFL at start). SIGILL, SIGFPE, SIGSEGV and SIGABRT go to the system's
// signal(). Any other number is refused: SIG_ERR with errno EINVAL.
SignalHandler signal(int sig, SignalHandler handler);

// Routes a console signal past the recorded handler: while a route is set, the
// signal thread calls it instead of the handler recorded through signal(), so
// that handlers which the program records meanwhile do not take the signal.
// The service dispatcher routes SIGTERM, the service manager's stop request,
// this way. Null removes the route. Returns the route set before (null when
// none), or SIG_ERR with errno EINVAL for any other signal.
SignalHandler setSignalRoute(int sig, SignalHandler route);

// Sends a signal to the whole process. Console signals must be raised this way
// (not with raise(), which targets the calling thread, where they are blocked)
// so that the signal thread takes them.
int raiseSignal(int sig);

// For a child process between fork and exec: unblocks the console signals and
// restores SIGPIPE's default action in the calling thread, so that the program
// it runs starts with ordinary signal behaviour.
void resetSignalsForExec();

// The set of the console signals.
const sigset_t& consoleSignalSet();

// The id of the signal thread (0 while it does not run), for tests.
unsigned long signalThreadId();

namespace detail {
// Blocks the console signals in the calling thread and starts the signal thread.
void startConsoleSignals();
} // namespace detail

} // namespace NS_PLAT
