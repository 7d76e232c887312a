#pragma once
// Names of a position in the source, made at compile time into static storage:
//
//     PW_SITE_FILE   "kutl_tcplisten"      the file's base name without
//                                          directory and extension (check sites)
//     PW_SITE_LINE   "kutl_tcplisten:75"   the same and the line (timer names:
//                                          a timer keeps only the pointer)

#include <cstddef>

namespace NS_CORE {

// Base name of a path without directory and extension, computed at compile time.
template <size_t N>
struct SiteName {
    char text[N] = {};
    constexpr explicit SiteName(const char (&path)[N])
    {
        size_t start = 0, end = N - 1;
        for (size_t i = 0; i + 1 < N; ++i)
            if (path[i] == '/' || path[i] == '\\') start = i + 1;
        for (size_t i = N - 1; i > start; --i)
            if (path[i - 1] == '.') {
                end = i - 1;
                break;
            }
        size_t j = 0;
        for (size_t i = start; i < end; ++i) text[j++] = path[i];
        text[j] = 0;
    }
};

// "<base name>:<line>" of a path and line, computed at compile time.
template <size_t N>
struct SiteLine {
    char text[N + 12] = {};
    constexpr SiteLine(const char (&path)[N], int line)
    {
        const SiteName<N> base(path);
        size_t j = 0;
        while (base.text[j]) {
            text[j] = base.text[j];
            ++j;
        }
        text[j++] = ':';
        char digits[12] = {};
        int n = 0;
        unsigned v = line > 0 ? static_cast<unsigned>(line) : 0u;
        do {
            digits[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v != 0);
        while (n > 0) text[j++] = digits[--n];
        text[j] = 0;
    }
};

} // namespace NS_CORE

#define PW_SITE_FILE                                                                                                   \
    ([]() -> const char* {                                                                                             \
        static constexpr ::NS_CORE::SiteName<sizeof(__FILE_NAME__)> s_site(__FILE_NAME__);                             \
        return s_site.text;                                                                                            \
    }())

#define PW_SITE_LINE                                                                                                   \
    ([]() -> const char* {                                                                                             \
        static constexpr ::NS_CORE::SiteLine<sizeof(__FILE_NAME__)> s_site(__FILE_NAME__, __LINE__);                   \
        return s_site.text;                                                                                            \
    }())
