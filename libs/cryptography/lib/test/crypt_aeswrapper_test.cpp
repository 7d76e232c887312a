/*
 * Exercises AESWrapper in GCM and CBC mode, and MessageDigest, against known answers, round trips
 * and misuse. The usual path is init with direction, key and IV, optional updates, then finish or,
 * for GCM encryption, finishTag; afterwards the direction is None and the wrapper can start again.
 * The second path sets the key once and gives a new IV for each block. Refused calls return false
 * and record a check report, while data that fails to decrypt logs a warning, and the tests tell
 * the two apart through crypttest.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypt_aescontext.h"
#include "crypt_aeswrapper.h"
#include "crypt_messagedigest.h"
#include "crypt_testsupport.h"

using crypttest::hex;
using crypttest::unhex;
using NS_CRYPT::AESContext;
using NS_CRYPT::AESWrapper;
using NS_CRYPT::MessageDigest;

namespace {

class AesTest : public ::testing::Test {
protected:
    // Several tests count the recorded reports exactly, so each one has to start with none.
    void SetUp() override { crypttest::clear(); }
};

// The 16 zero bytes serve as key, CBC IV and plain block. The 12 zero bytes are a valid GCM IV but
// also stand for a key that is too short and an IV of the wrong size for CBC.
const std::vector<uint8_t> kZero16(16, 0);
const std::vector<uint8_t> kZero12(12, 0);

GBufView view(const std::vector<uint8_t>& v)
{
    return GBufView(v.data(), v.size());
}

} // namespace

TEST_F(AesTest, NamesAndTexts)
{
    AESWrapper gcm(AESContext::GCM);
    EXPECT_EQ(gcm.context().name(), "AES:128:GCM:PAD");
    EXPECT_EQ(gcm.toString(), "AES:128:GCM:PAD (None,Truncate)");
    AESWrapper cbc(AESContext::CBC);
    EXPECT_EQ(cbc.context().name(), "AES:128:CBC:PAD");
    EXPECT_EQ(cbc.context().ivLength(), 16u);
    EXPECT_EQ(gcm.context().ivLength(), 12u);
    EXPECT_EQ(AESContext(AESContext::ECB).ivLength(), 0u);
    EXPECT_TRUE(AESContext(AESContext::ECB).iv().empty());
    EXPECT_EQ(gcm.context().iv().size(), 12u);
    // Two calls must give different IVs. With 12 random bytes, an accidental match has a chance of
    // 1 in 2^96.
    EXPECT_NE(hex(gcm.context().iv()), hex(gcm.context().iv()));
    EXPECT_EQ(AESContext::modeText(9), "");
    EXPECT_EQ(AESWrapper::directionText(7), "");
    // The two reports match the two unknown values above, mode 9 and direction 7. The valid calls,
    // the empty ECB IV included, are expected to add none.
    EXPECT_EQ(crypttest::checks().size(), 2u);
}

TEST_F(AesTest, GcmVectors)
{
    // Both cases use the zero key and IV. The first has no plain text at all: the cipher text is
    // empty, yet GCM still produces a full 16-byte tag.
    struct Case {
        size_t plainLength;
        const char* cipher;
        const char* tag;
    } cases[] = {
        {0, "", "58e2fccefa7e3061367f1d57a4e7455a"},
        {16, "0388dace60b6a392f328c2b971b2fe78", "ab6e47d42cec13bdf53a67b21257bddf"},
    };
    for (const auto& c : cases) {
        AESWrapper aes(AESContext::GCM);
        ASSERT_TRUE(aes.init(AESWrapper::Encrypt, view(kZero16), view(kZero12)));
        std::vector<uint8_t> plain(c.plainLength, 0);
        GUniqueBuf out, tag;
        ASSERT_TRUE(aes.finishTag(view(plain), out, tag));
        EXPECT_EQ(hex(out), c.cipher);
        EXPECT_EQ(hex(tag), c.tag);
        // Finishing closes the operation, which is what lets the same wrapper be initialised
        // again.
        EXPECT_EQ(aes.direction(), AESWrapper::None);

        AESWrapper dec(AESContext::GCM);
        ASSERT_TRUE(dec.initGCMDecrypt(view(kZero16), view(kZero12), tag));
        GUniqueBuf back;
        ASSERT_TRUE(dec.finish(out, back));
        EXPECT_EQ(back.size(), c.plainLength);
        // The plain text is all zero bytes, so its hex form is two '0' characters a byte: 32 of
        // them for 16 bytes.
        EXPECT_EQ(hex(back), std::string(c.plainLength * 2, '0'));
    }
    EXPECT_TRUE(crypttest::checks().empty());
}

TEST_F(AesTest, GcmRoundTripAndFlippedTag)
{
    const std::vector<uint8_t> key = unhex("000102030405060708090a0b0c0d0e0f");
    const std::vector<uint8_t> plain = {1, 2, 3, 4};
    AESWrapper enc(AESContext::GCM);
    GUniqueBuf iv = enc.context().iv();
    ASSERT_TRUE(enc.init(AESWrapper::Encrypt, view(key), iv));
    GUniqueBuf cipher, tag;
    ASSERT_TRUE(enc.finishTag(view(plain), cipher, tag));
    // GCM adds no padding to the data, so 4 bytes in give 4 bytes out, in spite of the PAD in the
    // context's name.
    ASSERT_EQ(cipher.size(), 4u);
    ASSERT_EQ(tag.size(), 16u);

    AESWrapper dec(AESContext::GCM);
    ASSERT_TRUE(dec.initGCMDecrypt(view(key), iv, tag));
    GUniqueBuf back;
    ASSERT_TRUE(dec.finish(cipher, back));
    EXPECT_EQ(hex(back), "01020304");

    // Flips a single bit of the tag. Key, IV and cipher text stay as they were in the successful
    // run, so the failure can only come from the tag.
    tag.data()[5] ^= 0x10;
    ASSERT_TRUE(dec.initGCMDecrypt(view(key), iv, tag));
    GUniqueBuf bad;
    EXPECT_FALSE(dec.finish(cipher, bad));
    EXPECT_EQ(dec.direction(), AESWrapper::None);
    // Plain text that failed its tag check must not reach the caller.
    EXPECT_TRUE(bad.empty());
    // The expected line still says Decrypt although the direction is None by now, so the wrapper
    // has to log before it closes the operation.
    EXPECT_TRUE(
        crypttest::hasLine("WARN CRYPT::AESWrapper::process - failed decrypt final (AES:128:GCM:PAD (Decrypt,Append))"))
        << (crypttest::lines().empty() ? "" : crypttest::lines().back());
    // The wrapper can start again.
    tag.data()[5] ^= 0x10;
    ASSERT_TRUE(dec.initGCMDecrypt(view(key), iv, tag));
    GUniqueBuf again;
    EXPECT_TRUE(dec.finish(cipher, again));
}

TEST_F(AesTest, CbcVectorAndSizes)
{
    const std::vector<uint8_t> key = unhex("2b7e151628aed2a6abf7158809cf4f3c");
    const std::vector<uint8_t> iv = unhex("000102030405060708090a0b0c0d0e0f");
    const std::vector<uint8_t> plain = unhex("6bc1bee22e409f96e93d7e117393172a");
    AESWrapper aes(AESContext::CBC);
    ASSERT_TRUE(aes.init(AESWrapper::Encrypt, view(key), view(iv)));
    GUniqueBuf out;
    ASSERT_TRUE(aes.finish(view(plain), out));
    ASSERT_EQ(out.size(), 32u); // a whole block of padding follows
    // Only the first block is compared with the known answer; the second holds nothing but
    // padding.
    EXPECT_EQ(hex(out.data(), 16), "7649abac8119b246cee98e9b12e9197d");

    AESWrapper dec(AESContext::CBC);
    ASSERT_TRUE(dec.init(AESWrapper::Decrypt, view(key), view(iv)));
    GUniqueBuf back;
    ASSERT_TRUE(dec.finish(out, back));
    EXPECT_EQ(hex(back), hex(view(plain)));

    // The padded size is the next multiple of 16 above the input: 4100 gives 257 blocks or 4112
    // bytes, 4 gives 16. An input of 4096 is already a multiple and gains a whole block, so it
    // gives 4112 as well.
    for (auto [in, expected] : {std::pair<size_t, size_t>{4100, 4112}, {4096, 4112}, {4, 16}}) {
        AESWrapper e(AESContext::CBC);
        ASSERT_TRUE(e.init(AESWrapper::Encrypt, view(key), view(iv)));
        std::vector<uint8_t> p(in, 0x5a);
        GUniqueBuf c;
        ASSERT_TRUE(e.update(view(p), c));
        // No input is left, but finish still has to write the last padded block. It appends to c,
        // which already holds the output of update.
        ASSERT_TRUE(e.finish(GBufView(), c));
        EXPECT_EQ(c.size(), expected) << in;
    }

    // Bad padding fails the final with the WARN line.
    out.data()[31] ^= 1;
    AESWrapper d2(AESContext::CBC);
    ASSERT_TRUE(d2.init(AESWrapper::Decrypt, view(key), view(iv)));
    GUniqueBuf junk;
    EXPECT_FALSE(d2.finish(out, junk));
    EXPECT_TRUE(crypttest::hasLine("failed decrypt final (AES:128:CBC:PAD (Decrypt,Append))"));
    // Bad padding is a fault in the data and not misuse by the caller: it logs a warning and must
    // not record a check report.
    EXPECT_TRUE(crypttest::checks().empty());
}

TEST_F(AesTest, AppendKeepsEarlierBytes)
{
    AESWrapper aes(AESContext::CBC);
    ASSERT_TRUE(aes.init(AESWrapper::Encrypt, view(kZero16), view(kZero16)));
    GUniqueBuf out("head", 4, 0, 0);
    ASSERT_TRUE(aes.finish(view(kZero16), out));
    // 4 bytes of "head", 16 of cipher text and 16 of padding make 36.
    ASSERT_EQ(out.size(), 36u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data()), 4), "head");
}

TEST_F(AesTest, MisuseIsRefused)
{
    // Each case runs one wrong call sequence. Lambdas without captures convert to the plain
    // function pointer in run, and message is the text expected after ": " in the report, such as
    // the length 12 of a wrong IV.
    struct Case {
        const char* name;
        bool (*run)();
        const char* message;
    } cases[] = {
        {"init twice",
         [] {
             AESWrapper a(AESContext::GCM);
             // The first init has to succeed for the second to be reached. A failure of either
             // gives false, so it is the message that shows which rule was broken.
             return a.init(AESWrapper::Encrypt, view(kZero16), view(kZero12)) &&
                    a.init(AESWrapper::Encrypt, view(kZero16), view(kZero12));
         },
         "1"},
        {"CBC with a 12-byte IV",
         [] {
             AESWrapper a(AESContext::CBC);
             return a.init(AESWrapper::Encrypt, view(kZero16), view(kZero12));
         },
         "12"},
        {"short key",
         [] {
             AESWrapper a(AESContext::CBC);
             return a.init(AESWrapper::Encrypt, view(kZero12), view(kZero16));
         },
         "12"},
        {"GCM decrypt without tag",
         [] {
             AESWrapper a(AESContext::GCM);
             return a.init(AESWrapper::Decrypt, view(kZero16), view(kZero12));
         },
         "AES:GCM Decrypt requires tag"},
        {"GCM finish without tag",
         [] {
             AESWrapper a(AESContext::GCM);
             GUniqueBuf o;
             // The init is valid, so the refusal comes from finish: ending a GCM encryption
             // without taking the tag would lose it.
             return a.init(AESWrapper::Encrypt, view(kZero16), view(kZero12)) && a.finish(view(kZero16), o);
         },
         "AES:GCM Encrypt returns tag"},
        {"GCM tag of 15 bytes",
         [] {
             AESWrapper a(AESContext::GCM);
             std::vector<uint8_t> tag(15, 0);
             return a.initGCMDecrypt(view(kZero16), view(kZero12), view(tag));
         },
         "15"},
        {"process before init",
         [] {
             AESWrapper a(AESContext::GCM);
             GUniqueBuf o;
             return a.update(view(kZero16), o);
         },
         "0"},
        {"tag for CBC",
         [] {
             AESWrapper a(AESContext::CBC);
             GUniqueBuf o, t;
             // The opposite case: CBC has no tag, so finishTag is refused and the report names the
             // context.
             return a.init(AESWrapper::Encrypt, view(kZero16), view(kZero16)) && a.finishTag(view(kZero16), o, t);
         },
         "AES:128:CBC:PAD"},
    };
    for (const auto& c : cases) {
        // Cleared for each case, so that exactly one report can be demanded of it.
        crypttest::clear();
        EXPECT_FALSE(c.run()) << c.name;
        const auto checks = crypttest::checks();
        ASSERT_EQ(checks.size(), 1u) << c.name;
        EXPECT_NE(checks[0].find(std::string(": ") + c.message), std::string::npos) << c.name << " " << checks[0];
    }
}

TEST_F(AesTest, Sha1Vectors)
{
    const std::string million(1000000, 'a');
    struct Case {
        std::string input;
        const char* digest;
    } cases[] = {
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {million, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    };
    // The empty input has a digest too. MessageDigest accepts it, while RSAWrapper::sign refuses
    // empty bytes before hashing.
    for (const auto& c : cases) EXPECT_EQ(hex(MessageDigest::digest(GBufView(c.input))), c.digest);

    MessageDigest md;
    GUniqueBuf out;
    md.finalise(out); // not open
    EXPECT_TRUE(out.empty());
    ASSERT_TRUE(md.init());
    // A second init while the digest is open is refused but must not disturb it: the updates below
    // still give the digest of "abc".
    EXPECT_FALSE(md.init());
    ASSERT_TRUE(md.update(GBufView(std::string_view("ab"))));
    ASSERT_TRUE(md.update(GBufView(std::string_view("c"))));
    md.finalise(out);
    EXPECT_EQ(hex(out), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_FALSE(md.update(GBufView(std::string_view("c"))));
    // One report each for finalise before init, the second init, and update after finalise.
    EXPECT_EQ(crypttest::checks().size(), 3u);
}

// A context keyed once and given only a new IV per block produces the bytes
// of a context set up with key and IV for every block, and either kind
// decrypts what the other made.
TEST_F(AesTest, KeyedOnceBlocksEqualBlocksKeyedEachTime)
{
    const std::vector<uint8_t> key = unhex("000102030405060708090a0b0c0d0e0f");
    for (AESContext::Mode mode : {AESContext::GCM, AESContext::CBC}) {
        const bool gcm = mode == AESContext::GCM;
        SCOPED_TRACE(gcm ? "GCM" : "CBC");
        AESWrapper once(mode), onceBack(mode);
        ASSERT_TRUE(once.setKey(AESWrapper::Encrypt, view(key)));
        ASSERT_TRUE(onceBack.setKey(AESWrapper::Decrypt, view(key)));
        // setKey only stores the key and its direction. No block is running until an IV is given.
        EXPECT_EQ(once.direction(), AESWrapper::None);
        for (int block = 0; block < 3; ++block) {
            // The IV changes with the block, 0x40, 0x41 and 0x42 repeated, because GCM must not
            // use an IV twice under one key. each and once share it on purpose, as their outputs
            // are compared.
            const std::vector<uint8_t> iv(gcm ? 12 : 16, static_cast<uint8_t>(0x40 + block));
            // The lengths 4100, 3100 and 2100 are not multiples of 16, so every block ends in a
            // partial one. They also shrink, so bytes left over from a longer block would show up.
            const std::vector<uint8_t> plain(4100 - block * 1000, static_cast<uint8_t>(block));
            AESWrapper each(mode);
            GUniqueBuf c1, c2, t1, t2;
            ASSERT_TRUE(each.init(AESWrapper::Encrypt, view(key), view(iv)));
            ASSERT_TRUE(once.initIV(view(iv)));
            ASSERT_TRUE(each.update(view(plain), c1));
            ASSERT_TRUE(once.update(view(plain), c2));
            if (gcm) {
                ASSERT_TRUE(each.finishTag(GBufView(), c1, t1));
                ASSERT_TRUE(once.finishTag(GBufView(), c2, t2));
                EXPECT_EQ(hex(t1), hex(t2));
            } else {
                ASSERT_TRUE(each.finish(GBufView(), c1));
                ASSERT_TRUE(once.finish(GBufView(), c2));
            }
            EXPECT_EQ(hex(c1), hex(c2)) << "block " << block;

            AESWrapper eachBack(mode);
            GUniqueBuf p1, p2;
            const GBufView cipher(c1.data(), c1.size());
            if (gcm) {
                // The tags are crossed: eachBack checks the one made by once, and onceBack the one
                // made by each.
                ASSERT_TRUE(eachBack.initGCMDecrypt(view(key), view(iv), GBufView(t2.data(), t2.size())));
                ASSERT_TRUE(onceBack.initGCMDecryptIV(view(iv), GBufView(t1.data(), t1.size())));
            } else {
                ASSERT_TRUE(eachBack.init(AESWrapper::Decrypt, view(key), view(iv)));
                ASSERT_TRUE(onceBack.initIV(view(iv)));
            }
            ASSERT_TRUE(eachBack.finish(cipher, p1));
            ASSERT_TRUE(onceBack.finish(cipher, p2));
            EXPECT_EQ(hex(p1), hex(view(plain)));
            EXPECT_EQ(hex(p2), hex(view(plain)));
        }
        // A block that fails its check leaves the key in place for the next.
        if (gcm) {
            const std::vector<uint8_t> iv(12, 1), badTag(16, 0), data(20, 3);
            GUniqueBuf out;
            // A made-up tag over made-up data. Starting succeeds because the tag is only compared
            // in finish.
            ASSERT_TRUE(onceBack.initGCMDecryptIV(view(iv), view(badTag)));
            EXPECT_FALSE(onceBack.finish(view(data), out));
            EXPECT_EQ(onceBack.direction(), AESWrapper::None);
            // direction is about the running block and keyedDirection about the stored key. The
            // failure ends the first and must keep the second.
            EXPECT_EQ(onceBack.keyedDirection(), AESWrapper::Decrypt);
            crypttest::clear();
        }
    }
}

TEST_F(AesTest, KeyedOnceMisuseIsRefused)
{
    const std::vector<uint8_t> iv12(12, 0), tag(16, 0);
    AESWrapper gcm(AESContext::GCM);
    EXPECT_FALSE(gcm.initIV(view(iv12))); // no key yet
    // The 12-byte key is refused and must leave the wrapper as it was, or the valid setKey on the
    // next line would fail.
    EXPECT_FALSE(gcm.setKey(AESWrapper::Encrypt, view(kZero12)));
    ASSERT_TRUE(gcm.setKey(AESWrapper::Decrypt, view(kZero16)));
    EXPECT_FALSE(gcm.initIV(view(iv12))); // GCM decryption needs its tag
    ASSERT_TRUE(gcm.initGCMDecryptIV(view(iv12), view(tag)));
    EXPECT_FALSE(gcm.initGCMDecryptIV(view(iv12), view(tag))); // already running
    AESWrapper enc(AESContext::GCM);
    ASSERT_TRUE(enc.setKey(AESWrapper::Encrypt, view(kZero16)));
    // The wrapper is keyed for encryption, so it cannot start a decryption even with a valid IV
    // and tag.
    EXPECT_FALSE(enc.initGCMDecryptIV(view(iv12), view(tag)));
    EXPECT_FALSE(enc.initIV(view(kZero16))); // a CBC-sized IV
    // A full init replaces the key set once.
    ASSERT_TRUE(enc.init(AESWrapper::Encrypt, view(kZero16), view(iv12)));
    EXPECT_EQ(enc.keyedDirection(), AESWrapper::None);
    // The refusals above recorded reports that are expected and not counted here.
    crypttest::clear();
}
