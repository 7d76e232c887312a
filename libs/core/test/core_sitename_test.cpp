// Names of a source position: the file's base name, and the base name with
// the line that timers are named after.

#include <gtest/gtest.h>

#include <string>

#include "core_sitename.h"

namespace {

TEST(SiteName, FileBaseNameAndLine)
{
    static constexpr NS_CORE::SiteLine<sizeof("/x/y/com2_tcpstreamconnection.h")> a("/x/y/com2_tcpstreamconnection.h",
                                                                                    73);
    EXPECT_STREQ(a.text, "com2_tcpstreamconnection:73");
    static constexpr NS_CORE::SiteLine<sizeof("f.h")> b("f.h", 7);
    EXPECT_STREQ(b.text, "f:7");
    static constexpr NS_CORE::SiteLine<sizeof("c:\\src\\main.cpp")> c("c:\\src\\main.cpp", 53);
    EXPECT_STREQ(c.text, "main:53");
    static constexpr NS_CORE::SiteLine<sizeof("a.b.c")> d("a.b.c", 1234567890);
    EXPECT_STREQ(d.text, "a.b:1234567890");
    static constexpr NS_CORE::SiteName<sizeof("/x/kutl_tcplisten.cpp")> e("/x/kutl_tcplisten.cpp");
    EXPECT_STREQ(e.text, "kutl_tcplisten");
}

TEST(SiteName, TheMacrosNameTheirOwnPlace)
{
    EXPECT_STREQ(PW_SITE_FILE, "core_sitename_test");
    const char* name = PW_SITE_LINE;
    const std::string line = std::to_string(__LINE__ - 1);
    EXPECT_EQ(std::string(name), "core_sitename_test:" + line);
    // One static name per place: the same pointer every time.
    const auto at = [] { return PW_SITE_LINE; };
    EXPECT_EQ(at(), at());
}

} // namespace
