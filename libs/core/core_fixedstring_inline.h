#pragma once
// FixedString<N>: a text in N bytes, always zero-terminated. A text too long
// for it is a check failure and is cut before the character that reached into
// the last byte, so UTF-8 text stays valid.

#include <cstddef>
#include <string_view>

#include "core_assert.h"

namespace NS_CORE {

template <size_t N>
class FixedString {
    static_assert(N >= 2);

public:
    FixedString() noexcept { d_text[0] = 0; }
    explicit FixedString(const char* text) { set(text); }

    void set(const char* text) { Copy(d_text, text); }
    const char* c_str() const noexcept { return d_text; }
    std::string_view view() const noexcept { return std::string_view(d_text); }

    // Fills dest as the constructor does.
    static void Copy(char (&dest)[N], const char* text)
    {
        if (!text) text = "";
        size_t i = 0;
        for (; i < N; ++i) {
            dest[i] = text[i];
            if (text[i] == 0) {
                for (size_t k = i + 1; k < N; ++k) dest[k] = 0;
                return;
            }
        }
        CHECKF(false, "%d '%100S'", static_cast<int>(N), text);
        size_t k = N - 1;
        while (k > 0 && (static_cast<unsigned char>(dest[k]) & 0xC0) == 0x80) dest[k--] = 0;
        dest[k] = 0;
    }

private:
    char d_text[N];
};

} // namespace NS_CORE
