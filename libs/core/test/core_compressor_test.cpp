// Compressed blocks: format, round trips, blocks made by another zlib user,
// and the bounds on what a block may claim.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core_checkcapture.h"
#include "core_compressor.h"

namespace {

using NS_CORE::Compressor;
using ::testing::HasSubstr;

// Takes two digits per byte. The bound i + 1 drops an odd last digit, so "abc" gives the single
// byte 0xab; text that is not hexadecimal makes std::stoi throw.
std::vector<uint8_t> fromHex(const std::string& hex)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Writes the high four bits first, so 0xab becomes "ab" and the text compares directly with the
// literals below.
std::string hex(const GBufView& v)
{
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < v.size(); ++i) {
        s += d[v.data()[i] >> 4];
        s += d[v.data()[i] & 15];
    }
    return s;
}

// A fixed seed gives the same bytes on each run. Such data hardly compresses, which keeps the
// streams about as long as their input.
std::vector<uint8_t> randomBytes(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
}

// Overwrites the uncompressed size in bytes 4 to 7, behind the four-byte magic, and leaves the
// stream alone. The block must hold at least 8 bytes; memcpy avoids an unaligned write.
void setClaim(GUniqueBuf& block, uint32_t size)
{
    std::memcpy(block.data() + 4, &size, 4);
}

class CompressorTest : public pwtest::CheckCapture {
protected:
    // Searches the lines gathered since SetUp or the last clear. It matches the text alone and
    // does not look at the type tag, so an older line can satisfy it.
    bool anyWarn(const std::string& text)
    {
        for (const auto& l : pwtest::logLines())
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
};

TEST_F(CompressorTest, EmptyInputHasAShortStream)
{
    GUniqueBuf block = Compressor::compress(GBufView());
    // The magic 0x1212ABAB appears low byte first, then four zero bytes for the size, then an
    // 8-byte zlib stream that ends in 00000001, the Adler-32 of no data.
    EXPECT_EQ(hex(block), "abab121200000000789c030000000001");
    // Starts with one byte, so a size of 0 afterwards shows that the output was replaced.
    GUniqueBuf out("x", 1);
    EXPECT_TRUE(Compressor::decompress(block, out));
    EXPECT_EQ(out.size(), 0u);
    EXPECT_TRUE(Compressor::isCompressed(block));
}

// Blocks written by Python: struct.pack('<II', 0x1212ABAB, len(d)) + zlib.compress(d, level).
TEST_F(CompressorTest, ForeignBlocksExpand)
{
    std::string text;
    // One repeat is 32 characters, so three make 96, the 0x60 in the size field of the block
    // below.
    for (int i = 0; i < 3; ++i) text += "Hello, hello, hello compressor! ";
    const auto level6 = fromHex("abab121260000000789cf348cdc9c9d751c840a21492f3730b8a528b8bf38b14153c2894070075de2227");
    GUniqueBuf out;
    ASSERT_TRUE(Compressor::decompress(GBufView(level6.data(), level6.size()), out));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data()), out.size()), text);
    // The same zlib at level 6 writes the same bytes.
    EXPECT_EQ(hex(Compressor::compress(GBufView(text))), hex(GBufView(level6.data(), level6.size())));

    // The size field 2c010000 reads as 0x012c, which is 300, the length asserted below.
    const auto level9 = fromHex(
        "abab12122c01000078da63e612949057d335b176f20c088f4bcd29ae6aece89f3677c9ea4d3b0f1c3f77f5cee3571f7fb0700b492aa8"
        "eb99da387b0546c4a7e5965437754e983e6fe99acdbb0e9e387fedee93d79f7eb2f2084b296ae89bd9ba78074526a4e795d634774d9c31"
        "7fd9da2dbb0f9dbc70fdded3379f7fb1f18a482b691a98dbb9fa04472566e497d5b6744f9ab960f9baad7b0e9fba78e3feb3b75f18d8f9"
        "446594b50c2decdd7c43a293320bcaeb5a7b26cf5ab862fdb6bd474e5fbaf9e0f9bbaf8c1cfc62b22ada46960eee7ea131c9598515f56d"
        "bd53662f5ab961fbbea3672edf7af8e2fd37264e017139551d632b470fffb0d894eca2ca86f6bea97316afdab863ffb1b3576e3f7af9e1"
        "3b33a95e0700021a8e8c");
    ASSERT_TRUE(Compressor::decompress(GBufView(level9.data(), level9.size()), out));
    ASSERT_EQ(out.size(), 300u);
    // The expected bytes follow a formula instead of a second table: index 0 gives 3, and index 36
    // gives 255 % 251 = 4.
    for (size_t i = 0; i < 300; ++i) ASSERT_EQ(out.data()[i], (i * 7 + 3) % 251) << i;
    EXPECT_EQ(count(), 0u);
}

TEST_F(CompressorTest, RoundTrips)
{
    for (size_t n : {1u, 2u, 100u, 4096u, 100000u}) {
        const auto data = randomBytes(n, static_cast<uint32_t>(n));
        GUniqueBuf block = Compressor::compress(GBufView(data.data(), n));
        ASSERT_GT(block.size(), 8u);
        GUniqueBuf out;
        ASSERT_TRUE(Compressor::decompress(block, out));
        ASSERT_EQ(out.size(), n);
        EXPECT_EQ(std::memcmp(out.data(), data.data(), n), 0);
    }
}

TEST_F(CompressorTest, ShortLongAndCutStreams)
{
    const auto data = randomBytes(150, 7);
    GUniqueBuf out("keep", 4);

    GUniqueBuf sixty = Compressor::compress(GBufView(data.data(), 60));
    // The claim is an upper bound for a stream that ends properly: 100 claimed and 60 found is a
    // success, and the output shrinks to 60.
    setClaim(sixty, 100); // the stream ends early: 60 bytes
    ASSERT_TRUE(Compressor::decompress(sixty, out));
    EXPECT_EQ(out.size(), 60u);

    GUniqueBuf more = Compressor::compress(GBufView(data.data(), 150));
    setClaim(more, 100); // the stream holds more: the first 100 bytes
    ASSERT_TRUE(Compressor::decompress(more, out));
    ASSERT_EQ(out.size(), 100u);
    EXPECT_EQ(std::memcmp(out.data(), data.data(), 100), 0);

    GUniqueBuf full = Compressor::compress(GBufView(data.data(), 100));
    GUniqueBuf keep("keep", 4);
    // Keeps the 8-byte header, the 2-byte zlib header and 45 bytes of deflate data. Unlike the
    // short stream above, this one has no proper end, so the call fails and the output keeps its
    // old contents.
    EXPECT_FALSE(Compressor::decompress(GBufView(full.data(), 8 + 2 + 45), keep)); // cut off
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(keep.data()), keep.size()), "keep");
    EXPECT_TRUE(anyWarn("failed to uncompress summary: "));
    EXPECT_EQ(count(), 0u);
}

TEST_F(CompressorTest, BadHeadersAreRefused)
{
    GUniqueBuf out("keep", 4);
    // The magic is right, so the length is the one reason left for refusing these bytes.
    const uint8_t seven[7] = {0xab, 0xab, 0x12, 0x12, 0, 0, 0};
    EXPECT_FALSE(Compressor::decompress(GBufView(seven, 7), out));
    EXPECT_EQ(lastMessage(), "data_size (7) < sizeof(CompressorHeader) (8)");
    EXPECT_FALSE(Compressor::isCompressed(GBufView(seven, 7)));

    GUniqueBuf block = Compressor::compress(GBufView("abc"));
    block.data()[0] = 0xac;
    // Drops the report from the seven-byte case, so the count of 1 below belongs to the bad magic
    // alone.
    pwtest::reports().clear();
    EXPECT_FALSE(Compressor::decompress(block, out));
    EXPECT_EQ(count(), 1u);
    EXPECT_FALSE(Compressor::isCompressed(block));
    EXPECT_EQ(out.size(), 4u);
}

TEST_F(CompressorTest, ClaimsBeyondWhatDeflateCanProduceAreRefused)
{
    // 20 bytes claiming 4 GiB: refused before anything is allocated.
    GUniqueBuf block = Compressor::compress(GBufView("abababababab"));
    // Eight bytes of header and 12 of stream. Deflate expands by roughly 1032 to 1 at best, so
    // such a stream yields some 12 KB at most and a claim of 4 GiB cannot be true.
    ASSERT_EQ(block.size(), 20u);
    setClaim(block, 0xFFFFFFFFu);
    GUniqueBuf out("keep", 4);
    EXPECT_FALSE(Compressor::decompress(block, out));
    EXPECT_EQ(out.size(), 4u);
    EXPECT_TRUE(anyWarn("claims"));

    // More than 64 MiB is refused even when the stream could hold it.
    std::vector<uint8_t> zeros(70u << 20, 0);
    // 70 MiB of zeros shrink enormously, yet the claim stays within deflate's ratio, so the
    // absolute limit is what refuses this block.
    GUniqueBuf big = Compressor::compress(GBufView(zeros.data(), zeros.size()));
    ASSERT_FALSE(big.empty());
    // The first refusal already logged "claims"; without this clear the next search would find
    // that old line.
    pwtest::logLines().clear();
    EXPECT_FALSE(Compressor::decompress(big, out));
    EXPECT_TRUE(anyWarn("claims"));

    // 64 MiB of zeros is accepted.
    GUniqueBuf limit = Compressor::compress(GBufView(zeros.data(), 64u << 20));
    EXPECT_TRUE(Compressor::decompress(limit, out));
    EXPECT_EQ(out.size(), 64u << 20);
    // Refused claims are logged and do not fail a check, unlike the bad headers in the test
    // before.
    EXPECT_EQ(count(), 0u);
}

TEST_F(CompressorTest, FiftyMegabytesCompress)
{
    std::string xml;
    xml.reserve(50u << 20);
    // Stops after the first element that reaches 50 MiB, so the text can be a few bytes longer;
    // the checks below use xml.size() for that reason.
    for (int i = 0; xml.size() < (50u << 20); ++i)
        xml += "<device id=\"" + std::to_string(i) + "\" name=\"Door " + std::to_string(i % 97) + "\"/>\n";
    GUniqueBuf block = Compressor::compress(GBufView(xml));
    ASSERT_FALSE(block.empty());
    EXPECT_LT(block.size(), xml.size() / 4);
    GUniqueBuf out;
    ASSERT_TRUE(Compressor::decompress(block, out));
    ASSERT_EQ(out.size(), xml.size());
    EXPECT_EQ(std::memcmp(out.data(), xml.data(), xml.size()), 0);
}

} // namespace
