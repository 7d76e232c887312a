#pragma once
// Tokens: splits configuration and command lines at a set of separator
// characters, optionally keeping quoted tokens whole.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace NS_CORE {

class Tokens {
public:
    enum Error : uint32_t { NONE = 0, NOT_A_NUMBER = 1, PAST_END = 2 };

    explicit Tokens(const char* separators);
    Tokens(const char* separators, std::string_view text);

    void setSeparators(const char* separators);
    // The quote character becomes '"'.
    void setQuote() { d_quote = '"'; }
    // true (default): empty tokens between adjacent separators are dropped.
    void setCombineAdjacentSeparators(bool combine) { d_combineAdjacentSeparators = combine; }

    void tokenise(std::string_view text);

    size_t count() const { return d_tokens.size(); }
    // The token, or the shared empty text past the end.
    const std::string& at(size_t i) const;
    // The token as a number; 0 with error 1 (not a number, or not 32 bits)
    // or 2 (past the end), the first error kept.
    int toInt(size_t i);
    uint32_t error() const { return d_error; }
    const std::vector<std::string>& tokens() const { return d_tokens; }

private:
    bool isSeparator(char c) const;
    void setError(uint32_t e)
    {
        if (d_error == NONE) d_error = e;
    }

    std::vector<char> d_separators;
    std::vector<std::string> d_tokens;
    char d_quote = 0;
    bool d_combineAdjacentSeparators = true;
    uint32_t d_error = NONE;
};

} // namespace NS_CORE
