#pragma once
// Helpers of the fault guard's and the dumps' tests: a fault and a stack
// overflow that the compiler cannot see through, and the program's name as
// dumps carry it.

#include <string>

#include "core_dir.h"
#include "plat_process.h"

namespace pwtest_dump {

// External linkage so that the name is in the dynamic symbol table. The
// sanitizers would stop the store themselves; the fault must reach the guard.
__attribute__((noinline, no_sanitize("address", "undefined"))) inline void faultHere(volatile int* p)
{
    *p = 42;
    asm volatile("" ::: "memory");
}

// Recurses until the stack runs out (the limit only keeps the compiler from
// seeing an endless recursion).
__attribute__((noinline)) inline int overflow(int depth)
{
    volatile char pad[512];
    pad[0] = static_cast<char>(depth);
    if (depth == 1 << 30) return pad[0];
    const int r = overflow(depth + 1) + pad[0];
    asm volatile("" ::: "memory");
    return r;
}

// The executable's base name without ".exe", as dumps are named.
inline std::string programName()
{
    std::string name(NS_CORE::Dir::fileName(NS_PLAT::executablePath()));
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".exe") == 0) name.resize(name.size() - 4);
    return name;
}

} // namespace pwtest_dump
