#pragma once
// The calling process's id without linking the layer: test helpers that every
// test program shares (temporary folders) use it, also in programs that do
// not link the platform library.

#include <cstdint>

#if defined(_WIN32)
#include <process.h>
#else
#include <unistd.h>
#endif

namespace NS_PLAT {

inline uint32_t currentProcessId()
{
#if defined(_WIN32)
    return static_cast<uint32_t>(::_getpid());
#else
    return static_cast<uint32_t>(::getpid());
#endif
}

} // namespace NS_PLAT
