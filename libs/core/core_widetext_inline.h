#pragma once
// Wide texts of either unit width. A 16-bit unit (wchar_t on Windows, char16_t)
// holds UTF-16, with a surrogate pair for a code point beyond U+FFFF; a 32-bit
// unit (wchar_t elsewhere, char32_t) holds the code point itself. The same
// code serves both: the width is chosen at compile time from the unit's size.
// A lone surrogate, and a value beyond U+10FFFF, becomes U+FFFD, as in every
// other conversion of the system.

#include <string>
#include <string_view>

namespace NS_CORE {

struct WideText {
    static constexpr char32_t Replacement = 0xFFFD;

    static constexpr bool isSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }
    static constexpr bool isHighSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
    static constexpr bool isLowSurrogate(char32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

    // Code points as units of the given width; surrogates and values beyond
    // U+10FFFF become U+FFFD.
    template <class Unit>
    static std::basic_string<Unit> fromCodePoints(std::u32string_view points)
    {
        static_assert(sizeof(Unit) == 2 || sizeof(Unit) == 4, "a wide unit has 16 or 32 bits");
        std::basic_string<Unit> out;
        out.reserve(points.size());
        for (char32_t c : points) {
            if (c > 0x10FFFF || isSurrogate(c)) c = Replacement;
            if constexpr (sizeof(Unit) == 2) {
                if (c > 0xFFFF) {
                    c -= 0x10000;
                    out += static_cast<Unit>(0xD800 + (c >> 10));
                    out += static_cast<Unit>(0xDC00 + (c & 0x3FF));
                    continue;
                }
            }
            out += static_cast<Unit>(c);
        }
        return out;
    }

    // Units of the given width as UTF-8. With 16-bit units a high surrogate
    // followed by a low one is one code point; any other surrogate is lone.
    template <class Unit>
    static std::string toUtf8(std::basic_string_view<Unit> text)
    {
        static_assert(sizeof(Unit) == 2 || sizeof(Unit) == 4, "a wide unit has 16 or 32 bits");
        std::string out;
        out.reserve(text.size());
        for (size_t i = 0; i < text.size(); ++i) {
            char32_t c = static_cast<char32_t>(text[i]);
            if constexpr (sizeof(Unit) == 2) {
                c &= 0xFFFF;
                if (isHighSurrogate(c) && i + 1 < text.size() &&
                    isLowSurrogate(static_cast<char32_t>(text[i + 1]) & 0xFFFF)) {
                    const char32_t low = static_cast<char32_t>(text[++i]) & 0xFFFF;
                    c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                }
            }
            appendUtf8(out, c);
        }
        return out;
    }

    // One code point as UTF-8; surrogates and values beyond U+10FFFF are
    // written as U+FFFD.
    static void appendUtf8(std::string& out, char32_t c)
    {
        if (c > 0x10FFFF || isSurrogate(c)) c = Replacement;
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
};

} // namespace NS_CORE
