#pragma once
// Timer names made of the declaring file's base name and line ("main:53"),
// built at compile time into static storage, since a timer keeps only the
// pointer to its name.

#include <cstddef>

namespace PortwellTimerName {

template <size_t N>
struct Site {
    char text[N + 12] = {};
    constexpr Site(const char (&path)[N], int line)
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
        text[j++] = ':';
        char digits[11] = {};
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

} // namespace PortwellTimerName

// "<file base name>:<line>" of the place where it is written.
#define PORTWELL_TIMER_NAME()                                                                      \
    ([]() -> const char* {                                                                         \
        static constexpr ::PortwellTimerName::Site<sizeof(__FILE_NAME__)> s_name(__FILE_NAME__, __LINE__); \
        return s_name.text;                                                                        \
    }())
