#pragma once
// What the class library asks of the system about the module it is compiled
// into: the module's own path, found from an address inside it, its
// registry-script resources, and the thread locale that registration runs
// under.

#include "plat_com_types.h"

#include <string>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#endif

namespace plat_com_detail {

#if defined(_WIN32)

// The module this code is compiled into (null when unknown).
inline HMODULE moduleHandle()
{
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(&moduleHandle), &module))
        return nullptr;
    return module;
}

// The module's full path in UTF-16 ("" when unknown); the buffer grows while
// the path fills it, since a cut path is not always terminated.
inline std::wstring modulePathW()
{
    HMODULE module = moduleHandle();
    if (module == nullptr) return {};
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(module, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) return {};
        if (n < path.size()) {
            path.resize(n);
            return path;
        }
        path.resize(path.size() * 2);
    }
}

// The same in UTF-8.
inline std::string modulePath()
{
    const std::wstring wide = modulePathW();
    if (wide.empty()) return {};
    const int n =
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
    if (n > 0)
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr, nullptr);
    return out;
}

// The text of the module's resource of type "REGISTRY" with that number (""
// when there is none).
inline std::string registryResource(UINT id)
{
    HMODULE module = moduleHandle();
    if (module == nullptr) return {};
    HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(id), L"REGISTRY");
    if (found == nullptr) return {};
    HGLOBAL loaded = LoadResource(module, found);
    const DWORD size = SizeofResource(module, found);
    const void* data = loaded ? LockResource(loaded) : nullptr;
    if (data == nullptr) return {};
    return std::string(static_cast<const char*>(data), size);
}

// Registration runs with the thread locale set to the system's default, so
// that texts it formats do not depend on the user's settings.
class SystemLocaleScope {
public:
    SystemLocaleScope() : d_previous(GetThreadLocale()) { SetThreadLocale(LOCALE_SYSTEM_DEFAULT); }
    ~SystemLocaleScope() { SetThreadLocale(d_previous); }
    SystemLocaleScope(const SystemLocaleScope&) = delete;
    SystemLocaleScope& operator=(const SystemLocaleScope&) = delete;

private:
    LCID d_previous;
};

#else

// The module's own path ("" when unknown).
inline std::string modulePath()
{
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&modulePath), &info) == 0 || info.dli_fname == nullptr) return {};
    char buf[PATH_MAX];
    if (realpath(info.dli_fname, buf) != nullptr) return buf;
    return info.dli_fname;
}

// Modules have no resources here: their registry scripts are compiled in.
inline std::string registryResource(UINT)
{
    return {};
}

// Texts of the registration do not depend on a locale here.
class SystemLocaleScope {
public:
    SystemLocaleScope() {}
    ~SystemLocaleScope() {}
    SystemLocaleScope(const SystemLocaleScope&) = delete;
    SystemLocaleScope& operator=(const SystemLocaleScope&) = delete;
};

#endif

} // namespace plat_com_detail
