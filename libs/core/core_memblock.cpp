#include "core_memblock.h"

#include <cxxabi.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "core_assert.h"

namespace NS_CORE {

MemBlock::MemBlock(const void* bytes, size_t n)
{
    if (!bytes || n == 0) return;
    void* p = std::malloc(n);
    if (!CHECKF(p != nullptr, static_cast<uint64_t>(n))) throw std::bad_alloc();
    std::memcpy(p, bytes, n);
    data = static_cast<uint8_t*>(p);
    size = n;
}

std::string TypeName(const std::type_info& type)
{
    int status = 0;
    char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    // The demangled text is malloc memory, freed once copied; on failure the mangled name is
    // returned.
    if (status != 0 || !name) {
        std::free(name);
        return type.name();
    }
    std::string result(name);
    std::free(name);
    return result;
}

} // namespace NS_CORE
