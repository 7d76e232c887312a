/*
 * Parses integers leniently or strictly, decodes Base64, dumps buffers as hex and finds where a
 * byte string stops being UTF-8. The lenient String::toInt falls back on ScanInt, while
 * toIntStrict has its own, narrower rules. The UTF-8 check and the cutter both rest on
 * ValidUtf8Prefix, so they agree on what is valid. The parsers and FromBase64 write their output
 * only on success.
 */
#include "core_string.h"

#include <absl/strings/escaping.h>
#include <absl/strings/numbers.h>

#include <charconv>
#include <cstdlib>
#include <cstring>

#include "core_assert.h"

namespace NS_CORE {

int ScanInt(std::string_view text, int& out)
{
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    if (i >= text.size() || text[i] < '0' || text[i] > '9') return 0;
    int64_t value = 0;
    bool overflow = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        if (!overflow) {
            value = value * 10 + (text[i] - '0');
            // One above INT32_MAX is let through because a minus may follow it up: "-2147483648"
            // gathers 2147483648 and fits once negated, while the same digits without the sign
            // return -1 below. Past that the value stops growing, so a digit run of any length
            // cannot overflow int64_t.
            if (value > static_cast<int64_t>(INT32_MAX) + 1) overflow = true;
        }
    }
    if (negative) value = -value;
    if (overflow || value > INT32_MAX || value < INT32_MIN) return -1;
    out = static_cast<int>(value);
    return 1;
}

bool String::toInt(std::string_view text, int& out)
{
    int value = 0;
    if (absl::SimpleAtoi(absl::string_view(text.data(), text.size()), &value)) {
        out = value;
        return true;
    }
    int scanned = 0;
    if (ScanInt(text, scanned) != 1) return false;
    // Reached by a text such as "12xy": SimpleAtoi refuses it, ScanInt reads 12, and the text is
    // reported before 12 is returned. "3000000000" does not get here, as ScanInt gives -1.
    CHECKF(false, std::string(text));
    out = scanned;
    return true;
}

bool String::toIntStrict(std::string_view text, int& out)
{
    const auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    if (text.empty()) return false;
    // from_chars takes a minus but no plus, base 10 only, and stops at the
    // first character that is not a digit.
    int value = 0;
    const char* end = text.data() + text.size();
    const std::from_chars_result r = std::from_chars(text.data(), end, value);
    // "12xy" converts without an error but stops at 'x', so only the comparison with end rejects
    // it; a number out of range shows in ec.
    if (r.ec != std::errc() || r.ptr != end) return false;
    out = value;
    return true;
}

bool FromBase64(GUniqueBuf& out, std::string_view text)
{
    std::string decoded;
    if (!absl::Base64Unescape(absl::string_view(text.data(), text.size()), &decoded)) return false;
    out = GUniqueBuf(decoded.data(), decoded.size());
    return true;
}

std::string ToHexDump(const GBufView& data)
{
    std::string out;
    if (!data.data()) return out;
    static const char s_hex[] = "0123456789abcdef";
    const size_t n = data.size() < 1024 ? data.size() : 1024;
    const uint8_t* p = data.data();
    // 48 characters of hex, 1 for the middle gap, 16 of text and 2 bars make 67; the line end
    // makes 68.
    out.reserve((n / 16 + 1) * 68);
    for (size_t line = 0; line < n; line += 16) {
        if (line) out += '\n';
        for (size_t i = 0; i < 16; ++i) {
            if (i == 8) out += ' ';
            if (line + i < n) {
                out += s_hex[p[line + i] >> 4];
                out += s_hex[p[line + i] & 15];
                out += ' ';
            } else {
                // Fills a short last line so that its bars stay in the same columns.
                out += "   ";
            }
        }
        out += '|';
        for (size_t i = 0; i < 16; ++i) {
            if (line + i < n)
                out += p[line + i] >= 0x20 ? static_cast<char>(p[line + i]) : '.';
            else
                out += ' ';
        }
        out += '|';
    }
    return out;
}

namespace {

// Length of the valid prefix of s.
size_t ValidUtf8Prefix(std::string_view s)
{
    size_t i = 0;
    while (i < s.size()) {
        const uint8_t c = static_cast<uint8_t>(s[i]);
        size_t follow = 0;
        if (c < 0x80)
            follow = 0;
        else if ((c & 0xE0) == 0xC0)
            follow = 1;
        else if ((c & 0xF0) == 0xE0)
            follow = 2;
        else if ((c & 0xF8) == 0xF0)
            follow = 3;
        else
            return i;
        // A sequence cut off by the end stops the scan at its lead byte. For 61 E2 82, i is 1, two
        // bytes must follow and one is left, so the valid prefix is 1. As i is below s.size(), the
        // subtraction cannot wrap.
        if (follow > s.size() - i - 1) return i;
        for (size_t k = 1; k <= follow; ++k)
            if ((static_cast<uint8_t>(s[i + k]) & 0xC0) != 0x80) return i;
        i += follow + 1;
    }
    return i;
}

} // namespace

bool IsValidUtf8(std::string_view s)
{
    return ValidUtf8Prefix(s) == s.size();
}

bool TruncateInvalidUtf8(std::string& s)
{
    const size_t n = ValidUtf8Prefix(s);
    if (n == s.size()) return false;
    s.resize(n);
    return true;
}

} // namespace NS_CORE
