// Process pieces over the Win32 process, time and error services.
#include "plat_process.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <windows.h>

#include "plat_startup.h"

PLAT_LINK_STARTUP()

namespace NS_PLAT {
namespace {

std::string narrow(const wchar_t* text, int length)
{
    if (length <= 0) return std::string();
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    if (size <= 0) return std::string();
    std::string out(static_cast<size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), size, nullptr, nullptr);
    return out;
}

} // namespace

std::string executablePath()
{
    // The result fills the buffer when the path is too long (without a
    // terminating NUL under some systems): grow it until the path fits.
    std::wstring buf(260, L'\0');
    for (;;) {
        const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return std::string();
        if (n < buf.size()) return narrow(buf.data(), static_cast<int>(n));
        if (buf.size() >= 32768) return std::string();
        buf.resize(buf.size() * 2);
    }
}

std::string executablePathInto(size_t size)
{
    if (size == 0) return std::string();
    std::string buf(size, '\0');
    const DWORD n = ::GetModuleFileNameA(nullptr, buf.data(), static_cast<DWORD>(size));
    // A path that fills the buffer was cut: its last byte may be the
    // terminating NUL or, on some systems, a character of the path.
    buf.resize(n >= size ? size - 1 : n);
    return buf;
}

uint64_t tickCountNs()
{
    static const uint64_t frequency = [] {
        LARGE_INTEGER f;
        ::QueryPerformanceFrequency(&f);
        return static_cast<uint64_t>(f.QuadPart);
    }();
    LARGE_INTEGER now;
    ::QueryPerformanceCounter(&now);
    const uint64_t ticks = static_cast<uint64_t>(now.QuadPart);
    return ticks / frequency * 1000000000ull + ticks % frequency * 1000000000ull / frequency;
}

uint64_t tickCountMs()
{
    return ::GetTickCount64();
}

uint32_t processId()
{
    return static_cast<uint32_t>(::GetCurrentProcessId());
}

uint32_t threadId()
{
    return static_cast<uint32_t>(::GetCurrentThreadId());
}

std::string computerName()
{
    wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    if (!::GetComputerNameW(name, &size)) return std::string();
    return narrow(name, static_cast<int>(size));
}

std::string platformName()
{
#if defined(__x86_64__)
    return "win_x86_64";
#else
    return "win";
#endif
}

std::string errorText(int code)
{
    wchar_t* buffer = nullptr;
    const DWORD n =
        ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                         nullptr, static_cast<DWORD>(code), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                         reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text = narrow(buffer, static_cast<int>(n));
    if (buffer) ::LocalFree(buffer);
    // The system's texts end with a line break.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return text;
}

std::string crtErrorText(int err)
{
    char buf[256] = {};
    if (::strerror_s(buf, sizeof(buf), err) != 0) return std::string();
    return buf;
}

int lastError()
{
    return static_cast<int>(::GetLastError());
}

std::string lastErrorText()
{
    return errorText(lastError());
}

bool setEnvironment(const std::string& name, const std::string& value)
{
    // The C runtime's copy and the process's own, which CreateProcess hands on.
    return ::_putenv_s(name.c_str(), value.c_str()) == 0;
}

bool removeEnvironment(const std::string& name)
{
    // An empty value removes the variable.
    return ::_putenv_s(name.c_str(), "") == 0;
}

void setTimeZone(const char* tz)
{
    ::_putenv_s("TZ", tz);
    ::_tzset();
}

bool timeZoneRulesApply()
{
    return false;
}

} // namespace NS_PLAT
