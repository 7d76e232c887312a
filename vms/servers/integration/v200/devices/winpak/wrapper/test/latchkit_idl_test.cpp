// The bridge's type library LatchkitLib as its IDL file declares it
// (compiled into Latchkit.dll on Windows) and as latchkitlib.h has it: one
// set of identifiers.

#include "accw_idltext.h"
#include "latchkitlib.h"

#include "core_readfile.h"
#include "plat_com_types.h"

#include <gtest/gtest.h>

#include <string>

TEST(LatchkitIdl, IdentifiersAreTheHeadersOwn)
{
    const std::string text = coretest::readFile(LATCHKIT_IDL_PATH);
    ASSERT_FALSE(text.empty()) << LATCHKIT_IDL_PATH;
    auto idl = accwtest::readIdl(text);
    const struct {
        const char* name;
        const char* kind;
        std::string uuid;
    } cases[] = {
        {"LatchkitLib", "library", NS_PLAT::guidToString(LIBID_LatchkitLib)},
        {"IWpVelCallback", "interface", NS_PLAT::guidToString(IID_IWpVelCallback)},
        {"WpVelCallback", "coclass", NS_PLAT::guidToString(CLSID_WpVelCallback)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(idl.count(c.name), 1u);
        EXPECT_EQ(idl[c.name].kind, c.kind);
        EXPECT_EQ(idl[c.name].uuid, c.uuid);
    }
    // The registry script's texts name the same class and library.
    EXPECT_EQ(NS_PLAT::guidToString(CLSID_WpVelCallback), LATCHKIT_CLSID_WPVELCALLBACK);
    EXPECT_EQ(NS_PLAT::guidToString(LIBID_LatchkitLib), LATCHKIT_LIBID);
    // IWpVelCallback declares no methods of its own.
    EXPECT_TRUE(idl["IWpVelCallback"].methods.empty());
}
