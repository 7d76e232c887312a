#pragma once
// Stack walking and address lookup for stack traces: the unwinder and the
// dynamic loader's symbols on Linux, the debug-help library on Windows.

#include <cstdint>
#include <string>

namespace NS_PLAT {

// Fills out with up to max return addresses of the calling thread, innermost
// first; the first is within captureStack's caller (or a frame or two of the
// unwinder above it). The count.
int captureStack(void** out, int max);

// The raw symbol name (as the loader or the debug-help library knows it,
// mangled or not; empty when unknown) and the image path of the module that
// holds address. False when no module holds it.
bool describeAddress(const void* address, std::string& symbol, std::string& image);

// Calls visit for every module of the process: image path, load address and
// size in bytes.
void forEachModule(void (*visit)(void* context, const char* image, uint64_t base, uint32_t size), void* context);

} // namespace NS_PLAT
