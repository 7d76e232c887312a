// regsvr: (un)registers an in-process COM server through its entry points,
// or prints the registry.
//
//   regsvr register <library>         DllRegisterServer
//   regsvr unregister <library>       DllUnregisterServer
//   regsvr install-user <library>     DllInstall(TRUE, "user"): for this user only
//   regsvr uninstall-user <library>   DllInstall(FALSE, "user")
//   regsvr dump                       the registry, keys sorted
//
// The registry file is the one PORTWELL_REGISTRY names (else the
// installation's settings/registry.reg). Exit code 0 on success, 1 when the
// library or the registry fails, 2 for a usage error.

#include "plat_com_registry.h"
#include "plat_com_runtime.h"

#include <dlfcn.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int usage()
{
    std::fprintf(stderr, "usage: regsvr register|unregister|install-user|uninstall-user <library>\n"
                         "       regsvr dump\n");
    return 2;
}

std::string hrText(HRESULT hr)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(hr));
    return buf;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) return usage();
    std::string verb = argv[1];
    if (verb == "dump") {
        if (argc != 2) return usage();
        std::string text;
        HRESULT hr = NS_PLAT::ComRegistry::dump(text);
        if (FAILED(hr)) return 1; // the layer has written the reason
        std::fwrite(text.data(), 1, text.size(), stdout);
        return 0;
    }
    if (argc != 3) return usage();
    const char* entry = nullptr;
    bool install = false;
    if (verb == "register")
        entry = "DllRegisterServer";
    else if (verb == "unregister")
        entry = "DllUnregisterServer";
    else if (verb == "install-user" || verb == "uninstall-user") {
        entry = "DllInstall";
        install = verb == "install-user";
    } else {
        return usage();
    }

    char full[PATH_MAX];
    if (realpath(argv[2], full) == nullptr) {
        std::fprintf(stderr, "regsvr: cannot find '%s': %s\n", argv[2], std::strerror(errno));
        return 1;
    }
    void* lib = dlopen(full, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        const char* err = dlerror();
        std::fprintf(stderr, "regsvr: cannot load '%s': %s\n", full, err ? err : "unknown error");
        return 1;
    }
    void* sym = dlsym(lib, entry);
    if (sym == nullptr) {
        std::fprintf(stderr, "regsvr: '%s' has no %s\n", full, entry);
        return 1;
    }
    HRESULT hr;
    if (std::strcmp(entry, "DllInstall") == 0)
        hr = reinterpret_cast<PFN_DllInstall>(sym)(install ? TRUE : FALSE, u"user");
    else
        hr = reinterpret_cast<PFN_DllRegisterServer>(sym)();
    if (FAILED(hr)) {
        std::fprintf(stderr, "regsvr: %s of '%s' failed with HRESULT %s\n", entry, full, hrText(hr).c_str());
        return 1;
    }
    std::printf("regsvr: %s of '%s' succeeded (registry '%s')\n", entry, full,
                NS_PLAT::ComRegistry::filePath().c_str());
    return 0;
}
