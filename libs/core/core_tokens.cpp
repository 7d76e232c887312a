/*
 * Splits a text in one pass and stores each token as its own string, so the text may go away
 * afterwards. Separators and quoting must be set before tokenise, as later changes do not split
 * again.
 */
#include "core_tokens.h"

#include <cstring>

#include "core_string.h"
#include "core_wrapper.h"

namespace NS_CORE {

Tokens::Tokens(const char* separators)
{
    setSeparators(separators);
}

Tokens::Tokens(const char* separators, std::string_view text)
{
    setSeparators(separators);
    tokenise(text);
}

void Tokens::setSeparators(const char* separators)
{
    d_separators.clear();
    if (separators) d_separators.assign(separators, separators + std::strlen(separators));
}

bool Tokens::isSeparator(char c) const
{
    for (char s : d_separators)
        if (s == c) return true;
    return false;
}

void Tokens::tokenise(std::string_view text)
{
    // The text must not refer to a token of this same object, since the old tokens are destroyed
    // before it is read.
    d_tokens.clear();
    d_error = NONE;
    size_t start = 0, len = 0;
    bool inQuote = false, quoteClosed = false;
    auto endToken = [&]() {
        if (len == 0) {
            if (!d_combineAdjacentSeparators) d_tokens.emplace_back();
            return;
        }
        // len counts the closing quote, so a quoted empty text arrives here with 1 and is kept as
        // an empty token, even when empty tokens are dropped.
        if (quoteClosed) --len; // the closing quote
        d_tokens.emplace_back(text.substr(start, len));
    };
    for (size_t p = 0; p < text.size(); ++p) {
        const char c = text[p];
        if ((!inQuote || quoteClosed) && isSeparator(c)) {
            endToken();
            start = p + 1;
            len = 0;
            inQuote = quoteClosed = false;
            continue;
        }
        if (d_quote && c == d_quote) {
            if (inQuote) {
                // Only provisional: the quote closes the token if a separator or the end follows,
                // and any other character revokes it. Thus "a"b" gives a"b.
                quoteClosed = true;
            } else if (len == 0) {
                start = p + 1;
                inQuote = true;
                continue;
            }
        } else {
            quoteClosed = false;
        }
        ++len;
    }
    endToken();
}

const std::string& Tokens::at(size_t i) const
{
    return i < d_tokens.size() ? d_tokens[i] : Wrapper::emptyString();
}

int Tokens::toInt(size_t i)
{
    if (i >= d_tokens.size()) {
        setError(PAST_END);
        return 0;
    }
    int value = 0;
    // Reads a leading number, so "12xy" gives 12 without an error.
    if (ScanInt(d_tokens[i], value) != 1) {
        setError(NOT_A_NUMBER);
        return 0;
    }
    return value;
}

} // namespace NS_CORE
