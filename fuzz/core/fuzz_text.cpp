// The text helpers over arbitrary bytes: the first byte picks the helper.

#include <cstdint>
#include <cstdlib>
#include <string>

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
        if (ok && (found != 1 || scanned != whole))
            std::abort();
        break;
    }
    case 1: {
        std::string s(in.rest());
        const bool valid = NS_CORE::IsValidUtf8(s);
        const bool cut = NS_CORE::TruncateInvalidUtf8(s);
        // A cut text is valid; an uncut one was valid already.
        if (cut == valid || !NS_CORE::IsValidUtf8(s))
            std::abort();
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
            if (!c)
                break;
            seps.push_back(static_cast<char>(c));
        }
        NS_CORE::Tokens t(seps.c_str());
        if (op & 0x10)
            t.setQuote();
        t.setCombineAdjacentSeparators((op & 0x20) != 0);
        t.tokenise(in.rest());
        for (size_t i = 0; i <= t.count(); ++i)
            (void)t.toInt(i);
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
