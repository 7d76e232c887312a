// Stack walking and symbols through the debug-help library. Its symbol
// handler is process-wide and not safe for concurrent use: one lock guards it.
#include "plat_stacktrace.h"

#include <mutex>
#include <windows.h>
#include <dbghelp.h>
#include <tlhelp32.h>

#include "plat_startup.h"

PLAT_LINK_STARTUP()

namespace NS_PLAT {
namespace {

std::mutex s_dbghelpMutex;

// Converts to UTF-8 in two calls, the first only measuring. The length -1 makes both count the
// terminator: "abc" measures 4, and the final resize trims it to 3. A size of 1 is empty text and
// 0 a failure; both give an empty string.
std::string narrow(const wchar_t* text)
{
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 1) return std::string();
    std::string out(static_cast<size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
    out.resize(static_cast<size_t>(size - 1));
    return out;
}

// The symbol handler, initialised once for the process with its modules.
bool symbolsReady()
{
    // The static's initialiser runs once, so a failed initialisation is remembered and not
    // retried. Callers hold s_dbghelpMutex, because these calls already use the debug-help
    // library.
    static const bool ready = [] {
        ::SymSetOptions(::SymGetOptions() | SYMOPT_LOAD_LINES | SYMOPT_FAIL_CRITICAL_ERRORS | SYMOPT_UNDNAME);
        return ::SymInitialize(::GetCurrentProcess(), nullptr, TRUE) != FALSE;
    }();
    return ready;
}

} // namespace

// Kept out of line so that the function has a frame of its own and the start of the trace does not
// vary with inlining.
__attribute__((noinline)) int captureStack(void** out, int max)
{
    if (max <= 0) return 0;
    // Held for the whole walk, since StackWalk64 calls back into the symbol handler for function
    // tables and module bases.
    std::lock_guard<std::mutex> lock(s_dbghelpMutex);
    if (!symbolsReady()) return 0;
    CONTEXT context{};
    context.ContextFlags = CONTEXT_FULL;
    ::RtlCaptureContext(&context);
    // The walk starts from the registers just captured. StackWalk64 updates both frame and context
    // on each step, so neither may be reset inside the loop.
    STACKFRAME64 frame{};
    frame.AddrPC.Offset = context.Rip;
    frame.AddrPC.Mode = AddrModeFlat;
    frame.AddrFrame.Offset = context.Rsp;
    frame.AddrFrame.Mode = AddrModeFlat;
    frame.AddrStack.Offset = context.Rsp;
    frame.AddrStack.Mode = AddrModeFlat;
    const HANDLE process = ::GetCurrentProcess();
    const HANDLE thread = ::GetCurrentThread();
    int n = 0;
    while (n < max && ::StackWalk64(IMAGE_FILE_MACHINE_AMD64, process, thread, &frame, &context, nullptr,
                                    &::SymFunctionTableAccess64, &::SymGetModuleBase64, nullptr)) {
        if (frame.AddrPC.Offset == 0) break;
        out[n++] = reinterpret_cast<void*>(frame.AddrPC.Offset);
        // A zero return address marks the outermost frame, which has already been stored.
        if (frame.AddrReturn.Offset == 0) break;
    }
    return n;
}

bool describeAddress(const void* address, std::string& symbol, std::string& image)
{
    symbol.clear();
    image.clear();
    HMODULE module = nullptr;
    // The unchanged-refcount flag means the module handle is only borrowed and must not be
    // released with FreeLibrary.
    if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                              static_cast<LPCWSTR>(address), &module))
        return false;
    wchar_t path[MAX_PATH * 4] = {};
    if (::GetModuleFileNameW(module, path, MAX_PATH * 4 - 1) != 0) image = narrow(path);
    std::lock_guard<std::mutex> lock(s_dbghelpMutex);
    // The module is known by now, so a missing symbol handler still gives true, with image filled
    // where its path could be read and symbol empty.
    if (!symbolsReady()) return true;
    // SYMBOL_INFO ends in a one-character name array that runs on into the extra 1024 bytes.
    // SizeOfStruct takes the size of the structure alone; MaxNameLen states the room for the name.
    alignas(SYMBOL_INFO) char buffer[sizeof(SYMBOL_INFO) + 1024];
    auto* info = reinterpret_cast<SYMBOL_INFO*>(buffer);
    info->SizeOfStruct = sizeof(SYMBOL_INFO);
    info->MaxNameLen = 1024;
    DWORD64 displacement = 0;
    if (::SymFromAddr(::GetCurrentProcess(), reinterpret_cast<DWORD64>(address), &displacement, info))
        symbol.assign(info->Name, info->NameLen);
    return true;
}

void forEachModule(void (*visit)(void* context, const char* image, uint64_t base, uint32_t size), void* context)
{
    const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, ::GetCurrentProcessId());
    if (snapshot == INVALID_HANDLE_VALUE) return;
    MODULEENTRY32W entry{};
    // Module32FirstW fails unless dwSize is set beforehand.
    entry.dwSize = sizeof(entry);
    // The image text passed to visit is a temporary that ends with the call, so a visitor must
    // copy what it keeps.
    for (BOOL more = ::Module32FirstW(snapshot, &entry); more; more = ::Module32NextW(snapshot, &entry))
        visit(context, narrow(entry.szExePath).c_str(), reinterpret_cast<uint64_t>(entry.modBaseAddr),
              static_cast<uint32_t>(entry.modBaseSize));
    ::CloseHandle(snapshot);
}

} // namespace NS_PLAT
