/*
 * Checks Diffie-Hellman key agreement over the built-in group, with OpenSSL's own API and command
 * line tool as the reference. A DiffieHellman object supplies the group and makes keys; the public
 * half travels as PEM text, is read into another EvpPkey, and makeSecret joins a private key with
 * that peer key. Besides the normal exchange, the tests cover secrets with leading zero bytes,
 * peer values and groups that must be refused, empty keys, and the two ways of writing a public
 * key. The raw BIGNUMs used here are owned by the tests and freed by hand.
 */
#include <gtest/gtest.h>

#include <string>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>

#include "crypt_diffiehellman.h"
#include "crypt_evp_pkey.h"
#include "crypt_testsupport.h"

using NS_CRYPT::DiffieHellman;
using NS_CRYPT::EvpPkey;
using namespace crypttest;

namespace {

class DhTest : public ::testing::Test {
protected:
    void SetUp() override { clear(); }
};

// A DH public key of the built-in group with the given public value, built
// without any validation, as SubjectPublicKeyInfo PEM.
std::string publicKeyWithValue(const DiffieHellman& dh, BIGNUM* y)
{
    // Both start as null so that EVP_PKEY_get_bn_param allocates them; they then belong to this
    // function.
    BIGNUM *p = nullptr, *g = nullptr;
    EVP_PKEY_get_bn_param(dh.params().get(), OSSL_PKEY_PARAM_FFC_P, &p);
    EVP_PKEY_get_bn_param(dh.params().get(), OSSL_PKEY_PARAM_FFC_G, &g);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    // The builder keeps references to the numbers, so p, g and y must stay alive until
    // OSSL_PARAM_BLD_to_param has made its own copy.
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_P, p);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_G, g);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PUB_KEY, y);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
    EVP_PKEY* key = nullptr;
    EVP_PKEY_fromdata_init(ctx);
    EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
    EvpPkey wrapped(key);
    GUniqueBuf pem = wrapped.publicKeyToPem();
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(p);
    BN_free(g);
    return text(pem);
}

// The caller owns the returned number and has to release it with BN_free.
BIGNUM* groupPrime(const DiffieHellman& dh)
{
    BIGNUM* p = nullptr;
    EVP_PKEY_get_bn_param(dh.params().get(), OSSL_PKEY_PARAM_FFC_P, &p);
    return p;
}

} // namespace

TEST_F(DhTest, BuiltInGroupIsRfc5114Group)
{
    CRYPT_SKIP_WITHOUT_HOST_TOOLS();
    int rc = 0;
    std::string expected = run("openssl genpkey -genparam -algorithm DH -pkeyopt group:dh_2048_256", &rc);
    ASSERT_EQ(rc, 0);
    ASSERT_FALSE(expected.empty());
    // The tool ends its output with a newline that the built-in text does not have.
    expected.pop_back();
    EXPECT_EQ(std::string(DiffieHellman::PARAMETERS), expected);
    EXPECT_EQ(std::string(DiffieHellman::PARAMETERS).size(), 768u);
    DiffieHellman dh;
    ASSERT_FALSE(dh.empty());
    EXPECT_EQ(EVP_PKEY_get_bits(dh.params().get()), 2048);
}

// The full exchange as two programs would do it: separate DiffieHellman objects, and nothing but
// public PEM text passing between the sides.
TEST_F(DhTest, TwoSidesAgree)
{
    CRYPT_SKIP_WITHOUT_HOST_TOOLS();
    DiffieHellman dh1, dh2;
    EvpPkey a, b;
    ASSERT_TRUE(dh1.generateKey(a));
    ASSERT_TRUE(dh2.generateKey(b));
    // What goes on the wire is the public half only.
    GUniqueBuf pemA = a.publicKeyToPem(), pemB = b.publicKeyToPem();
    EXPECT_NE(text(pemA), text(pemB));
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(text(pemA).rfind("-----BEGIN PUBLIC KEY-----\n", 0), 0u);
    EvpPkey peerA, peerB;
    ASSERT_TRUE(peerA.publicKeyFromPem(pemA));
    ASSERT_TRUE(peerB.publicKeyFromPem(pemB));
    GUniqueBuf s1, s2;
    ASSERT_TRUE(DiffieHellman::makeSecret(s1, a, peerB));
    ASSERT_TRUE(DiffieHellman::makeSecret(s2, b, peerA));
    // A 2048-bit group gives at most 256 bytes. Leading zero bytes are not kept, so the size may
    // be lower and must not be compared with exactly 256; the lower bound leaves ample room for
    // that.
    EXPECT_LE(s1.size(), 256u);
    EXPECT_GE(s1.size(), 200u);
    EXPECT_EQ(hex(s1), hex(s2));
    EXPECT_TRUE(checks().empty());

    // The DH block is a dhKeyAgreement SubjectPublicKeyInfo carrying p and g.
    writeFile(scratch() + "/dh.pub", pemA.data(), pemA.size());
    int rc = 0;
    const std::string asn1 = run("openssl asn1parse -in " + scratch() + "/dh.pub", &rc);
    EXPECT_NE(asn1.find("dhKeyAgreement"), std::string::npos) << asn1;
    const std::string textOut = run("openssl pkey -pubin -in " + scratch() + "/dh.pub -text -noout", &rc);
    EXPECT_NE(textOut.find("dh_2048_256"), std::string::npos) << textOut;
}

TEST_F(DhTest, ShortSecretsStayUnpaddedAndAgree)
{
    DiffieHellman dh;
    EvpPkey fixed;
    ASSERT_TRUE(dh.generateKey(fixed));
    GUniqueBuf fixedPem = fixed.publicKeyToPem();
    EvpPkey fixedPeer;
    ASSERT_TRUE(fixedPeer.publicKeyFromPem(fixedPem));
    bool found = false;
    // A secret loses its top byte when its value is below 2^2040. With a prime whose top byte is
    // 0x87 = 135 that happens about once in 135 keys, so 4000 attempts are practically certain to
    // find one.
    for (int i = 0; i < 4000 && !found; ++i) {
        EvpPkey other;
        ASSERT_TRUE(dh.generateKey(other));
        GUniqueBuf s1;
        ASSERT_TRUE(DiffieHellman::makeSecret(s1, other, fixedPeer));
        if (s1.size() != 255) continue;
        found = true;
        EvpPkey otherPeer;
        ASSERT_TRUE(otherPeer.publicKeyFromPem(other.publicKeyToPem()));
        GUniqueBuf s2;
        // The other side has to drop the same zero byte. If one side padded to 256 bytes, the two
        // secrets would differ although the numbers are equal.
        ASSERT_TRUE(DiffieHellman::makeSecret(s2, fixed, otherPeer));
        EXPECT_EQ(hex(s1), hex(s2));
        // The missing byte was the leading zero, so what is left must begin with a nonzero byte.
        EXPECT_NE(s1.data()[0], 0);
    }
    EXPECT_TRUE(found);
}

// With a peer value of 1 every secret would be 1. The value p - 1 is -1 modulo p, so its powers
// are just 1 and p - 1. Neither would depend on the private key in a useful way.
TEST_F(DhTest, DegeneratePeerValuesAreRefused)
{
    DiffieHellman dh;
    EvpPkey own;
    ASSERT_TRUE(dh.generateKey(own));
    BIGNUM* p = groupPrime(dh);
    BIGNUM* pm1 = BN_dup(p);
    BN_sub_word(pm1, 1);
    BIGNUM* one = BN_new();
    BN_set_word(one, 1);
    BIGNUM* two = BN_new();
    BN_set_word(two, 2);
    for (BIGNUM* y : {one, two, pm1}) {
        // Without this, the warning logged for one value would satisfy hasLine for the next.
        clear();
        const std::string pem = publicKeyWithValue(dh, y);
        ASSERT_FALSE(pem.empty());
        EvpPkey peer;
        GUniqueBuf secret;
        // Refusal at either step is accepted: the key may already fail to load, or it loads and
        // the derivation fails. Whichever it is, the secret has to stay empty.
        if (peer.publicKeyFromPem(GBufView(pem))) {
            EXPECT_FALSE(DiffieHellman::makeSecret(secret, own, peer));
            EXPECT_TRUE(hasLine("WARN CRYPT::DiffieHellman::makeSecret - failed deriving from peer"));
        }
        EXPECT_TRUE(secret.empty());
    }
    BN_free(p);
    BN_free(pm1);
    BN_free(one);
    BN_free(two);
}

// Both groups have 2048 bits, so the key sizes match and it is the differing parameters that must
// make the derivation fail. The peer key is valid in itself and therefore has to load.
TEST_F(DhTest, KeyOfAnotherGroupFails)
{
    CRYPT_SKIP_WITHOUT_HOST_TOOLS();
    int rc = 0;
    const std::string pem =
        run("openssl genpkey -algorithm DH -pkeyopt group:ffdhe2048 2>/dev/null | openssl pkey -pubout", &rc);
    ASSERT_EQ(rc, 0);
    DiffieHellman dh;
    EvpPkey own, peer;
    ASSERT_TRUE(dh.generateKey(own));
    ASSERT_TRUE(peer.publicKeyFromPem(GBufView(pem)));
    GUniqueBuf secret;
    EXPECT_FALSE(DiffieHellman::makeSecret(secret, own, peer));

    EvpPkey garbage;
    EXPECT_FALSE(garbage.publicKeyFromPem(GBufView(std::string_view("no key here"))));
    EXPECT_TRUE(garbage.empty());
}

TEST_F(DhTest, EmptyKeysAreRefusedWithoutTheLibrary)
{
    DiffieHellman dh;
    EvpPkey own, empty;
    ASSERT_TRUE(dh.generateKey(own));
    GUniqueBuf secret;
    EXPECT_FALSE(DiffieHellman::makeSecret(secret, own, empty));
    EXPECT_EQ(checks().size(), 1u);
    // No warning was logged, unlike when a derivation fails: the empty key is caught earlier and
    // reported as a check.
    EXPECT_TRUE(lines().empty());
    EXPECT_TRUE(empty.publicKeyToPem().empty());
    // The count runs on from above, so publicKeyToPem on an empty key reported one check of its
    // own.
    EXPECT_EQ(checks().size(), 2u);
}

// The public key text made from a template is the encoder's text, byte for
// byte, for keys whose value does and does not need a leading zero byte.
// With this group's prime (top byte 0x87) about one key in seventeen needs
// the zero byte, so keys are made until both kinds have been seen a few times.
TEST_F(DhTest, PublicKeyTextEqualsTheEncoders)
{
    NS_CRYPT::DiffieHellman dh;
    int withZero = 0;
    int withoutZero = 0;
    // Stops early once each kind has been seen four times; the limit of 2000 just ends the loop if
    // one kind never turns up.
    for (int i = 0; i < 2000 && (withZero < 4 || withoutZero < 4); ++i) {
        NS_CRYPT::EvpPkey key;
        ASSERT_TRUE(dh.generateKey(key));
        const GUniqueBuf encoder = key.publicKeyToPem();
        const GUniqueBuf text = NS_CRYPT::DiffieHellman::publicKeyPem(key);
        ASSERT_FALSE(text.empty());
        // The local variable text hides the helper of that name, so both strings are built from
        // pointer and size.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(text.data()), text.size()),
                  std::string(reinterpret_cast<const char*>(encoder.data()), encoder.size()));
        // The text reads back as the same key.
        NS_CRYPT::EvpPkey back;
        ASSERT_TRUE(back.publicKeyFromPem(GBufView(text.data(), text.size())));
        // EVP_PKEY_eq also has results other than 0 and 1, such as negative ones for keys it
        // cannot compare, so the test asks for exactly 1.
        EXPECT_EQ(EVP_PKEY_eq(back.get(), key.get()), 1);
        BIGNUM* y = nullptr;
        ASSERT_EQ(EVP_PKEY_get_bn_param(key.get(), "pub", &y), 1);
        // Tests the top bit of the top byte, bit 2047 for a 256-byte value. DER integers are
        // signed, so a value with that bit set needs a zero byte in front to stay positive.
        if (BN_is_bit_set(y, BN_num_bytes(y) * 8 - 1))
            ++withZero;
        else
            ++withoutZero;
        // A new number is allocated in every turn, because y starts as null each time.
        BN_free(y);
    }
    EXPECT_GE(withZero, 4);
    EXPECT_GE(withoutZero, 4);
}
