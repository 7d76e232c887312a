// The text helpers over arbitrary bytes: the first byte picks the helper.
// The tokeniser's pieces are checked against a plain split of the text, and
// each token and its number against the token list.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core_string.h"
#include "core_tokens.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzsupport::install();
    fuzzsupport::Reader in(data, size);
    const uint8_t op = in.u8();
    switch (op % 6) {
    case 0: {
        // Both integer readers over the same text: a text the whole-text
        // reader takes begins with the number the scanner finds.
        const std::string_view text = in.rest();
        int whole = 0, scanned = 0;
        const bool ok = NS_CORE::String::toInt(text, whole);
        const int found = NS_CORE::ScanInt(text, scanned);
        if (ok && (found != 1 || scanned != whole)) std::abort();
        break;
    }
    case 1: {
        std::string s(in.rest());
        const bool valid = NS_CORE::IsValidUtf8(s);
        const bool cut = NS_CORE::TruncateInvalidUtf8(s);
        // A cut text is valid; an uncut one was valid already.
        if (cut == valid || !NS_CORE::IsValidUtf8(s)) std::abort();
        break;
    }
    case 2: {
        GUniqueBuf out;
        NS_CORE::FromBase64(out, in.rest());
        break;
    }
    case 3: {
        // Separators up to the first 0 byte, then the text.
        std::string seps;
        while (in.left()) {
            const uint8_t c = in.u8();
            if (!c) break;
            seps.push_back(static_cast<char>(c));
        }
        const std::string_view text = in.rest();
        NS_CORE::Tokens t(seps.c_str());
        const bool quote = (op & 0x10) != 0, combine = (op & 0x20) != 0;
        if (quote) t.setQuote();
        t.setCombineAdjacentSeparators(combine);
        t.tokenise(text);
        for (size_t i = 0; i <= t.count(); ++i) {
            if (t.at(i) != (i < t.count() ? t.tokens()[i] : std::string())) std::abort();
            int scanned = 0;
            const bool number = i < t.count() && NS_CORE::ScanInt(t.at(i), scanned) == 1;
            if (t.toInt(i) != (number ? scanned : 0) || (!number && t.error() == NS_CORE::Tokens::NONE)) std::abort();
        }
        if (!quote) {
            // Without quotes the tokens are the pieces between separators
            // (the empty ones dropped when adjacent separators combine).
            std::vector<std::string> pieces(1);
            for (const char c : text) {
                if (!seps.empty() && seps.find(c) != std::string::npos)
                    pieces.emplace_back();
                else
                    pieces.back().push_back(c);
            }
            if (combine) pieces.erase(std::remove(pieces.begin(), pieces.end(), std::string()), pieces.end());
            if (pieces != t.tokens()) std::abort();
        }
        // Made at once, with the default settings.
        const NS_CORE::Tokens once(seps.c_str(), text);
        NS_CORE::Tokens later(seps.c_str());
        later.tokenise(text);
        if (once.tokens() != later.tokens()) std::abort();
        break;
    }
    case 4: {
        std::string_view v = in.rest();
        (void)NS_CORE::ToHexDump(GBufView(v));
        break;
    }
    default: {
        std::string s(in.rest());
        NS_CORE::TruncateInvalidUtf8(s);
        int v = 0;
        NS_CORE::String::toInt(s, v);
        break;
    }
    }
    return 0;
}
