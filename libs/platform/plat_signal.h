#pragma once
// Console signals. The program records a C handler for SIGINT, SIGTERM or the
// break signal through NS_PLAT::signal, as it would with the C runtime's
// signal(). The handler never runs in signal context. On Linux these signals
// are blocked in every thread from process start-up on, and one signal thread
// of the layer waits for them and calls the recorded handler with the signal
// number. On Windows the console control events reach the handler on a thread
// the system starts for each event: Ctrl-C as SIGINT, Ctrl-Break as the break
// signal, closing the console, logging off and shutting down as SIGTERM.
// Logging, taking locks and exiting from a handler are therefore safe.
//
// While no handler is recorded (SIG_DFL) a console signal ends the process with
// exit code 0; SIG_IGN drops it.
//
// BREAK_SIGNAL is the layer's name for the break signal: the C runtime's
// SIGBREAK (21) on Windows, SIGQUIT on Linux (where 21 is SIGTTIN).
//
// On Linux, a child made with fork (and no exec) starts its own signal thread when it
// first records a handler or raises a console signal; until then its console
// signals stay pending.

#include <csignal>

namespace NS_PLAT {

using SignalHandler = void (*)(int);

#if defined(_WIN32)
inline constexpr int BREAK_SIGNAL = SIGBREAK;
#else
inline constexpr int BREAK_SIGNAL = SIGQUIT;
#endif

// True for SIGINT, SIGTERM and BREAK_SIGNAL.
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

#if !defined(_WIN32)
// For a child process between fork and exec: unblocks the console signals and
// restores SIGPIPE's default action in the calling thread, so that the program
// it runs starts with ordinary signal behaviour.
void resetSignalsForExec();

// The set of the console signals.
const sigset_t& consoleSignalSet();
#endif

// The id of the signal thread (0 while it does not run; always 0 on Windows,
// where each event has a thread of its own), for tests.
unsigned long signalThreadId();

namespace detail {
// Linux: blocks the console signals in the calling thread and starts the
// signal thread. Windows: installs the console control handler.
void startConsoleSignals();
} // namespace detail

} // namespace NS_PLAT
