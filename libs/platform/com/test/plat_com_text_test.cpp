// UTF-16 <-> UTF-8 conversion.

#include "plat_com_text.h"

#include "plat_com_runtime.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Turns bytes into spaced hex, so that a failed comparison prints something readable.
std::string hex(const std::string& s)
{
    std::string out;
    // Room for a space, two digits and the NUL.
    char buf[4];
    // The unsigned type keeps bytes from 0x80 up from being sign-extended to a longer number.
    for (unsigned char c : s) {
        std::snprintf(buf, sizeof buf, out.empty() ? "%02x" : " %02x", c);
        out += buf;
    }
    return out;
}

// Unpaired surrogates become U+FFFD (ef bf bd), one for each. The pair D83D DE00 combines to
// 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which takes four bytes. After a high surrogate without
// a partner, the next character must not be swallowed.
TEST(ComText, Utf16ToUtf8)
{
    struct Case {
        std::u16string in;
        const char* bytes;
    } cases[] = {
        {u"T\u00fcr Ost", "54 c3 bc 72 20 4f 73 74"},
        {std::u16string(1, char16_t(0xD800)), "ef bf bd"},                         // lone high surrogate
        {std::u16string(1, char16_t(0xDC00)), "ef bf bd"},                         // lone low surrogate
        {std::u16string{char16_t(0xD83D), char16_t(0xDE00)}, "f0 9f 98 80"},       // a pair
        {std::u16string{char16_t(0xD800), u'a'}, "ef bf bd 61"},                   // high surrogate, then no low one
        {std::u16string{char16_t(0xDC00), char16_t(0xD800)}, "ef bf bd ef bf bd"}, // reversed pair
        {u"\u20ac", "e2 82 ac"},
        {u"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(hex(NS_PLAT::utf16ToUtf8(c.in)), c.bytes);
}

// The overlong form and the encoded surrogate give one U+FFFD per byte, while the truncated
// sequence gives one for both bytes, as e2 82 is a valid beginning. The literal "a\xff" is split
// before b, because b would otherwise be read as another hex digit.
TEST(ComText, Utf8ToUtf16ReplacesMalformedInput)
{
    struct Case {
        std::string in;
        std::u16string out;
    } cases[] = {
        {"T\xc3\xbcr", u"T\u00fcr"},
        {"\xf0\x9f\x98\x80", std::u16string{char16_t(0xD83D), char16_t(0xDE00)}},
        {"a\xff"
         "b",
         u"a\ufffdb"},
        {"\xc0\xaf", u"\ufffd\ufffd"},           // overlong
        {"\xed\xa0\x80", u"\ufffd\ufffd\ufffd"}, // an encoded surrogate
        {"\xe2\x82", u"\ufffd"},                 // truncated
    };
    for (const auto& c : cases) EXPECT_EQ(NS_PLAT::utf8ToUtf16(c.in), c.out) << hex(c.in);
}

TEST(ComText, BstrStopsAtFirstNul)
{
    const OLECHAR text[] = {OLESTR('a'), OLESTR('b'), 0, OLESTR('c')};
    BSTR b = SysAllocStringLen(text, 4);
    EXPECT_EQ(NS_PLAT::bstrToUtf8(b), "ab");
    EXPECT_EQ(NS_PLAT::bstrToUtf8(nullptr), "");
    SysFreeString(b);
    BSTR u = NS_PLAT::utf8ToBstr("T\xc3\xbcr");
    EXPECT_EQ(SysStringLen(u), 3u);
    EXPECT_EQ(u[1], 0x00fc);
    SysFreeString(u);
}

} // namespace
