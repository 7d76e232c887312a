// Little-endian codec: byte order of every width, and a reading cursor that
// never leaves its span.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core_bytecodec.h"

namespace {

using NS_CORE::ByteReader;
using NS_CORE::ByteWriter;

TEST(ByteCodec, WritesEveryWidthLittleEndianAndReadsItBack)
{
    std::vector<uint8_t> buf;
    ByteWriter w(buf);
    w.u8(0x01).u16(0x0302).u32(0x07060504).u64(0x0f0e0d0c0b0a0908ull).bytes("\x10\x11", 2).zeros(2);
    std::vector<uint8_t> want;
    for (uint8_t i = 1; i <= 0x11; ++i) want.push_back(i);
    want.push_back(0);
    want.push_back(0);
    ASSERT_EQ(buf, want);
    EXPECT_EQ(w.size(), want.size());

    ByteReader r(buf.data(), buf.size());
    uint8_t a = 0;
    uint16_t b = 0;
    uint32_t c = 0;
    uint64_t d = 0;
    std::string e;
    ASSERT_TRUE(r.u8(a) && r.u16(b) && r.u32(c) && r.u64(d) && r.bytes(e, 2) && r.skip(2));
    EXPECT_EQ(a, 0x01);
    EXPECT_EQ(b, 0x0302);
    EXPECT_EQ(c, 0x07060504u);
    EXPECT_EQ(d, 0x0f0e0d0c0b0a0908ull);
    EXPECT_EQ(e, "\x10\x11");
    EXPECT_TRUE(r.atEnd());
    EXPECT_FALSE(r.failed());
}

TEST(ByteCodec, RawPointerHelpersAgreeWithTheWriter)
{
    uint8_t b[8];
    NS_CORE::putU32(b, 0xBEEFFEEDu);
    EXPECT_EQ(b[0], 0xED);
    EXPECT_EQ(b[3], 0xBE);
    EXPECT_EQ(NS_CORE::getU32(b), 0xBEEFFEEDu);
    NS_CORE::putU64(b, 0x8000000000000001ull);
    EXPECT_EQ(NS_CORE::getU64(b), 0x8000000000000001ull);
    NS_CORE::putU16(b, 0xFFFE);
    EXPECT_EQ(NS_CORE::getU16(b), 0xFFFE);
}

// Each read that does not fit is refused, leaves output and position alone,
// and every later read fails too.
TEST(ByteCodec, ReadPastTheEndFailsAndStaysFailed)
{
    struct Case {
        size_t have;
        int width;
    };
    for (Case c : {Case{0, 1}, Case{1, 2}, Case{3, 4}, Case{7, 8}, Case{2, 3}}) {
        SCOPED_TRACE(testing::Message() << "have " << c.have << " width " << c.width);
        std::vector<uint8_t> buf(c.have, 0xAA);
        // The reader must only see `have` bytes even if more follow in memory.
        buf.push_back(0x55);
        ByteReader r(buf.data(), c.have);
        uint64_t v64 = 7;
        uint32_t v32 = 7;
        uint16_t v16 = 7;
        uint8_t v8 = 7;
        std::vector<uint8_t> vb;
        bool ok = true;
        switch (c.width) {
        case 1: ok = r.u8(v8); break;
        case 2: ok = r.u16(v16); break;
        case 4: ok = r.u32(v32); break;
        case 8: ok = r.u64(v64); break;
        default: ok = r.bytes(vb, c.width); break;
        }
        EXPECT_FALSE(ok);
        EXPECT_TRUE(r.failed());
        EXPECT_EQ(r.position(), 0u);
        EXPECT_EQ(v8, 7);
        EXPECT_EQ(v16, 7);
        EXPECT_EQ(v32, 7u);
        EXPECT_EQ(v64, 7u);
        EXPECT_TRUE(vb.empty());
        // A read that would fit on its own still fails once the cursor failed.
        EXPECT_FALSE(r.skip(0));
    }
}

TEST(ByteCodec, HugeLengthsDoNotWrapTheBoundsCheck)
{
    uint8_t buf[4] = {1, 2, 3, 4};
    ByteReader r(buf, sizeof buf);
    ASSERT_TRUE(r.skip(2));
    const uint8_t* p = nullptr;
    EXPECT_FALSE(r.view(p, SIZE_MAX));
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(r.remaining(), 2u);

    ByteReader r2(buf, sizeof buf);
    ASSERT_TRUE(r2.view(p, 4));
    EXPECT_EQ(p, buf);
    EXPECT_TRUE(r2.atEnd());

    ByteReader empty(nullptr, 100);
    EXPECT_EQ(empty.size(), 0u);
    uint8_t v;
    EXPECT_FALSE(empty.u8(v));
}

} // namespace
