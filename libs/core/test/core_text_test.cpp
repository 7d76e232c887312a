// Text utilities: hex dump, UTF-8, Base64, fixed strings, tokens, numbers,
// fixed point, version keyword, wrapper helpers.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core_checkcapture.h"
#include "core_fixedpoint.h"
#include "core_fixedstring_inline.h"
#include "core_rcsname.h"
#include "core_string.h"
#include "core_tempdir.h"
#include "core_tokens.h"
#include "core_wrapper.h"

namespace {

using namespace NS_CORE;

class Text : public pwtest::CheckCapture {};

TEST_F(Text, HexDumpLayout)
{
    const uint8_t three[] = {0x41, 0x00, 0xFF};
    const std::string line = ToHexDump(GBufView(three, 3));
    std::string expect = "41 00 ff " + std::string(5 * 3, ' ') + " " + std::string(8 * 3, ' ') + "|A.\xff" +
                         std::string(13, ' ') + "|";
    EXPECT_EQ(line, expect);
    EXPECT_EQ(line.size(), 67u);

    std::vector<uint8_t> many(2000);
    for (size_t i = 0; i < many.size(); ++i) many[i] = static_cast<uint8_t>(i);
    const std::string dump = ToHexDump(GBufView(many.data(), many.size()));
    size_t lines = 1;
    for (char c : dump) lines += c == '\n';
    EXPECT_EQ(lines, 64u);
    EXPECT_EQ(dump.size(), 64u * 67 + 63);
    EXPECT_EQ(dump.substr(0, 67),
              "00 01 02 03 04 05 06 07  08 09 0a 0b 0c 0d 0e 0f |................|");
    EXPECT_EQ(ToHexDump(GBufView()), "");
}

TEST_F(Text, Utf8ChecksAndTruncation)
{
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
        EXPECT_EQ(TruncateInvalidUtf8(s), !c.valid);
        EXPECT_EQ(s, c.truncated);
    }
}

TEST_F(Text, Base64)
{
    GUniqueBuf out("keep", 4);
    ASSERT_TRUE(FromBase64(out, "aGVsbG8gd29ybGQ="));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data()), out.size()), "hello world");
    EXPECT_EQ(out.headRoom() + out.tailRoom(), 0u);
    EXPECT_FALSE(FromBase64(out, "not base64!"));
    EXPECT_EQ(out.size(), 11u);
}

TEST_F(Text, FixedStringBacksOffWholeCharacters)
{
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
    EXPECT_EQ(date.error(), 1u);  // the first error is kept
    EXPECT_EQ(&date.at(7), &Wrapper::emptyString());
    Tokens big(" ", "99999999999 7");
    EXPECT_EQ(big.toInt(0), 0);
    EXPECT_EQ(big.error(), 1u);
    EXPECT_EQ(big.toInt(1), 7);
}

TEST_F(Text, StringToInt)
{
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
        int v = -1;
        EXPECT_EQ(String::toInt(c.text, v), c.ok);
        EXPECT_EQ(v, c.value);
        EXPECT_EQ(count(), c.reported ? 1u : 0u);
        if (c.reported) {
            EXPECT_EQ(lastMessage(), c.text);
        }
    }
}

TEST_F(Text, FixedPointTexts)
{
    struct Case {
        int64_t v;
        int decimals;
        const char* text;
    };
    const std::vector<Case> cases = {
        {-1234, 2, "-1.23"}, {1234, 3, "1.234"}, {1234, -1, "1.234"}, {1234, 0, "1.0"},
        {1234, 5, "1.23400"}, {5, 2, "0.00"}, {50, 2, "0.05"}, {-5, 3, "-0.005"}, {0, 1, "0.0"},
        {INT64_MIN, 3, "-9223372036854775.808"}, {INT64_MAX, 3, "9223372036854775.807"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FixedPoint::toString(c.v, c.decimals), c.text) << c.v << "," << c.decimals;
}

TEST_F(Text, VersionKeyword)
{
    EXPECT_EQ(RcsName::toVersion("$Name: release_2_0 $"), "2_0");
    EXPECT_EQ(RcsName::toVersion("$Name: build_7 $"), "build_7");
    EXPECT_EQ(count(), 0u);
    EXPECT_EQ(RcsName::toVersion("build"), "build");
    EXPECT_EQ(lastMessage(), "build");
    EXPECT_EQ(RcsName::toName("$Name: $"), "");
    EXPECT_TRUE(RcsName::keyword().starts_with("$Name: "));
    EXPECT_FALSE(RcsName::version().empty());
}

TEST_F(Text, WrapperHelpers)
{
    EXPECT_EQ(Wrapper::executableName(), "core_text_test");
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
    EXPECT_TRUE(fcntl(fileno(f), F_GETFD) & FD_CLOEXEC);
    std::fclose(f);
    const int fd = Wrapper::open(path.c_str(), O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    close(fd);
    EXPECT_EQ(Wrapper::unlink(path.c_str()), 0);
    EXPECT_EQ(Wrapper::unlink(path.c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
    rmdir(dir);
}

} // namespace
