// Text utilities: hex dump, UTF-8, Base64, fixed strings, tokens, numbers,
// fixed point, version keyword, wrapper helpers.

#include <gtest/gtest.h>

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core_checkcapture.h"
#include "core_fixedpoint.h"
#include "core_fixedstring_inline.h"
#include "core_rcsname.h"
#include "core_string.h"
#include "core_tempdir.h"
#include "core_tokens.h"
#include "core_widetext_inline.h"
#include "core_wrapper.h"
#include "plat_file.h"

namespace {

using namespace NS_CORE;

// The base class gathers the reports raised by the library's checks, and the tests read them
// through count() and lastMessage().
class Text : public pwtest::CheckCapture {};

TEST_F(Text, HexDumpLayout)
{
    const uint8_t three[] = {0x41, 0x00, 0xFF};
    const std::string line = ToHexDump(GBufView(three, 3));
    std::string expect =
        "41 00 ff " + std::string(5 * 3, ' ') + " " + std::string(8 * 3, ' ') + "|A.\xff" + std::string(13, ' ') + "|";
    EXPECT_EQ(line, expect);
    EXPECT_EQ(line.size(), 67u);

    std::vector<uint8_t> many(2000);
    for (size_t i = 0; i < many.size(); ++i) many[i] = static_cast<uint8_t>(i);
    const std::string dump = ToHexDump(GBufView(many.data(), many.size()));
    size_t lines = 1;
    for (char c : dump) lines += c == '\n';
    EXPECT_EQ(lines, 64u);
    EXPECT_EQ(dump.size(), 64u * 67 + 63);
    EXPECT_EQ(dump.substr(0, 67), "00 01 02 03 04 05 06 07  08 09 0a 0b 0c 0d 0e 0f |................|");
    EXPECT_EQ(ToHexDump(GBufView()), "");
}

TEST_F(Text, Utf8ChecksAndTruncation)
{
    // The truncated text ends before the first bad sequence, even when valid characters follow it:
    // x, 0xC3, (, y keeps just the x.
    struct Case {
        std::string in;
        bool valid;
        std::string truncated;
    };
    const std::vector<Case> cases = {
        {"ab\xC3", false, "ab"},
        {"ab\xC3\xA9", true, "ab\xC3\xA9"},
        {"\x80x", false, ""},
        {"a\xE2\x82\xAC", true, "a\xE2\x82\xAC"},
        {"a\xE2\x82", false, "a"},
        {"\xF0\x9F\x98\x80z", true, "\xF0\x9F\x98\x80z"},
        {"ok\xF8\x88\x80\x80\x80", false, "ok"},
        {"x\xC3(y", false, "x"},
        {"", true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(IsValidUtf8(c.in), c.valid);
        std::string s = c.in;
        // The result tells whether something was cut, so it is the opposite of valid.
        EXPECT_EQ(TruncateInvalidUtf8(s), !c.valid);
        EXPECT_EQ(s, c.truncated);
    }
}

TEST_F(Text, Base64)
{
    // The buffer starts with old content because a successful decode must replace it, not append
    // to it. The result fits exactly, with no room at either end.
    GUniqueBuf out("keep", 4);
    ASSERT_TRUE(FromBase64(out, "aGVsbG8gd29ybGQ="));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data()), out.size()), "hello world");
    EXPECT_EQ(out.headRoom() + out.tailRoom(), 0u);
    // A failed decode leaves the earlier result in place, so the size is still 11.
    EXPECT_FALSE(FromBase64(out, "not base64!"));
    EXPECT_EQ(out.size(), 11u);
}

TEST_F(Text, FixedStringBacksOffWholeCharacters)
{
    // A FixedString<20> keeps 19 bytes and a terminator, and a character that would be split is
    // dropped whole. 18 letters plus a two-byte character make 20 bytes, so 18 remain; 17 letters
    // plus the same character make 19 and fit.
    struct Case {
        std::string in;
        std::string kept;
        bool reported;
    };
    const std::vector<Case> cases = {
        {std::string(19, 'a'), std::string(19, 'a'), false},
        {std::string(20, 'a'), std::string(19, 'a'), true},
        {std::string(18, 'a') + "\xC3\xA9", std::string(18, 'a'), true},
        {std::string(17, 'a') + "\xE2\x82\xAC", std::string(17, 'a'), true},
        {std::string(17, 'a') + "\xC3\xA9", std::string(17, 'a') + "\xC3\xA9", false},
        {"", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        // Cleared for each case, or the report of one truncation would count against the next.
        pwtest::reports().clear();
        FixedString<20> f(c.in.c_str());
        EXPECT_EQ(std::string(f.c_str()), c.kept);
        EXPECT_EQ(count(), c.reported ? 1u : 0u);
    }
    FixedString<20> longText(std::string(150, 'b').c_str());
    EXPECT_EQ(lastMessage().substr(0, 4), "20 '");
}

TEST_F(Text, TokenizerQuoteRules)
{
    struct Case {
        const char* text;
        bool quote;
        bool combine;
        std::vector<std::string> tokens;
    };
    const std::vector<Case> cases = {
        {"a  b", false, true, {"a", "b"}},
        {"a  b", false, false, {"a", "", "b"}},
        {" a\tb\r\nc ", false, true, {"a", "b", "c"}},
        {"\"a b\" c", true, true, {"a b", "c"}},
        {"x\"y z", true, true, {"x\"y", "z"}},
        {"\"a b\"c d", true, true, {"a b\"c d"}},
        {"\"\" x", true, true, {"", "x"}},
        {"\"open quote", true, true, {"open quote"}},
        {"\"a b\" c", false, true, {"\"a", "b\"", "c"}},
        {"", false, false, {""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Tokens t(" \n\r\t");
        if (c.quote) t.setQuote();
        t.setCombineAdjacentSeparators(c.combine);
        t.tokenise(c.text);
        EXPECT_EQ(t.tokens(), c.tokens);
    }
    Tokens date("-", "2024-05-x");
    EXPECT_EQ(date.count(), 3u);
    EXPECT_EQ(date.toInt(0), 2024);
    EXPECT_EQ(date.error(), 0u);
    EXPECT_EQ(date.toInt(2), 0);
    EXPECT_EQ(date.toInt(7), 0);
    EXPECT_EQ(date.error(), 1u); // the first error is kept
    EXPECT_EQ(&date.at(7), &Wrapper::emptyString());
    Tokens big(" ", "99999999999 7");
    EXPECT_EQ(big.toInt(0), 0);
    EXPECT_EQ(big.error(), 1u);
    EXPECT_EQ(big.toInt(1), 7);
}

TEST_F(Text, StringToInt)
{
    // Trailing text after a number still succeeds but is reported, as with 12xy. A number out of
    // range fails without a report, even when text follows it.
    struct Case {
        const char* text;
        bool ok;
        int value;
        bool reported;
    };
    const std::vector<Case> cases = {
        {" 42 ", true, 42, false},
        {"-17", true, -17, false},
        {"2147483647", true, 2147483647, false},
        {"-2147483648", true, INT32_MIN, false},
        {"12xy", true, 12, true},
        {"xy", false, -1, false},
        {"", false, -1, false},
        {"99999999999", false, -1, false},
        {"2147483648", false, -1, false},
        {"-99999999999xy", false, -1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        pwtest::reports().clear();
        // The preset -1 shows that a failed conversion leaves the target untouched.
        int v = -1;
        EXPECT_EQ(String::toInt(c.text, v), c.ok);
        EXPECT_EQ(v, c.value);
        EXPECT_EQ(count(), c.reported ? 1u : 0u);
        if (c.reported) {
            EXPECT_EQ(lastMessage(), c.text);
        }
    }
}

TEST_F(Text, StringToIntStrictTakesOnlyAWholeDecimalInteger)
{
    struct Case {
        const char* text;
        bool ok;
        int value;
    };
    const std::vector<Case> cases = {
        {"12", true, 12},
        {" 12 ", true, 12},
        {"\t\r\n12\n", true, 12},
        {"-1", true, -1},
        {"007", true, 7},
        {"2147483647", true, 2147483647},
        {"-2147483648", true, INT32_MIN},
        {"12abc", false, -5},
        {"0x10", false, -5},
        {"1e3", false, -5},
        {"12 34", false, -5},
        {"1.0", false, -5},
        {"", false, -5},
        {"  ", false, -5},
        {"+", false, -5},
        {"-", false, -5},
        {"+5", false, -5},
        {"--5", false, -5},
        {"- 5", false, -5},
        {"2147483648", false, -5},
        {"-2147483649", false, -5},
        {"99999999999", false, -5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        pwtest::reports().clear();
        int v = -5;
        EXPECT_EQ(String::toIntStrict(c.text, v), c.ok);
        EXPECT_EQ(v, c.value);
        EXPECT_EQ(count(), 0u);
    }
    // A view that ends before a digit that follows it in memory.
    int v = 0;
    EXPECT_TRUE(String::toIntStrict(std::string_view("123", 2), v));
    EXPECT_EQ(v, 12);
}

TEST_F(Text, FixedPointTexts)
{
    struct Case {
        int64_t v;
        int decimals;
        const char* text;
    };
    const std::vector<Case> cases = {
        {-1234, 2, "-1.23"},
        {1234, 3, "1.234"},
        {1234, -1, "1.234"},
        {1234, 0, "1.0"},
        {1234, 5, "1.23400"},
        {5, 2, "0.00"},
        {50, 2, "0.05"},
        {-5, 3, "-0.005"},
        {0, 1, "0.0"},
        {INT64_MIN, 3, "-9223372036854775.808"},
        {INT64_MAX, 3, "9223372036854775.807"},
    };
    for (const auto& c : cases) EXPECT_EQ(FixedPoint::toString(c.v, c.decimals), c.text) << c.v << "," << c.decimals;
}

TEST_F(Text, VersionKeyword)
{
    // The release_ prefix is removed from the name, but other prefixes such as build_ stay.
    EXPECT_EQ(RcsName::toVersion("$Name: release_2_0 $"), "2_0");
    EXPECT_EQ(RcsName::toVersion("$Name: build_7 $"), "build_7");
    EXPECT_EQ(count(), 0u);
    // Text without the keyword around it is returned unchanged, and reported.
    EXPECT_EQ(RcsName::toVersion("build"), "build");
    EXPECT_EQ(lastMessage(), "build");
    EXPECT_EQ(RcsName::toName("$Name: $"), "");
    EXPECT_TRUE(RcsName::keyword().starts_with("$Name: "));
    EXPECT_FALSE(RcsName::version().empty());
}

// Wide texts through the converters, for 16-bit units (UTF-16: wchar_t on
// Windows) and 32-bit units (code points: wchar_t elsewhere) alike, and for
// this system's own wchar_t.
struct WideCase {
    const char* name;
    std::string utf8;   // the text as UTF-8
    std::u16string u16; // as 16-bit units
    std::u32string u32; // as 32-bit units
};

std::wstring nativeWide(const WideCase& c)
{
    if constexpr (sizeof(wchar_t) == 2)
        return std::wstring(c.u16.begin(), c.u16.end());
    else
        return std::wstring(c.u32.begin(), c.u32.end());
}

TEST_F(Text, WideTextsRoundTripAtBothWidths)
{
    const std::vector<WideCase> cases = {
        {"empty", "", u"", U""},
        {"ascii", "abc", u"abc", U"abc"},
        {"two-byte", "caf\xC3\xA9", u"caf\u00e9", U"caf\u00e9"},
        {"three-byte", "\xE2\x82\xAC", u"\u20ac", U"\u20ac"},
        {"last of the BMP", "\xEF\xBF\xBF", u"\uffff", U"\uffff"},
        {"first beyond the BMP", "\xF0\x90\x80\x80", {char16_t(0xD800), char16_t(0xDC00)}, U"\U00010000"},
        {"beyond the BMP", "x\xF0\x9F\x98\x80y", {u'x', char16_t(0xD83D), char16_t(0xDE00), u'y'}, U"x\U0001F600y"},
        {"last code point", "\xF4\x8F\xBF\xBF", {char16_t(0xDBFF), char16_t(0xDFFF)}, U"\U0010FFFF"},
    };
    for (const WideCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(WideText::toUtf8<char16_t>(c.u16), c.utf8);
        EXPECT_EQ(WideText::toUtf8<char32_t>(c.u32), c.utf8);
        EXPECT_EQ(WideText::fromCodePoints<char16_t>(c.u32), c.u16);
        EXPECT_EQ(WideText::fromCodePoints<char32_t>(c.u32), c.u32);
        std::wstring w = L"stale";
        EXPECT_TRUE(Wrapper::fromUtf8(c.utf8, w));
        EXPECT_EQ(w, nativeWide(c));
        EXPECT_EQ(Wrapper::toUtf8(nativeWide(c)), c.utf8);
    }
    EXPECT_TRUE(pwtest::reports().empty());
}

TEST_F(Text, LoneSurrogatesBecomeTheReplacementCharacter)
{
    const std::string r = "\xEF\xBF\xBD"; // U+FFFD
    struct Case {
        const char* name;
        std::u16string u16;
        std::string utf8;
    };
    const std::vector<Case> cases16 = {
        {"lone high", {char16_t(0xD800)}, r},
        {"lone low", {char16_t(0xDC00)}, r},
        {"high, then no low", {char16_t(0xD83D), u'a'}, r + "a"},
        {"high at the end", {u'a', char16_t(0xDBFF)}, "a" + r},
        {"low before high", {char16_t(0xDE00), char16_t(0xD83D)}, r + r},
        {"two highs, then a low", {char16_t(0xD83D), char16_t(0xD83D), char16_t(0xDE00)}, r + "\xF0\x9F\x98\x80"},
    };
    for (const Case& c : cases16) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(WideText::toUtf8<char16_t>(c.u16), c.utf8);
    }
    // With 32-bit units every surrogate is lone, and a value beyond U+10FFFF
    // is no code point.
    EXPECT_EQ(WideText::toUtf8<char32_t>(std::u32string{char32_t(0xD800), U'a'}), r + "a");
    EXPECT_EQ(WideText::toUtf8<char32_t>(std::u32string{char32_t(0xD83D), char32_t(0xDE00)}), r + r);
    EXPECT_EQ(WideText::toUtf8<char32_t>(std::u32string{char32_t(0x110000)}), r);
    EXPECT_EQ(WideText::fromCodePoints<char16_t>(std::u32string{char32_t(0xDC00), char32_t(0x110000)}),
              u"\ufffd\ufffd");
    EXPECT_EQ(WideText::fromCodePoints<char32_t>(std::u32string{char32_t(0xD800)}), U"\ufffd");

    // An encoded surrogate read from UTF-8 is lone too: two of them never
    // make a pair, at either width.
    std::wstring w;
    EXPECT_TRUE(Wrapper::fromUtf8("\xED\xA0\x80", w));
    EXPECT_EQ(w, L"\ufffd");
    EXPECT_TRUE(Wrapper::fromUtf8("a\xED\xA0\xBD\xED\xB8\x80"
                                  "b",
                                  w));
    EXPECT_EQ(w, L"a\ufffd\ufffdb");
    // Beyond U+10FFFF and broken sequences are not UTF-8 at all.
    for (const std::string bad : {"bad\xFF", "\xF4\x90\x80\x80", "\xC0\xAF"}) {
        testing::internal::CaptureStdout();
        EXPECT_FALSE(Wrapper::fromUtf8(bad, w)) << bad;
        const std::string said = testing::internal::GetCapturedStdout();
        EXPECT_EQ(said.rfind("fromUtf8 conversion failed ", 0), 0u) << said;
    }
}

TEST_F(Text, WrapperHelpers)
{
    EXPECT_EQ(Wrapper::executableName(), "core_text_test" PORTWELL_EXE_SUFFIX);
    EXPECT_EQ(Wrapper::random(0), 0);
    EXPECT_EQ(lastMessage(), "0");
    for (int i = 0; i < 1000; ++i) {
        const int r = Wrapper::random(7);
        ASSERT_GE(r, 0);
        ASSERT_LT(r, 7);
    }
    Wrapper::seedRandom();
    EXPECT_FALSE(Wrapper::errorText(2).empty());

    std::wstring w;
    EXPECT_TRUE(Wrapper::fromUtf8("caf\xC3\xA9", w));
    EXPECT_EQ(w, L"caf\u00e9");
    // A character beyond the first plane: one wchar_t of 32 bits, or a
    // surrogate pair where wchar_t has 16.
    EXPECT_TRUE(Wrapper::fromUtf8("\xF0\x9F\x94\x91", w));
    const std::wstring key = sizeof(wchar_t) == 2 ? std::wstring{wchar_t(0xD83D), wchar_t(0xDD11)}
                                                  : std::wstring(1, static_cast<wchar_t>(0x1F511));
    EXPECT_EQ(w, key);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(Wrapper::fromUtf8("bad\xFF", w));
    EXPECT_EQ(testing::internal::GetCapturedStdout().rfind("fromUtf8 conversion failed ", 0), 0u);

    const std::string made = coretest::makeTempDir("/tmp/pwtext");
    ASSERT_FALSE(made.empty());
    const char* dir = made.c_str();
    const std::string path = std::string(dir) + "/f\xC3\xA9.txt";
    FILE* f = Wrapper::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    EXPECT_FALSE(NS_PLAT::isFileInherited(fileno(f)));
    std::fclose(f);
    const int fd = Wrapper::open(path.c_str(), O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(NS_PLAT::isFileInherited(fd));
    NS_PLAT::closeFile(fd);
    EXPECT_EQ(Wrapper::unlink(path.c_str()), 0);
    EXPECT_EQ(Wrapper::unlink(path.c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
    std::error_code ec;
    std::filesystem::remove(dir, ec);
}

} // namespace
