#pragma once
// A piece of a program run in a child process, with its exit status and its
// standard output and error collected: what tests use for process-wide state
// and exit paths. On Linux the child is a fork of the caller and runs body at
// once. On Windows there is no fork: the program itself is started again with
// the arguments given (for a test program, a filter that selects the calling
// test) and the key in its environment; in that child the call with the same
// key runs body and ends the process with its result. A key is "name#n", the
// n-th call of a sequence (a test); in the child the earlier calls of the
// same sequence give back what they gave the parent, so that the child
// reaches its call by the parent's path. Calls of other sequences do nothing
// there and give a result that did not run.

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace NS_PLAT {

struct ChildRun {
    // Linux: the raw wait status. Windows: the exit code.
    int status = -1;
    bool ran = false; // false: not started, or a call skipped in a child
    std::string out;
    std::string err;
};

// True when the child ended normally with that exit code.
bool childExitedWith(const ChildRun& run, int code);
// True when the child ended abnormally: by a signal on Linux; by abort() or an
// unhandled exception on Windows.
bool childEndedAbnormally(const ChildRun& run);
// True when the child ended by abort(): SIGABRT on Linux, abort's exit code 3
// on Windows.
bool childAborted(const ChildRun& run);

// Runs body in a child process; body's result is the child's exit code, and
// the child leaves without the program's exit steps. key names the call
// within the program; args are the arguments of the program started again on
// Windows (unused on Linux). With oneStream the child's standard error goes
// to its standard output, so that out holds both in the order written.
ChildRun runInChild(const std::function<int()>& body, const std::string& key, const std::vector<std::string>& args,
                    bool oneStream = false);

// A program to start: its path, its arguments (without the program itself),
// the working folder it starts in (empty: the caller's), variables added to
// the environment it inherits, and whether it gets a network of its own.
struct ProgramStart {
    std::string program;
    std::vector<std::string> args;
    std::string folder;
    std::vector<std::pair<std::string, std::string>> environment;
    // Linux: a private network namespace with its loopback adapter up, where
    // the system grants one (else the host's network). Windows has no such
    // thing, and under wine every socket belongs to the wine server's network:
    // ignored there.
    bool ownNetwork = false;
};

// Starts the program and waits for its end; out holds its standard output
// and standard error together, in the order written (on Windows with the
// text mode's "\r\n" line ends read as "\n"). ran is false when it
// could not be started (on Linux a program that cannot be executed ends with
// exit code 127 instead).
ChildRun runProgram(const ProgramStart& start);

// A program started to run beside the caller (startProgram).
struct StartedProgram {
    intptr_t handle = 0;    // Linux: the process id; Windows: the process handle
    uint32_t processId = 0; // the system's id of the process
};

// Starts the program without waiting for it (start.ownNetwork is ignored),
// its standard output going to outFile and its standard error to errFile,
// both made anew. On Windows it gets a console of its own without a window,
// so that sendConsoleSignal can reach it. False when it could not be started.
bool startProgram(const ProgramStart& start, const std::string& outFile, const std::string& errFile,
                  StartedProgram& program);

// Sends a started program a console signal: SIGINT (Ctrl-C) on both systems,
// SIGTERM and BREAK_SIGNAL on Linux only (on Windows a console's close, log-off
// and shut-down come from the system, and Ctrl-Break reaches only a process
// group of its own). On Windows the caller leaves its own console for the
// moment of the event and ignores Ctrl-C for half a second. False when the
// signal cannot be sent.
bool sendConsoleSignal(const StartedProgram& program, int sig);

// Waits up to ms (negative: without limit) for the started program's end;
// one that outlives them is ended and reads as ended abnormally. status as
// runProgram's; out and err stay empty (the program wrote to its files).
ChildRun waitForProgram(StartedProgram& program, int ms);

// The exit code of a child or program that ended normally, else -1. (On
// Windows abort's exit code 3 reads as 3.)
int childExitCode(const ChildRun& run);

// Runs a command line of the build host's shell and collects its standard
// output; exitCode receives its exit code (-1 when it did not end normally).
// False when the host's programs cannot be run from here: on Windows they are
// the host's own (Linux) programs, which a Windows program cannot start.
bool runHostCommand(const std::string& command, std::string& out, int& exitCode);

// Moves the calling process into a network of its own with its loopback
// adapter up, as ProgramStart's ownNetwork does for a started program. False
// where the system grants none (then the process keeps the host's network),
// and always on Windows.
bool joinOwnNetwork();

// True in a child started by runInChild on Windows (always false on Linux).
bool isChildRun();

} // namespace NS_PLAT
