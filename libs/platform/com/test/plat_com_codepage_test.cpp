// The stand-in's code-page converters (every code page is UTF-8).

#include "plat_com_text.h"

#include "plat_com_runtime.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Converts short texts both ways, first asking for the size and then filling a buffer, and checks
// the results for short buffers, null and broken input.
TEST(ComText, CodePageConvertersSizeLikeTheirModel)
{
    const char16_t* text = u"T\u00fcr";
    // -1: NUL-terminated, the NUL converted too.
    int needed = WideCharToMultiByte(CP_THREAD_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
    EXPECT_EQ(needed, 5);
    std::vector<char> small(4);
    // One byte short: the call returns 0 instead of a cut-off length.
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, text, -1, small.data(), 4, nullptr, nullptr), 0);
    std::vector<char> buf(needed);
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, text, -1, buf.data(), needed, nullptr, nullptr), 5);
    EXPECT_STREQ(buf.data(), "T\xc3\xbcr");
    BOOL used = FALSE;
    const char16_t lone[] = {char16_t(0xD800), 0};
    // A surrogate without its partner becomes a three-byte replacement, reported through used.
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, lone, 1, buf.data(), needed, nullptr, &used), 3);
    EXPECT_TRUE(used);
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, nullptr, -1, nullptr, 0, nullptr, nullptr), 0);

    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "T\xc3\xbcr", -1, nullptr, 0), 4);
    char16_t w[4];
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "T\xc3\xbcr", -1, w, 4), 4);
    EXPECT_EQ(std::u16string(w), u"T\u00fcr");
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abc", 3, w, 2), 0);
}

} // namespace
