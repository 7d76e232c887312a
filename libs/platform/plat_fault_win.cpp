// The main thread's guard (an unhandled-exception filter), the C runtime's
// invalid-parameter handler, and dumps of the process as minidumps through
// DbgHelp, in files of the C runtime (plat_file.h).
#include "plat_fault.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <io.h>
#include <stdlib.h>
#include <windows.h>

#include <dbghelp.h>

#include "plat_file.h"
#include "plat_startup.h"

PLAT_LINK_STARTUP()

namespace NS_PLAT {

namespace {

FaultHandler s_handler = nullptr;
int s_exitCode = 0;
DWORD s_guardedThread = 0;
LPTOP_LEVEL_EXCEPTION_FILTER s_previousFilter = nullptr;
std::atomic<bool> s_faulting{false};

DWORD WINAPI runHandler(void* info)
{
    if (FaultHandler handler = s_handler) handler(*static_cast<const FaultInfo*>(info));
    return 0;
}

LONG WINAPI onUnhandledException(EXCEPTION_POINTERS* pointers)
{
    if (::GetCurrentThreadId() != s_guardedThread || s_handler == nullptr) return EXCEPTION_CONTINUE_SEARCH;
    // A fault while the dump is being written ends the process at once.
    if (s_faulting.exchange(true)) ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(s_exitCode));
    FaultInfo info;
    info.signal = static_cast<int>(pointers->ExceptionRecord->ExceptionCode);
    info.address = pointers->ExceptionRecord->ExceptionAddress;
    info.context = pointers;
    info.thread = ::GetCurrentThreadId();
    // The handler runs on a thread of its own with a full stack: after a
    // stack overflow the faulting thread has only its guarantee left.
    HANDLE thread = ::CreateThread(nullptr, 1024 * 1024, &runHandler, &info, 0, nullptr);
    if (thread != nullptr) {
        ::WaitForSingleObject(thread, 30000);
        ::CloseHandle(thread);
    } else {
        runHandler(&info);
    }
    ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(s_exitCode));
    return EXCEPTION_EXECUTE_HANDLER;
}

} // namespace

bool installFaultHandler(FaultHandler handler, int exitCode)
{
    s_handler = handler;
    s_exitCode = exitCode;
    s_guardedThread = ::GetCurrentThreadId();
    s_faulting = false;
    // Room for the filter itself once the stack has overflowed.
    ULONG guarantee = 64 * 1024;
    ::SetThreadStackGuarantee(&guarantee);
    // No error boxes of the system for faults of this process.
    ::SetErrorMode(::GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    LPTOP_LEVEL_EXCEPTION_FILTER previous = ::SetUnhandledExceptionFilter(&onUnhandledException);
    if (previous != &onUnhandledException) s_previousFilter = previous;
    return true;
}

void removeFaultHandler()
{
    ::SetUnhandledExceptionFilter(s_previousFilter);
    s_previousFilter = nullptr;
    s_handler = nullptr;
    s_guardedThread = 0;
}

const FaultInfo* uncaughtExceptionFault()
{
    thread_local CONTEXT context;
    thread_local EXCEPTION_RECORD record;
    thread_local EXCEPTION_POINTERS pointers;
    thread_local FaultInfo info;
    ::RtlCaptureContext(&context);
    record = EXCEPTION_RECORD{};
    record.ExceptionCode = UNCAUGHT_EXCEPTION_CODE;
    record.ExceptionFlags = EXCEPTION_NONCONTINUABLE;
    record.ExceptionAddress = reinterpret_cast<void*>(context.Rip);
    pointers.ExceptionRecord = &record;
    pointers.ContextRecord = &context;
    info = FaultInfo{};
    info.signal = static_cast<int>(UNCAUGHT_EXCEPTION_CODE);
    info.address = record.ExceptionAddress;
    info.context = &pointers;
    info.thread = ::GetCurrentThreadId();
    return &info;
}

bool setInvalidParameterHandler(InvalidParameterHandler handler)
{
    // The toolchain's import library answers _set_invalid_parameter_handler
    // with a handler of its own, which only its own replacement functions
    // call. The runtime DLL's functions call the DLL's handler: it is set
    // through the DLL's export as well, where the DLL has one.
    ::_set_invalid_parameter_handler(handler);
    using Setter = _invalid_parameter_handler(__cdecl*)(_invalid_parameter_handler);
    const HMODULE runtime = ::GetModuleHandleA("msvcrt.dll");
    FARPROC export_ = runtime != nullptr ? ::GetProcAddress(runtime, "_set_invalid_parameter_handler") : nullptr;
    if (export_ == nullptr) return false;
    reinterpret_cast<Setter>(reinterpret_cast<void*>(export_))(handler);
    return true;
}

size_t executablePathRaw(char* out, size_t size)
{
    if (size == 0) return 0;
    out[0] = 0;
    // A path that fills the buffer may be cut (and, on some systems, not
    // terminated): it is not used.
    wchar_t wide[4096];
    const DWORD n = ::GetModuleFileNameW(nullptr, wide, sizeof(wide) / sizeof(wide[0]));
    if (n == 0 || n >= sizeof(wide) / sizeof(wide[0])) return 0;
    const int k =
        ::WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(n), out, static_cast<int>(size - 1), nullptr, nullptr);
    if (k <= 0) {
        out[0] = 0;
        return 0;
    }
    out[k] = 0;
    return static_cast<size_t>(k);
}

int createDumpFile(const char* folder, const char* path, int& error)
{
    error = 0;
    // The C runtime keeps the system's error of its last failed call in
    // _doserrno beside errno.
    if (makeFolder(folder, 0700) != 0 && errno != EEXIST) {
        error = _doserrno ? static_cast<int>(_doserrno) : ERROR_PATH_NOT_FOUND;
        return -1;
    }
    // The runtime's files are shared for reading and writing; O_TRUNC with
    // O_CREAT creates the file anew.
    const int fd = openFile(path, O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) error = _doserrno ? static_cast<int>(_doserrno) : ERROR_OPEN_FAILED;
    return fd;
}

int writeDumpReport(int fd, const FaultInfo* info, const char*)
{
    const HANDLE file = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    if (file == INVALID_HANDLE_VALUE) return ERROR_INVALID_HANDLE;
    MINIDUMP_EXCEPTION_INFORMATION exception{};
    const bool withException = info != nullptr && info->context != nullptr;
    if (withException) {
        exception.ThreadId = info->thread != 0 ? static_cast<DWORD>(info->thread) : ::GetCurrentThreadId();
        exception.ExceptionPointers = static_cast<EXCEPTION_POINTERS*>(const_cast<void*>(info->context));
        exception.ClientPointers = TRUE;
    }
    if (!::MiniDumpWriteDump(::GetCurrentProcess(), ::GetCurrentProcessId(), file, MiniDumpWithDataSegs,
                             withException ? &exception : nullptr, nullptr, nullptr)) {
        const DWORD e = ::GetLastError();
        return e != 0 ? static_cast<int>(e) : ERROR_WRITE_FAULT;
    }
    if (!::FlushFileBuffers(file)) return static_cast<int>(::GetLastError());
    return 0;
}

} // namespace NS_PLAT
