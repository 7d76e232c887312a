#pragma once
// Basic types of the COM layer: result codes, GUIDs, strings, VARIANT,
// SAFEARRAY and DISPPARAMS, under the names COM code is written against.
//
// On Windows they are the system's own (the SDK headers, ole32 and
// oleaut32); on Linux they are this layer's stand-ins, whose binary layout is
// the layer's own (one shared library, libcomrt.so). Either way:
// - PLAT_COM_API marks the layer's own functions, PLAT_COM_EXPORT the entry
//   points a module exports (DllGetClassObject, ...);
// - OLESTR("text") is a literal of OLECHAR, the UTF-16 unit of COM texts
//   (wchar_t on Windows, char16_t on Linux);
// - NS_PLAT::parseGuid, guidLiteral, guidToString and guidFromString read
//   and write the "{...}" form.

#if defined(_WIN32)
#include "plat_com_types_win.h"
#else
#include "plat_com_types_linux.h"
#endif

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>

namespace NS_PLAT {

namespace detail {
constexpr int guidHexDigit(char c)
{
    return (c >= '0' && c <= '9')   ? c - '0'
           : (c >= 'a' && c <= 'f') ? c - 'a' + 10
           : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                    : -1;
}
} // namespace detail

// Parses "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (braces required, hex
// digits of either case). Returns false, leaving `out` untouched, on any
// other text. `len` is the text's length in characters.
template <class Char>
constexpr bool parseGuid(const Char* text, size_t len, GUID& out)
{
    if (text == nullptr || len != 38 || text[0] != '{' || text[37] != '}') return false;
    uint8_t b[16] = {};
    size_t pos = 1;
    int byte = 0;
    for (int group : {4, 2, 2, 2, 6}) {
        for (int i = 0; i < group; ++i) {
            int hi = text[pos] < 128 ? detail::guidHexDigit(static_cast<char>(text[pos])) : -1;
            int lo = text[pos + 1] < 128 ? detail::guidHexDigit(static_cast<char>(text[pos + 1])) : -1;
            if (hi < 0 || lo < 0) return false;
            b[byte++] = static_cast<uint8_t>(hi * 16 + lo);
            pos += 2;
        }
        if (pos < 37) {
            if (text[pos] != '-') return false;
            ++pos;
        }
    }
    if (pos != 37) return false;
    GUID g{};
    g.Data1 = (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
    g.Data2 = static_cast<uint16_t>((b[4] << 8) | b[5]);
    g.Data3 = static_cast<uint16_t>((b[6] << 8) | b[7]);
    for (int i = 0; i < 8; ++i) g.Data4[i] = b[8 + i];
    out = g;
    return true;
}

// A GUID from a literal, checked while compiling:
//   inline constexpr IID IID_IFoo = NS_PLAT::guidLiteral("{...}");
template <size_t N>
consteval GUID guidLiteral(const char (&text)[N])
{
    GUID g{};
    if (!parseGuid(text, N - 1, g)) throw "malformed GUID literal";
    return g;
}

// GUID as "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (upper-case hex), the form
// parseGuid reads.
inline std::string guidToString(REFGUID g)
{
    char buf[40];
    std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", static_cast<unsigned>(g.Data1),
                  g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                  g.Data4[7]);
    return buf;
}

// Parses that form (either case) from UTF-8.
inline bool guidFromString(const std::string& text, GUID& out)
{
    return parseGuid(text.c_str(), text.size(), out);
}

} // namespace NS_PLAT
