#pragma once
// Text helpers: integer parsing, UTF-8 checks and repair, Base64 decoding and
// the hex dump of buffers. All texts are byte strings.

#include <string>
#include <string_view>

#include "core_gbufview.h"
#include "core_guniquebuf.h"

namespace NS_CORE {

class String {
public:
    // Decimal parse (blanks around, optional sign) that reads leniently: a
    // text that only starts with a number ("12xy") is a check failure and
    // still gives that number. A number that does not fit 32 bits is false.
    static bool toInt(std::string_view text, int& out);
    // A whole decimal integer and nothing else: ASCII blanks around, an
    // optional minus, digits. Any other text ("12xy", "0x10", "1e3", "+5",
    // "12 34", an empty text) and a number that does not fit 32 bits are
    // false, without a report; out is then unchanged.
    static bool toIntStrict(std::string_view text, int& out);
};

// Standard Base64. True: out holds exactly the decoded bytes (no head or tail
// room). False (not Base64): out unchanged.
bool FromBase64(GUniqueBuf& out, std::string_view text);

// Up to 1024 bytes, 16 per line: hex, '|', printable bytes, '|' (67 characters).
std::string ToHexDump(const GBufView& data);

// Sequences are judged by their lead byte; overlong forms and surrogates pass.
bool IsValidUtf8(std::string_view s);
// Cuts s at the first invalid position; true when it cut.
bool TruncateInvalidUtf8(std::string& s);

// Scans a leading decimal integer the way "%d" does (blanks, sign, digits).
// 0: no number; 1: a number; -1: a number that does not fit 32 bits.
int ScanInt(std::string_view text, int& out);

} // namespace NS_CORE
