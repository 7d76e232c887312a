#pragma once
// Fault handling and dumps of the process. On Windows a dump is a minidump
// (DbgHelp's MiniDumpWriteDump with the data segments), which a debugger
// loads. On Linux there is no minidump: a fault (or a request, such as a
// stalled watchdog) writes a plain text dump instead, which no debugger loads.
// It holds a header (pid, thread, executable, build tag, UTC time), the signal
// with its code and fault address, the registers when known, the writing
// thread's backtrace, and copies of /proc/self/maps and /proc/self/status.
//
// Everything in this file may run inside a fault handler: it uses raw system
// calls on caller-provided or static storage and never allocates.

#include <cstddef>
#include <cstdint>

namespace NS_PLAT {

struct FaultInfo {
    int signal = 0;
    int code = 0;                  // si_code
    const void* address = nullptr; // si_addr
    // The fault's context, or null: the ucontext_t of the signal on Linux,
    // the EXCEPTION_POINTERS of the exception on Windows.
    const void* context = nullptr;
    // The system's id of the thread that faulted; 0: the thread that writes
    // the dump (Windows; on Linux the dump is always written on that thread).
    unsigned long thread = 0;
};

using FaultHandler = void (*)(const FaultInfo& info);

// The exception code of a program's own exception that nothing caught (a C++
// exception that left the main function), as a minidump records it.
inline constexpr uint32_t UNCAUGHT_EXCEPTION_CODE = 0xE0505743;

// Linux: catches SIGSEGV, SIGBUS, SIGILL and SIGFPE. The handler runs on an
// alternate stack of the calling thread (so a stack overflow there is caught
// too); when it returns, the process ends with _exit(exitCode). A fault inside
// the handler ends the process with the signal's default action; a fault on a
// second thread meanwhile waits for the first to end the process. A handler
// that does not finish within 30 s is ended by SIGALRM.
// Windows: a structured exception that nothing handles on the calling thread
// (an access violation, a stack overflow, any other fault) reaches the
// unhandled-exception filter, which runs the handler on a thread of its own
// (the faulting thread's stack may be spent) with the exception's pointers as
// context and the faulting thread's id, waits for it (30 s at most) and ends
// the process with exitCode. Exceptions on other threads are left to the
// system. A fault while the handler runs ends the process at once.
bool installFaultHandler(FaultHandler handler, int exitCode);
// Restores the default actions.
void removeFaultHandler();

// A fault record for a program exception that nothing caught, taken where it
// was caught on the calling thread: on Windows an exception record of
// UNCAUGHT_EXCEPTION_CODE with the thread's registers as they are now, which
// a minidump holds as its exception; null on Linux, where the text dump then
// says that it was written on request. Kept in storage of the calling thread
// until its next call.
const FaultInfo* uncaughtExceptionFault();

// The C runtime's invalid-parameter handler, called by a runtime function
// that was given an invalid argument before it fails with its error (the
// texts are null and the line 0 in a release runtime).
using InvalidParameterHandler = void (*)(const wchar_t* expression, const wchar_t* function, const wchar_t* file,
                                         unsigned int line, uintptr_t reserved);
// Installs it (Windows: _set_invalid_parameter_handler, both the toolchain's
// and the runtime DLL's). True when the runtime DLL's own functions call it:
// the DLL exports the setter (Windows' msvcrt.dll does; wine's keeps no
// handler, and its functions fail without calling one). False on Linux,
// where the C library has no such handler and nothing is installed.
bool setInvalidParameterHandler(InvalidParameterHandler handler);

// The running executable's full path into out (zero-terminated); its length,
// 0 on failure.
size_t executablePathRaw(char* out, size_t size);

// Creates the folder (an existing one is fine) and then the file, anew, for
// reading and writing (Linux: folder mode 0700, file mode 0600; Windows: the
// file shared for reading and writing). The descriptor of the C runtime (as
// plat_file.h's), or -1 with error set to the system's error (errno on
// Linux, the Win32 error on Windows; errorText describes it).
int createDumpFile(const char* folder, const char* path, int& error);

// Writes the dump to fd and flushes it to the disk. info null: written on
// request, without a fault. 0 when it is on disk, else the system's error.
int writeDumpReport(int fd, const FaultInfo* info, const char* buildTag);

} // namespace NS_PLAT
