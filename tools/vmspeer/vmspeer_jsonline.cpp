#include "vmspeer_jsonline.h"

namespace NS_VMSPEER {

namespace {

// Length of the valid UTF-8 sequence at text[i], 0 when the bytes there do
// not start one.
size_t sequenceLength(std::string_view text, size_t i)
{
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char b0 = byte(i);
    if (b0 < 0x80) return 1;
    size_t n = 0;
    unsigned char lo = 0x80, hi = 0xBF; // the allowed range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        n = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        n = 3;
        if (b0 == 0xE0)
            lo = 0xA0; // overlong
        else if (b0 == 0xED)
            hi = 0x9F; // surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        n = 4;
        if (b0 == 0xF0)
            lo = 0x90; // overlong
        else if (b0 == 0xF4)
            hi = 0x8F; // above U+10FFFF
    } else {
        return 0;
    }
    if (i + n > text.size()) return 0;
    if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
    for (size_t k = 2; k < n; ++k)
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
    return n;
}

} // namespace

JsonLine::JsonLine(std::string_view event)
{
    d_text = "{\"event\":";
    d_text += quote(event);
}

// The comma needs no condition, because the constructor has already written the event field.
void JsonLine::key(std::string_view key)
{
    d_text += ',';
    d_text += quote(key);
    d_text += ':';
}

JsonLine& JsonLine::add(std::string_view k, std::string_view text)
{
    key(k);
    d_text += quote(text);
    return *this;
}

JsonLine& JsonLine::add(std::string_view k, int64_t value)
{
    key(k);
    d_text += std::to_string(value);
    return *this;
}

JsonLine& JsonLine::addBool(std::string_view k, bool value)
{
    key(k);
    d_text += value ? "true" : "false";
    return *this;
}

JsonLine& JsonLine::addNull(std::string_view k)
{
    key(k);
    d_text += "null";
    return *this;
}

std::string JsonLine::quote(std::string_view text)
{
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    size_t i = 0;
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            const size_t n = sequenceLength(text, i);
            if (n == 0) {
                out += "\xEF\xBF\xBD"; // U+FFFD for a byte outside any valid sequence
                ++i;
            } else {
                out.append(text.substr(i, n));
                i += n;
            }
            continue;
        }
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c == 0x7F) {
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 15];
            } else {
                out += static_cast<char>(c);
            }
        }
        ++i;
    }
    out += '"';
    return out;
}

bool JsonLine::isValidUtf8(std::string_view text)
{
    // An empty text is valid. A sequence length is at least 1 here, so the loop always advances.
    for (size_t i = 0; i < text.size();) {
        const size_t n = sequenceLength(text, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

} // namespace NS_VMSPEER
