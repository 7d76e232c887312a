#pragma once
// Platform helpers: file functions over UTF-8 paths (files are opened
// close-on-exec), the executable's name, system error texts, per-thread
// random numbers and the process-wide empty text.

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace NS_CORE {

class Wrapper {
public:
    // UTF-8 to a wide string (UTF-16 where wchar_t has 16 bits, code points
    // where it has 32); false (with a line on standard output) when the text
    // is not UTF-8. An encoded surrogate becomes U+FFFD.
    static bool fromUtf8(const std::string& s, std::wstring& out);
    // A wide string (as above) to UTF-8; a lone surrogate becomes U+FFFD.
    static std::string toUtf8(std::wstring_view s);

    // fopen with the descriptor closed on exec; null on failure.
    static FILE* fopen(const char* path, const char* mode);
    // open with close-on-exec; -1 on failure.
    static int open(const char* path, int flags, int mode);
    // Removes a file; a file refused for its permissions is made writable
    // (0600) and removed again. errno is that of the first removal.
    static int unlink(const char* path);

    // The running executable's file name without its folder.
    static std::string executableName();
    // The system's message text for an error number ("" when it has none).
    static std::string errorText(uint32_t code);

    // A number in 0..n-1 from the calling thread's generator (n must be positive).
    static int random(int n);
    // Seeds the C library's generator once per thread.
    static void seedRandom();

    static const std::string& emptyString();
};

} // namespace NS_CORE
