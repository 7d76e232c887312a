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

namespace NS_PLAT {

struct FaultInfo {
    int signal = 0;
    int code = 0;                  // si_code
    const void* address = nullptr; // si_addr
    // The fault's context, or null: the ucontext_t of the signal on Linux,
    // the EXCEPTION_POINTERS of the exception on Windows.
    const void* context = nullptr;
};

using FaultHandler = void (*)(const FaultInfo& info);

// Catches SIGSEGV, SIGBUS, SIGILL and SIGFPE. The handler runs on an alternate
// stack of the calling thread (so a stack overflow there is caught too); when
// it returns, the process ends with _exit(exitCode). A fault inside the
// handler ends the process with the signal's default action; a fault on a
// second thread meanwhile waits for the first to end the process. A handler
// that does not finish within 30 s is ended by SIGALRM. Linux backend only:
// the Windows guard (a structured-exception filter) is not part of the layer
// yet.
bool installFaultHandler(FaultHandler handler, int exitCode);
// Restores the default actions.
void removeFaultHandler();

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
