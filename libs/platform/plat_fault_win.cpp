// Dumps of the process as minidumps through DbgHelp, in files of the C
// runtime (plat_file.h).
#include "plat_fault.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <dbghelp.h>

#include "plat_file.h"
#include "plat_startup.h"

PLAT_LINK_STARTUP()

namespace NS_PLAT {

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
        exception.ThreadId = ::GetCurrentThreadId();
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
