#pragma once
// The spine of vel_portwell: from the process entry to the service body and
// back.
//
//   main (entry.cpp)       argv[0] := the executable's full path (Linux)
//   WinMain (entry_win.cpp) argv[0] := the executable's path, argv[1...] :=
//                          the words of the command line (Windows)
//   guardedMain            the fault guard (not with "jitd")
//   mainWithGlobals        the process globals around portwellMain
//   portwellMain           cryptography and policy, then the service runner
//   Run / Stop             the body the runner runs, and how it is asked to end

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core_v2masterlogger.h"

// Exit code of a fault on the main thread (129 in a shell).
inline constexpr int FAULT_EXIT_CODE = -127;
// The executable's own folder below the installation folder.
inline constexpr const char* EXECUTABLE_FOLDER = "bin";

// The buffer the Windows entry reads the executable's path into, argv[0].
inline constexpr size_t ENTRY_PATH_SIZE = 260;

// The words of a command line as the Windows entry splits it: at blanks,
// adjacent blanks giving no empty words, a word in double quotes kept whole
// (blanks included, quotes dropped).
std::vector<std::string> commandLineWords(const char* commandLine);
// False when an argument after argv[0] is exactly "jitd".
bool shouldGuard(int argc, char** argv);
// Runs mainWithGlobals under the fault guard unless shouldGuard says no: a
// fault or an escaping exception writes a dump and gives FAULT_EXIT_CODE;
// the C runtime's invalid-parameter handler is installed (where the runtime
// has one). Dumps go below the installation folder in either case.
int guardedMain(int argc, char** argv);
// The C runtime's invalid-parameter handler (Windows): one CRIT line, then
// the runtime function fails normally. The Linux C library has none.
void invalidParameterHandler(const wchar_t* expression, const wchar_t* function, const wchar_t* file, unsigned int line,
                             uintptr_t reserved);
int mainWithGlobals(int argc, char** argv);
std::unique_ptr<NS_CORE::Globals> makeGlobals();
// The program's main function: cryptography, then the service runner.
int portwellMain(int argc, char** argv);
// The cryptography library, a new RSA key and the process-wide encryption
// policy with the server's expected key fingerprint.
void initialiseCrypto();
// The service body, on the thread the runner calls it on.
int Run(int argc, char** argv);
// Asks Run to end; any thread.
void Stop();

// State of the body, for tests.
namespace PortwellMain {
// True while Run wants its loop to continue.
extern std::atomic<bool> s_running;
// Set by Stop and never cleared: a stop that comes before Run is not lost.
extern std::atomic<bool> s_stopRequested;
// The service key's fingerprint, logged by Run.
const std::string& ownFingerprint();
// Environment variable that makes the program fault on purpose ("segv",
// "throw"), for the tests of the guard.
inline constexpr const char* FAULT_ENV = "PORTWELL_TEST_FAULT";
} // namespace PortwellMain
