// Digests: the values of the standard algorithms (as Python's hashlib and
// zlib give them), mhash's CRC byte order, and unknown types.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core_checkcapture.h"
#include "utl_hash.h"

namespace {

using NS_UTL::Hash;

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

// 1 MiB from a fixed linear congruential generator (the same bytes the
// expected digests were computed from).
const std::vector<uint8_t>& bigInput()
{
    static const std::vector<uint8_t> s_data = [] {
        std::vector<uint8_t> v(1u << 20);
        uint32_t x = 1;
        for (auto& b : v) {
            x = x * 1103515245u + 12345u;
            b = static_cast<uint8_t>(x >> 24);
        }
        return v;
    }();
    return s_data;
}

class HashTest : public pwtest::CheckCapture {};

TEST_F(HashTest, KnownDigests)
{
    const GBufView big(bigInput().data(), bigInput().size());
    struct Case {
        Hash::Type type;
        GBufView data;
        const char* digest;
    };
    const std::vector<Case> cases = {
        {Hash::Md5, GBufView(), "d41d8cd98f00b204e9800998ecf8427e"},
        {Hash::Md5, GBufView("abc"), "900150983cd24fb0d6963f7d28e17f72"},
        {Hash::Md5, big, "3c6a122359e669b8ad43bdeb0f3a09c6"},
        {Hash::Sha1, GBufView(), "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {Hash::Sha1, GBufView("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {Hash::Sha1, big, "dc343727061df6962bac68632f7f484841b8bf50"},
        {Hash::Sha256, GBufView(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {Hash::Sha256, GBufView("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {Hash::Sha256, big, "73cda0e476bc2aa22f0f4434af1933b187b60ce8ee94a58b18774ac61e35688e"},
        {Hash::Sha512, GBufView(),
         "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417"
         "a81a538327af927da3e"},
        {Hash::Sha512, GBufView("abc"),
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce"
         "80e2a9ac94fa54ca49f"},
        {Hash::Sha512, big,
         "c5f3714b3e0221a577f71f65aa19cd313389c4a37c8ee857203a5be1cca58aac0d6c47bdb3ae823953b734840bf688aec326c5ff42eb7"
         "ddf2a236789c749fb81"},
        // zlib's CRC-32 (0xcbf43926) in little-endian order.
        {Hash::Crc32b, GBufView("123456789"), "2639f4cb"},
        {Hash::Crc32b, big, "fb5b9ce8"},
        // The BZIP2 CRC (0xfc891918) in little-endian order.
        {Hash::Crc32, GBufView("123456789"), "181989fc"},
        // Tiger as mhash orders it: each 64-bit word of the published digest
        // byte-reversed (Tiger("abc") = 2aab1484e8c158f2 bfb8c5ff41b57a52
        // 5129131c957b5f93), cut to 160 bits.
        {Hash::Tiger160, GBufView(), "24f0130c63ac933216166e76b1bb925ff373de2d"},
        {Hash::Tiger160, GBufView("abc"), "f258c1e88414ab2a527ab541ffc5b8bf935f7b95"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.type << " " << c.data.size());
        GUniqueBuf d = Hash::compute(c.type, c.data);
        EXPECT_EQ(hex(d), c.digest);
        EXPECT_EQ(d.capacity(), d.size());
    }
    EXPECT_EQ(hex(Hash::md5(GBufView("abc"))), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(Hash::sha512(GBufView("abc")).size(), 64u);
    EXPECT_EQ(Hash::compute(Hash::Tiger160, GBufView("abc")).size(), 20u);
    EXPECT_EQ(count(), 0u);
}

TEST_F(HashTest, UnknownTypeGivesAnEmptyDigest)
{
    GUniqueBuf d = Hash::compute(static_cast<Hash::Type>(7), GBufView("abc"));
    EXPECT_EQ(d.data(), nullptr);
    EXPECT_EQ(count(), 2u); // the mapping, then compute
    uint32_t algorithm = 99;
    pwtest::reports().clear();
    EXPECT_FALSE(Hash::toAlgorithm(static_cast<Hash::Type>(7), &algorithm));
    EXPECT_EQ(algorithm, 99u);
    EXPECT_EQ(count(), 1u);
    EXPECT_TRUE(Hash::toAlgorithm(Hash::Sha512, &algorithm));
    EXPECT_EQ(algorithm, 20u);
}

} // namespace
