#pragma once
// Fault handling and the text dump. There is no minidump here: a fault (or a
// request, such as a stalled watchdog) writes a plain text dump instead, which
// no debugger loads. It holds a header (pid, thread, executable, build tag,
// UTC time), the signal with its code and fault address, the registers when
// known, the writing thread's backtrace, and copies of /proc/self/maps and
// /proc/self/status.
//
// Everything in this file may run inside a signal handler: it uses raw system
// calls on caller-provided or static storage and never allocates.

#include <cstddef>

namespace NS_PLAT {

struct FaultInfo {
    int signal = 0;
    int code = 0;                  // si_code
    const void* address = nullptr; // si_addr
    const void* context = nullptr; // the ucontext_t of the fault, or null
};

using FaultHandler = void (*)(const FaultInfo& info);

// Catches SIGSEGV, SIGBUS, SIGILL and SIGFPE. The handler runs on an alternate
// stack of the calling thread (so a stack overflow there is caught too); when
// it returns, the process ends with _exit(exitCode). A fault inside the
// handler ends the process with the signal's default action; a fault on a
// second thread meanwhile waits for the first to end the process. A handler
// that does not finish within 30 s is ended by SIGALRM.
bool installFaultHandler(FaultHandler handler, int exitCode);
// Restores the default actions.
void removeFaultHandler();

// The running executable's full path into out (zero-terminated); its length,
// 0 on failure.
size_t executablePathRaw(char* out, size_t size);

// Creates the folder mode 0700 (an existing one is fine) and then the file,
// anew, mode 0600. The descriptor, or -1 with errno set.
int createDumpFile(const char* folder, const char* path);

// Writes the dump text to fd. info null: written on request, without a fault.
// True when every write succeeded.
bool writeDumpReport(int fd, const FaultInfo* info, const char* buildTag);

} // namespace NS_PLAT
