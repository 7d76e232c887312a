// UTF-16 <-> UTF-8 conversion with U+FFFD for anything malformed, and on
// Linux the code-page converters over it.

#include "plat_com_text.h"

#include "plat_com_runtime.h"

#include <cstring>

namespace NS_PLAT {

namespace {

// Converts text between UTF-16 and UTF-8 by decoding to code points and encoding them again, with
// U+FFFD in place of malformed input. toUtf8 decodes UTF-16 and passes each code point to this
// encoder, which picks one to four bytes by range; utf8ToUtf16 does the reverse in a single loop.
// The BSTR and NUL-terminated forms, and outside Windows the two code-page converters, are thin
// layers over that pair. This encoder does not check its input, so callers must replace surrogates
// first.
void appendUtf8(std::string& out, char32_t cp)
{
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Converts; counts replaced lone surrogates.
std::string toUtf8(std::u16string_view text, int* replaced)
{
    std::string out;
    // Three bytes per unit is the worst case, as a surrogate pair turns two units into four bytes,
    // so the string never regrows.
    out.reserve(text.size() * 3);
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
                // For D83D DE00 this gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The extra step of i
                // skips the low half, which would otherwise be replaced as a lone surrogate.
                c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
                ++i;
            } else {
                c = 0xFFFD;
                if (replaced) ++*replaced;
            }
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            c = 0xFFFD;
            if (replaced) ++*replaced;
        }
        appendUtf8(out, c);
    }
    return out;
}

size_t u16len(const char16_t* s)
{
    size_t n = 0;
    while (s[n] != 0) ++n;
    return n;
}

} // namespace

std::string utf16ToUtf8(std::u16string_view text)
{
    return toUtf8(text, nullptr);
}

std::u16string utf8ToUtf16(std::string_view text)
{
    std::u16string out;
    out.reserve(text.size());
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        unsigned char b = s[i];
        char32_t cp = 0xFFFD;
        size_t len = 1;
        if (b < 0x80) {
            cp = b;
        } else {
            size_t need = 0;
            char32_t min = 0;
            // C0 and C1 are left out because they could only begin overlong forms, and F5 upwards
            // because they would exceed U+10FFFF. Those bytes and stray continuation bytes keep
            // need at 0 and are replaced singly.
            if (b >= 0xC2 && b <= 0xDF) {
                need = 1;
                cp = b & 0x1F;
                min = 0x80;
            } else if (b >= 0xE0 && b <= 0xEF) {
                need = 2;
                cp = b & 0x0F;
                min = 0x800;
            } else if (b >= 0xF0 && b <= 0xF4) {
                need = 3;
                cp = b & 0x07;
                min = 0x10000;
            }
            bool ok = need > 0;
            size_t k = 1;
            for (; ok && k <= need; ++k) {
                // The bounds test must come first, as the text need not end in a NUL. On failure k
                // stays at the offending byte, which the length chosen below depends on.
                if (i + k >= n || (s[i + k] & 0xC0) != 0x80) {
                    ok = false;
                    break;
                }
                cp = (cp << 6) | (s[i + k] & 0x3F);
            }
            // The lead byte alone does not rule out every bad value: E0 80 80 decodes to 0, below
            // the minimum of 0x800, and ED A0 80 to the surrogate D800.
            bool inRange = !(cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF));
            if (ok && inRange) {
                len = need + 1;
            } else {
                // E2 82 41 stops at k = 2, so E2 82 becomes one U+FFFD and 41 is read next. E0 80
                // 80 is complete but overlong, so len is 1 and the two 80 bytes are then replaced
                // too, three in all.
                cp = 0xFFFD;
                // A truncated sequence is replaced as a whole; an out-of-range one
                // (overlong, surrogate, beyond U+10FFFF) byte by byte.
                len = (!ok && need > 0 && k > 1) ? k : 1;
            }
        }
        if (cp >= 0x10000) {
            // U+1F600 leaves 0xF600, whose upper ten bits, 0x3D, give D83D and lower ten, 0x200,
            // give DE00.
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += len;
    }
    return out;
}

std::string utf16zToUtf8(const char16_t* text)
{
    if (text == nullptr) return {};
    return utf16ToUtf8(std::u16string_view(text, u16len(text)));
}

std::string bstrToUtf8(BSTR text)
{
    return utf16zToUtf8(reinterpret_cast<const char16_t*>(text));
}

BSTR utf8ToBstr(std::string_view text)
{
    std::u16string w = utf8ToUtf16(text);
    // The explicit length carries embedded NULs into the BSTR, though bstrToUtf8 would stop at the
    // first one.
    return SysAllocStringLen(reinterpret_cast<const OLECHAR*>(w.data()), static_cast<UINT>(w.size()));
}

} // namespace NS_PLAT

// The code-page converters of the stand-in (Windows has its own).
#if !defined(_WIN32)

int WideCharToMultiByte(UINT, DWORD, LPCWCH lpWideCharStr, int cchWideChar, LPSTR lpMultiByteStr, int cbMultiByte,
                        LPCCH, LPBOOL lpUsedDefaultChar)
{
    if (lpWideCharStr == nullptr || cchWideChar == 0 || cchWideChar < -1 || cbMultiByte < 0) return 0;
    if (cbMultiByte > 0 && lpMultiByteStr == nullptr) return 0;
    // With -1 the terminating NUL is counted and converted like any other unit. With an explicit
    // length the output gets no terminator unless the source range includes one.
    size_t len = cchWideChar == -1 ? NS_PLAT::u16len(lpWideCharStr) + 1 : static_cast<size_t>(cchWideChar);
    int replaced = 0;
    std::string out = NS_PLAT::toUtf8(std::u16string_view(lpWideCharStr, len), &replaced);
    // Set before the size checks, so a size query or a call with too small a buffer reports
    // replacements too.
    if (lpUsedDefaultChar) *lpUsedDefaultChar = replaced > 0 ? TRUE : FALSE;
    if (out.size() > static_cast<size_t>(INT32_MAX)) return 0;
    int needed = static_cast<int>(out.size());
    if (cbMultiByte == 0) return needed;
    // Nothing is written when the buffer is too small; there is no partial result.
    if (needed > cbMultiByte) return 0;
    std::memcpy(lpMultiByteStr, out.data(), out.size());
    return needed;
}

int MultiByteToWideChar(UINT, DWORD, LPCCH lpMultiByteStr, int cbMultiByte, LPWSTR lpWideCharStr, int cchWideChar)
{
    if (lpMultiByteStr == nullptr || cbMultiByte == 0 || cbMultiByte < -1 || cchWideChar < 0) return 0;
    if (cchWideChar > 0 && lpWideCharStr == nullptr) return 0;
    size_t len = cbMultiByte == -1 ? std::strlen(lpMultiByteStr) + 1 : static_cast<size_t>(cbMultiByte);
    std::u16string out = NS_PLAT::utf8ToUtf16(std::string_view(lpMultiByteStr, len));
    if (out.size() > static_cast<size_t>(INT32_MAX)) return 0;
    // Counts UTF-16 units, not bytes, hence the multiplication in the copy below. The bytes C3 A9
    // with a length of 2 need 1 unit, and with -1 and a NUL after them, 2.
    int needed = static_cast<int>(out.size());
    if (cchWideChar == 0) return needed;
    if (needed > cchWideChar) return 0;
    std::memcpy(lpWideCharStr, out.data(), out.size() * sizeof(char16_t));
    return needed;
}
#endif
