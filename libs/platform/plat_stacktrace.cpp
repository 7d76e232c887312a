/*
 * Captures return addresses with backtrace, resolves them through dladdr and lists modules through
 * dl_iterate_phdr. The module walk takes a callback with one data pointer, so ModuleVisit carries
 * the visitor and its context through it.
 */
#include "plat_stacktrace.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <link.h>

#include "plat_startup.h"

PLAT_LINK_STARTUP()

namespace NS_PLAT {
namespace {

struct ModuleVisit {
    void (*visit)(void*, const char*, uint64_t, uint32_t);
    void* context;
};

int moduleCallback(dl_phdr_info* info, size_t, void* data)
{
    const auto* v = static_cast<const ModuleVisit*>(data);
    uint64_t size = 0;
    for (int i = 0; i < info->dlpi_phnum; ++i)
        if (info->dlpi_phdr[i].p_type == PT_LOAD) {
            // The size is the highest segment end relative to the load address, gaps included:
            // segments at 0 of 0x1000 bytes and at 0x2000 of 0x500 bytes give 0x2500.
            const uint64_t end = info->dlpi_phdr[i].p_vaddr + info->dlpi_phdr[i].p_memsz;
            if (end > size) size = end;
        }
    v->visit(v->context, info->dlpi_name ? info->dlpi_name : "", info->dlpi_addr, static_cast<uint32_t>(size));
    // A non-zero result would end the iteration early.
    return 0;
}

} // namespace

int captureStack(void** out, int max)
{
    return max > 0 ? ::backtrace(out, max) : 0;
}

bool describeAddress(const void* address, std::string& symbol, std::string& image)
{
    Dl_info info{};
    if (::dladdr(address, &info) == 0) return false;
    symbol = info.dli_sname ? info.dli_sname : "";
    image = info.dli_fname ? info.dli_fname : "";
    return true;
}

void forEachModule(void (*visit)(void* context, const char* image, uint64_t base, uint32_t size), void* context)
{
    ModuleVisit v{visit, context};
    dl_iterate_phdr(&moduleCallback, &v);
}

} // namespace NS_PLAT
