#include "core_varargs.h"

#include <cstdio>
#include <cstring>

#include "core_assert.h"

namespace NS_CORE {

namespace {

// Appends a text under width, precision and the '-' flag; 'S' cuts to the width with "...".
void putText(std::string& out, const VarArgs::Spec& spec, const char* data, size_t size)
{
    // Covers a null C string and also a string_view without data; the placeholder still obeys
    // width and precision below.
    if (!data) {
        data = "(null)";
        size = 6;
    }
    const size_t width = spec.width > 0 ? static_cast<size_t>(spec.width) : 0;
    // For 'S' the width is a maximum, not a minimum, so short text is never padded.
    if (spec.conversion == 'S') {
        if (width >= 1 && size > width) {
            if (width >= 4) {
                // The dots count towards the width: a 20-character text under %10S gives 7
                // characters plus "...", 10 in all.
                out.append(data, width - 3);
                out.append("...", 3);
                return;
            }
            // Widths 1 to 3 leave no room for a character and the dots, so they count as a caller
            // error and the text is cut without dots.
            GASSERT(false);
            out.append(data, width);
            return;
        }
        size_t len = size;
        if (spec.precision > 0 && static_cast<size_t>(spec.precision) < len) len = static_cast<size_t>(spec.precision);
        out.append(data, len);
        return;
    }
    size_t len = size;
    // Only a precision above zero limits the text; 0 and negative values both mean no limit.
    if (spec.precision > 0 && static_cast<size_t>(spec.precision) < len) len = static_cast<size_t>(spec.precision);
    const size_t pad = width > len ? width - len : 0;
    if (spec.flags & VarArgs::F_LEFT) {
        out.append(data, len);
        out.append(pad, ' ');
    } else {
        out.append(pad, ' ');
        out.append(data, len);
    }
}

// Digits of a magnitude, written right to left into the end of buf; returns the first digit.
char* toDigits(uint64_t v, unsigned base, bool upper, char* end)
{
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    char* p = end;
    // The body runs before the test so that zero still yields one digit, "0".
    do {
        *--p = digits[v % base];
        v /= base;
    } while (v != 0);
    return p;
}

// The integer engine: magnitude, its sign and the base come from the caller.
void putNumber(std::string& out, const VarArgs::Spec& spec, uint64_t magnitude, bool negative, bool signedConv,
               unsigned base, bool upper)
{
    char buf[32];
    char* end = buf + sizeof(buf);
    char* first = toDigits(magnitude, base, upper, end);
    const size_t digits = static_cast<size_t>(end - first);

    char sign = 0;
    if (magnitude != 0 && signedConv) {
        if (negative)
            sign = '-';
        else if (spec.flags & VarArgs::F_BLANK)
            sign = ' ';
        else if (spec.flags & VarArgs::F_PLUS)
            sign = '+';
    }
    uint32_t flags = spec.flags;
    int32_t width = spec.width;
    if (spec.precision > 0) {
        width = spec.precision;
        flags |= VarArgs::F_ZERO;
    }
    const size_t total = digits + (sign ? 1 : 0);
    const size_t w = width > 0 ? static_cast<size_t>(width) : 0;
    const size_t pad = w > total ? w - total : 0;
    if (flags & VarArgs::F_ZERO) {
        if (sign) out.push_back(sign);
        out.append(pad, '0');
        out.append(first, digits);
    } else if (flags & VarArgs::F_LEFT) {
        if (sign) out.push_back(sign);
        out.append(first, digits);
        out.append(pad, ' ');
    } else {
        out.append(pad, ' ');
        if (sign) out.push_back(sign);
        out.append(first, digits);
    }
}

bool isIntConversion(char c)
{
    return c == 'd' || c == 'i' || c == 'u' || c == 'o' || c == 'x' || c == 'X';
}

bool isDoubleConversion(char c)
{
    return c == 'a' || c == 'A' || c == 'e' || c == 'E' || c == 'f' || c == 'F' || c == 'g' || c == 'G';
}

// Signed value v, its bits in the argument's own width as u.
void appendDigits(std::string& out, const VarArgs::Spec& spec, int64_t v, uint64_t u)
{
    switch (spec.conversion) {
    case 'd':
    case 'i': {
        const bool neg = v < 0;
        // Negating in unsigned arithmetic keeps the lowest int64_t value defined; its magnitude
        // does not fit in a signed 64-bit integer.
        const uint64_t mag = neg ? (~static_cast<uint64_t>(v) + 1u) : static_cast<uint64_t>(v);
        putNumber(out, spec, mag, neg, true, 10, false);
        break;
    }
    case 'u': putNumber(out, spec, u, false, false, 10, false); break;
    case 'o': putNumber(out, spec, u, false, false, 8, false); break;
    case 'x': putNumber(out, spec, u, false, false, 16, false); break;
    case 'X': putNumber(out, spec, u, false, false, 16, true); break;
    default: break;
    }
}

// Both forms of the value are passed on because sign extension would spoil the unsigned
// conversions: an int16_t of -1 prints "-1" with %d but "ffff" with %x, since it is first cast to
// the unsigned type of its own width.
template <typename T>
void appendIntOf(std::string& out, const VarArgs::Spec& spec, T v)
{
    if (isIntConversion(spec.conversion)) {
        using U = std::make_unsigned_t<T>;
        appendDigits(out, spec, static_cast<int64_t>(v), static_cast<uint64_t>(static_cast<U>(v)));
    } else if (spec.conversion == 'c') {
        VarArgs::appendChar(out, spec, static_cast<char>(v));
    } else {
        VarArgs::handleMismatch(out, spec, 332);
    }
}

} // namespace

// Handles the rest of the format when no argument is left to consume. Literal text is still
// copied, and each conversion found is a mismatch and is counted in specCount.
bool VarArgs::formatArgs(std::string& out, int& specCount, const char* format, const char* pos)
{
    Spec spec;
    const char* next = nullptr;
    while (nextSpec(out, specCount, format, pos, spec, next)) {
        handleMismatch(out, spec, 540);
        pos = next;
        spec = Spec();
    }
    return true;
}

bool VarArgs::nextSpec(std::string& out, int& specCount, const char* format, const char* pos, Spec& spec,
                       const char*& next)
{
    const char* p = pos ? pos : "";
    for (;;) {
        const char* pct = std::strchr(p, '%');
        if (!pct) {
            out.append(p);
            next = p + std::strlen(p);
            return false;
        }
        out.append(p, static_cast<size_t>(pct - p));
        if (pct[1] == '%') {
            out.push_back('%');
            p = pct + 2;
            continue;
        }
        if (pct[1] == 0) {
            out.push_back('%');
            next = pct + 1;
            return false;
        }
        ++specCount;
        spec = Spec();
        spec.format = format;
        p = pct + 1;
        for (;; ++p) {
            if (*p == '-')
                spec.flags |= F_LEFT;
            else if (*p == '0')
                spec.flags |= F_ZERO;
            else if (*p == '+')
                spec.flags |= F_PLUS;
            else if (*p == ' ')
                spec.flags |= F_BLANK;
            else if (*p == '#') {
            } else
                break;
        }
        auto readNumber = [&p]() {
            int32_t n = 0;
            while (*p >= '0' && *p <= '9') {
                if (n <= (0x7fffffff - 9) / 10) n = n * 10 + (*p - '0');
                ++p;
            }
            return n;
        };
        spec.width = readNumber();
        if (*p == '.') {
            ++p;
            spec.precision = readNumber();
        }
        if (*p == 'h') {
            ++p;
            if (*p == 'h') ++p;
        } else if (*p == 'l') {
            ++p;
            if (*p == 'l') ++p;
        } else if (*p == 'L' || *p == 'j' || *p == 't' || *p == 'z') {
            ++p;
        }
        if (*p == 0) {
            next = p;
            return false;
        }
        spec.conversion = *p;
        next = p + 1;
        return true;
    }
}

void VarArgs::appendString(std::string& out, const Spec& spec, std::string_view s)
{
    if (spec.conversion != 's' && spec.conversion != 'S') {
        handleMismatch(out, spec, 261);
        return;
    }
    putText(out, spec, s.data(), s.size());
}

void VarArgs::appendCString(std::string& out, const Spec& spec, const char* s)
{
    // Only the address is printed here, so the characters are not read.
    if (spec.conversion == 'p') {
        appendPointer(out, spec, s);
        return;
    }
    if (spec.conversion != 's' && spec.conversion != 'S') {
        handleMismatch(out, spec, 261);
        return;
    }
    putText(out, spec, s, s ? std::strlen(s) : 0);
}

void VarArgs::appendChar(std::string& out, const Spec& spec, char c)
{
    if (spec.conversion == 'c') {
        // A zero character adds nothing, not even padding, which keeps embedded zeros out of the
        // text.
        if (c == 0) return;
        const size_t pad = spec.width > 1 ? static_cast<size_t>(spec.width - 1) : 0;
        if (spec.flags & F_LEFT) {
            out.push_back(c);
            out.append(pad, ' ');
        } else {
            out.append(pad, ' ');
            out.push_back(c);
        }
        return;
    }
    if (isIntConversion(spec.conversion)) {
        // Going through signed char gives the same result whether plain char is signed or not:
        // byte 0xFF prints -1 with %d and ffffffff with %x.
        const int32_t v = static_cast<signed char>(c);
        appendDigits(out, spec, v, static_cast<uint32_t>(v));
        return;
    }
    handleMismatch(out, spec, 367);
}

// Besides the integer conversions, which print 1 or 0, a bool has two of its own: %b for
// true/false and %y for yes/no.
void VarArgs::appendBool(std::string& out, const Spec& spec, bool b)
{
    if (spec.conversion == 'b') {
        putText(out, spec, b ? "true" : "false", b ? 4 : 5);
    } else if (spec.conversion == 'y') {
        putText(out, spec, b ? "yes" : "no", b ? 3 : 2);
    } else if (isIntConversion(spec.conversion)) {
        appendDigits(out, spec, b ? 1 : 0, b ? 1u : 0u);
    } else {
        handleMismatch(out, spec, 430);
    }
}

void VarArgs::appendInt(std::string& out, const Spec& spec, int16_t v)
{
    appendIntOf(out, spec, v);
}
void VarArgs::appendInt(std::string& out, const Spec& spec, uint16_t v)
{
    appendIntOf(out, spec, v);
}
void VarArgs::appendInt(std::string& out, const Spec& spec, int32_t v)
{
    appendIntOf(out, spec, v);
}
void VarArgs::appendInt(std::string& out, const Spec& spec, uint32_t v)
{
    appendIntOf(out, spec, v);
}
void VarArgs::appendInt(std::string& out, const Spec& spec, int64_t v)
{
    appendIntOf(out, spec, v);
}
void VarArgs::appendInt(std::string& out, const Spec& spec, uint64_t v)
{
    appendIntOf(out, spec, v);
}

void VarArgs::appendDouble(std::string& out, const Spec& spec, double d)
{
    if (!isDoubleConversion(spec.conversion)) {
        handleMismatch(out, spec, 500);
        return;
    }
    // The small format built here carries only precision and conversion; width and '-' are applied
    // to the finished text by putText.
    char fmt[24];
    if (spec.precision < 0)
        std::snprintf(fmt, sizeof(fmt), "%%%c", spec.conversion);
    else
        std::snprintf(fmt, sizeof(fmt), "%%.%d%c", spec.precision, spec.conversion);
    Spec textSpec = spec;
    // The precision is already used up. Left in place, putText would take it as a length limit and
    // cut "3.14" from %.2f down to "3.".
    textSpec.precision = -1;
    char buf[24];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    const int n = std::snprintf(buf, sizeof(buf), fmt, d);
    if (n <= 0) return;
    // snprintf returns the full length needed even when it truncates, so n equal to the buffer
    // size already means a lost character.
    if (static_cast<size_t>(n) < sizeof(buf)) {
        putText(out, textSpec, buf, static_cast<size_t>(n));
        return;
    }
    // Longer than the local buffer: print it whole.
    std::string big(static_cast<size_t>(n) + 1, '\0');
    // The extra byte in big holds the terminator; only n characters are passed on.
    std::snprintf(big.data(), big.size(), fmt, d);
#pragma GCC diagnostic pop
    putText(out, textSpec, big.data(), static_cast<size_t>(n));
}

void VarArgs::appendPointer(std::string& out, const Spec& spec, const void* p)
{
    if (spec.conversion != 'p') {
        handleMismatch(out, spec, 327);
        return;
    }
    if (!p) {
        putText(out, spec, "(nil)", 5);
        return;
    }
    out.append("0x", 2);
    Spec digits = spec;
    // The "0x" already written takes two places of the width, so %10p leaves 8 for the digits.
    // Small widths stop at 0 rather than going negative.
    if (digits.width > 0) digits.width = digits.width > 2 ? digits.width - 2 : 0;
    putNumber(out, digits, reinterpret_cast<uintptr_t>(p), false, false, 16, false);
}

std::string PointerText(const void* p)
{
    std::string out;
    VarArgs::Spec spec;
    spec.conversion = 'p';
    VarArgs::appendPointer(out, spec, p);
    return out;
}

// Reports the conversion, then writes a value that suits it: 0, 0.0, '?' or "(nil)", and nothing
// for 's'. headerLine only identifies the origin in the message. The append functions called here
// get a conversion they accept, so they do not come back to this one.
void VarArgs::handleMismatch(std::string& out, const Spec& spec, int headerLine)
{
    const char* fmt = spec.format ? spec.format : "(null)";
    CHECKF(false, "core_varargs:%d: ch=%c format='%s'", headerLine, spec.conversion, fmt);
    const char c = spec.conversion;
    if (isIntConversion(c)) {
        appendDigits(out, spec, 0, 0);
    } else if (isDoubleConversion(c)) {
        appendDouble(out, spec, 0.0);
    } else if (c == 'c') {
        appendChar(out, spec, '?');
    } else if (c == 'p') {
        putText(out, spec, "(nil)", 5);
    } else if (c == 's') {
    } else {
        CHECKF(false, "%c", c);
    }
}

void VarArgs::argCountMismatch(const char* format, int argsInFormatString, int argsInParameterPack)
{
    CHECKF(false, "format='%s' args_in_format_string=%d args_in_parameter_pack=%d", format ? format : "(null)",
           argsInFormatString, argsInParameterPack);
}

size_t VarArgs::allowance(const char* v)
{
    return v ? std::strlen(v) : 6;
}

} // namespace NS_CORE
