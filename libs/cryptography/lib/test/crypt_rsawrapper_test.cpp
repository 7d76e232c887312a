/*
 * Checks the RSA key wrapper: making, loading, saving, cloning and moving keys, signatures, and
 * fingerprints. Results are compared with the openssl command line tool and Python's cryptography
 * package, with files exchanged through the scratch directory. Tests that just need some private
 * key share the one from key(), while those that replace or reset a key generate their own. Misuse
 * such as loading into a full wrapper is counted in checks(), whereas bad input such as text that
 * is no key gives false without a check. SetUp clears those counts.
 */
#include <gtest/gtest.h>

#include <string>

#include "crypt_bio.h"
#include "crypt_initialise.h"
#include "crypt_rsawrapper.h"
#include "crypt_testsupport.h"

using NS_CRYPT::RSAWrapper;
using namespace crypttest;

namespace {

class RsaTest : public ::testing::Test {
protected:
    void SetUp() override { clear(); }

    // Generates the shared key on first use and keeps it for the rest of the process, which saves
    // a key generation per test. It is returned as const, so no test can change the key under
    // another one.
    static const RSAWrapper& key()
    {
        static RSAWrapper k = [] {
            RSAWrapper w;
            w.generateKeys();
            return w;
        }();
        return k;
    }

    // Static helpers, so they work without touching the fixture's state; this one turns the public
    // key text into a std::string for comparing and writing.
    static std::string pem(const RSAWrapper& w) { return text(w.publicKeyText()); }
    static std::string file(const std::string& name) { return scratch() + "/" + name; }
};

} // namespace

TEST_F(RsaTest, GeneratedKeyAsOpensslSeesIt)
{
    CRYPT_SKIP_WITHOUT_HOST_TOOLS();
    ASSERT_FALSE(key().empty());
    EXPECT_TRUE(key().hasPrivate());
    const std::string p = pem(key());
    EXPECT_EQ(p.rfind("-----BEGIN PUBLIC KEY-----\n", 0), 0u);
    writeFile(file("gen.pub"), p.data(), p.size());
    int rc = 0;
    const std::string out = run("openssl pkey -pubin -in " + file("gen.pub") + " -text -noout", &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_NE(out.find("1024 bit"), std::string::npos) << out;
    // The space after the 3 matters: without it, an exponent that merely starts with 3 would match
    // too.
    EXPECT_NE(out.find("Exponent: 3 "), std::string::npos) << out;

    // Rebuilds the fingerprint outside the wrapper: MD5 over the DER form of the public key,
    // written as hex pairs with colons.
    const std::string md5 =
        run("openssl pkey -pubin -in " + file("gen.pub") + " -outform DER | openssl dgst -md5 -c", &rc);
    ASSERT_EQ(rc, 0);
    const std::string fp = key().fingerprint();
    // 16 digest bytes give 32 hex digits and 15 colons, 47 characters.
    EXPECT_EQ(fp.size(), 47u);
    // With the "= " in front and the newline behind, the whole digest has to match and not just a
    // part of it.
    EXPECT_NE(md5.find("= " + fp + "\n"), std::string::npos) << md5 << " vs " << fp;
}

// Generating into a wrapper that already holds a key is reported with one check, yet it goes ahead
// and the old key is gone.
TEST_F(RsaTest, GenerateOnAFullWrapperReportsAndReplaces)
{
    RSAWrapper w;
    w.generateKeys();
    const std::string first = w.fingerprint();
    w.generateKeys();
    EXPECT_EQ(checks().size(), 1u);
    EXPECT_TRUE(w.hasPrivate());
    EXPECT_NE(w.fingerprint(), first);
}

TEST_F(RsaTest, SignatureVerifiesWithOpenssl)
{
    CRYPT_SKIP_WITHOUT_HOST_TOOLS();
    const std::string data = "handshake digest bytes";
    GUniqueBuf sig = key().sign(GBufView(data));
    // A signature is as long as the modulus: 1024 bits are 128 bytes.
    ASSERT_EQ(sig.size(), 128u);
    const std::string p = pem(key());
    writeFile(file("sig.pub"), p.data(), p.size());
    writeFile(file("sig.dat"), data.data(), data.size());
    writeFile(file("sig.bin"), sig.data(), sig.size());
    int rc = 0;
    const std::string out =
        run("openssl dgst -sha1 -verify " + file("sig.pub") + " -signature " + file("sig.bin") + " " + file("sig.dat"),
            &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_NE(out.find("Verified OK"), std::string::npos) << out;

    // The same key, loaded from its public text only.
    RSAWrapper pub;
    ASSERT_TRUE(pub.loadPublicKey(p));
    EXPECT_FALSE(pub.hasPrivate());
    EXPECT_TRUE(pub.verify(GBufView(data), sig));
    EXPECT_FALSE(pub.verify(GBufView(std::string_view("other bytes")), sig));
    // Damages one bit; the same XOR further down restores it.
    sig.data()[10] ^= 1;
    EXPECT_FALSE(pub.verify(GBufView(data), sig));
    // Wrong length: OpenSSL answers with an error, which is no success either.
    EXPECT_FALSE(pub.verify(GBufView(data), GBufView(sig.data(), 64)));

    RSAWrapper other;
    other.generateKeys();
    // Puts the signature back in order, so the refusal by the other wrapper can come from nothing
    // but its different key.
    sig.data()[10] ^= 1;
    EXPECT_FALSE(other.verify(GBufView(data), sig));
    EXPECT_TRUE(checks().empty());
}

// The foreign key has 2048 bits and exponent 65537, unlike the generated ones, so verification
// must take size and exponent from the loaded key. The same key is written in two PEM forms,
// PKCS#1 and SubjectPublicKeyInfo, and both have to load.
TEST_F(RsaTest, PythonSignatureAndPkcs1KeyVerify)
{
    CRYPT_SKIP_WITHOUT_HOST_TOOLS();
    const std::string script = file("sign.py");
    const std::string py = R"(
import sys
from cryptography.hazmat.primitives.asymmetric import rsa, padding
from cryptography.hazmat.primitives import hashes, serialization
k = rsa.generate_private_key(public_exponent=65537, key_size=2048)
data = b"signed by someone else"
sig = k.sign(data, padding.PKCS1v15(), hashes.SHA1())
pub = k.public_key()
open(sys.argv[1] + "/py.pkcs1", "wb").write(pub.public_bytes(serialization.Encoding.PEM, serialization.PublicFormat.PKCS1))
open(sys.argv[1] + "/py.spki", "wb").write(pub.public_bytes(serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo))
open(sys.argv[1] + "/py.sig", "wb").write(sig)
)";
    writeFile(script, py.data(), py.size());
    int rc = 0;
    run("/usr/bin/python3 " + script + " " + scratch(), &rc);
    ASSERT_EQ(rc, 0);
    const std::string sig = readFile(file("py.sig"));
    for (const char* form : {"py.pkcs1", "py.spki"}) {
        const std::string p = readFile(file(form));
        RSAWrapper w;
        ASSERT_TRUE(w.loadPublicKey(p)) << form;
        EXPECT_TRUE(w.verify(GBufView(std::string_view("signed by someone else")), GBufView(sig))) << form;
        // Differs from the signed text in the case of the last letter.
        EXPECT_FALSE(w.verify(GBufView(std::string_view("signed by someone elsE")), GBufView(sig))) << form;
    }
    // Both forms of one key have one fingerprint.
    RSAWrapper a, b;
    ASSERT_TRUE(a.loadPublicKey(readFile(file("py.pkcs1"))));
    ASSERT_TRUE(b.loadPublicKey(readFile(file("py.spki"))));
    EXPECT_EQ(a.fingerprint(), b.fingerprint());
}

// An elliptic curve key is well-formed PEM of the wrong kind, the second input is no PEM at all.
// Both must leave the wrapper empty, which is also why one wrapper can be used for both attempts.
TEST_F(RsaTest, OnlyRsaKeysAreRead)
{
    CRYPT_SKIP_WITHOUT_HOST_TOOLS();
    int rc = 0;
    run("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 2>/dev/null | openssl pkey -pubout -out " +
            file("ec.pub"),
        &rc);
    ASSERT_EQ(rc, 0);
    RSAWrapper w;
    EXPECT_FALSE(w.loadPublicKey(readFile(file("ec.pub"))));
    EXPECT_TRUE(w.empty());
    EXPECT_FALSE(w.loadPublicKey(std::string("not a key at all")));
    EXPECT_TRUE(w.empty());
    EXPECT_TRUE(hasLine("WARN CRYPT::RSAWrapper::loadPublicKey"));
}

// Unlike generateKeys, loading never replaces a key: each attempt returns false, reports one check
// and leaves the first key in place. To load another key, a wrapper has to be reset first.
TEST_F(RsaTest, LoadingIntoAFullWrapperIsRefused)
{
    RSAWrapper w;
    ASSERT_TRUE(w.loadPublicKey(pem(key())));
    RSAWrapper other;
    other.generateKeys();
    EXPECT_FALSE(w.loadPublicKey(pem(other)));
    EXPECT_EQ(w.fingerprint(), key().fingerprint());
    GUniqueBuf priv = other.savePrivateKey("abc");
    EXPECT_FALSE(w.loadPrivateKeyFromBuffer(priv, "abc"));
    EXPECT_EQ(w.fingerprint(), key().fingerprint());
    EXPECT_EQ(checks().size(), 2u);
}

TEST_F(RsaTest, PrivateKeyPemAndClone)
{
    GUniqueBuf priv = key().savePrivateKey("pass phrase");
    ASSERT_FALSE(priv.empty());
    EXPECT_NE(text(priv).find("ENCRYPTED"), std::string::npos);
    RSAWrapper loaded;
    ASSERT_TRUE(loaded.loadPrivateKeyFromBuffer(priv, "pass phrase"));
    EXPECT_TRUE(loaded.hasPrivate());
    EXPECT_EQ(loaded.fingerprint(), key().fingerprint());
    RSAWrapper wrong;
    // A wrong pass phrase is an ordinary failure. It returns false, leaves the wrapper empty and
    // adds no check, as the count further down confirms.
    EXPECT_FALSE(wrong.loadPrivateKeyFromBuffer(priv, "pass phrasE"));
    EXPECT_TRUE(wrong.empty());

    const std::string data = "some bytes";
    RSAWrapper copy = key().clone();
    ASSERT_TRUE(copy.hasPrivate());
    // This kind of signature has no random part, so equal bytes mean that the copy holds the same
    // private key.
    EXPECT_EQ(hex(copy.sign(GBufView(data))), hex(key().sign(GBufView(data))));

    RSAWrapper pub;
    ASSERT_TRUE(pub.loadPublicKey(pem(key())));
    RSAWrapper pubCopy = pub.clone();
    EXPECT_FALSE(pubCopy.hasPrivate());
    EXPECT_EQ(pubCopy.fingerprint(), key().fingerprint());
    // Cloning an empty wrapper is allowed and gives another empty one.
    EXPECT_TRUE(RSAWrapper().clone().empty());
    EXPECT_TRUE(checks().empty());

    // No private part, no private PEM and no signature.
    EXPECT_TRUE(pub.savePrivateKey("abc").empty());
    EXPECT_TRUE(pub.sign(GBufView(data)).empty());
    // One check for each of the two refused calls. The count was zero just before them.
    EXPECT_EQ(checks().size(), 2u);

    RSAWrapper moved(std::move(copy));
    // Moving hands the key over and leaves the source empty, a state that can still be queried.
    EXPECT_TRUE(copy.empty());
    EXPECT_TRUE(moved.hasPrivate());
    // Assigning over a wrapper that holds a key replaces it. The public-only key comes in, so the
    // private part is gone.
    moved = std::move(pub);
    EXPECT_FALSE(moved.hasPrivate());
    moved.reset();
    EXPECT_TRUE(moved.empty());
}

// Takes the fingerprint straight from PEM text, without a wrapper. It must depend on the key and
// not on how the text is laid out.
TEST_F(RsaTest, FingerprintOfText)
{
    const std::string p = pem(key());
    std::string fp;
    ASSERT_TRUE(RSAWrapper::fingerprint(p, fp));
    EXPECT_EQ(fp, key().fingerprint());

    // Other line breaks and line lengths.
    std::string body;
    for (char c : p)
        if (c != '\n') body.push_back(c);
    const std::string begin = "-----BEGIN PUBLIC KEY-----", end = "-----END PUBLIC KEY-----";
    // What remains between the two marker lines once the line breaks are gone, that is, the plain
    // base64.
    std::string b64 = body.substr(begin.size(), body.size() - begin.size() - end.size());
    std::string crlf = begin + "\r\n";
    // Lines of 76 characters ending in CRLF, where PEM normally has 64.
    for (size_t i = 0; i < b64.size(); i += 76) crlf += b64.substr(i, 76) + "\r\n";
    crlf += end + "\r\n";
    ASSERT_TRUE(RSAWrapper::fingerprint(crlf, fp));
    EXPECT_EQ(fp, key().fingerprint());
    RSAWrapper reread;
    ASSERT_TRUE(reread.loadPublicKey(crlf));
    EXPECT_EQ(reread.fingerprint(), key().fingerprint());

    // A stray '-' drops the rest of its line before decoding.
    std::string stray = p;
    // begin.size() is the index of the newline after the first marker line. Searching from one
    // further finds the end of the first base64 line, so line2 is where the second one starts.
    const size_t line2 = stray.find('\n', begin.size() + 1) + 1;
    stray.insert(line2 + 10, "-");
    std::string strayFp;
    // Either outcome will do, a failure or another digest; what must not happen is the fingerprint
    // of the undamaged key.
    EXPECT_FALSE(RSAWrapper::fingerprint(stray, strayFp) && strayFp == fp);

    // A PEM block of another kind is bad input and gives a plain false, while the empty text below
    // counts as misuse and reports a check.
    EXPECT_FALSE(RSAWrapper::fingerprint("-----BEGIN X-----\nabc\n-----END X-----\n", fp));
    EXPECT_TRUE(checks().empty());
    EXPECT_FALSE(RSAWrapper::fingerprint("", fp));
    EXPECT_EQ(checks().size(), 1u);
    GUniqueBuf digest;
    ASSERT_TRUE(RSAWrapper::fingerprintDigest(p, digest));
    // The raw MD5 digest, the same value that fingerprint() writes as 47 characters.
    EXPECT_EQ(digest.size(), 16u);
}

TEST_F(RsaTest, RandomBytes)
{
    GUniqueBuf a = NS_CRYPT::randomBytes(16), b = NS_CRYPT::randomBytes(16);
    ASSERT_EQ(a.size(), 16u);
    EXPECT_NE(hex(a), hex(b));
    // Asking for no bytes gives an empty buffer and reports one check.
    EXPECT_TRUE(NS_CRYPT::randomBytes(0).empty());
    EXPECT_EQ(checks().size(), 1u);
}

// A clone is a key object of its own: it outlives its source and keeps
// signing with the same key; the public text follows whichever key a
// wrapper holds now.
TEST_F(RsaTest, CloneIsADistinctObjectWithTheSameKey)
{
    RSAWrapper source;
    source.generateKeys();
    const std::string text = pem(source);
    const std::string fingerprint = source.fingerprint();
    RSAWrapper copy = source.clone();
    ASSERT_FALSE(copy.empty());
    // Compares the key objects by address, so a clone that merely shared the source's object would
    // fail here.
    EXPECT_NE(copy.key(), source.key());
    EXPECT_TRUE(copy.hasPrivate());
    EXPECT_EQ(pem(copy), text);

    RSAWrapper pub;
    ASSERT_TRUE(pub.loadPublicKey(text));
    // The source goes before the copy signs, so the signature below shows that the copy does not
    // depend on it.
    source.reset();
    const std::string data = "signed after the source is gone";
    EXPECT_TRUE(pub.verify(GBufView(data), copy.sign(GBufView(data))));
    EXPECT_EQ(copy.fingerprint(), fingerprint);

    // The same wrapper with a new key writes the new key's text.
    copy.generateKeys();
    // generateKeys just reported a check because the copy already held a key. It is dropped here
    // so that the final test sees only what follows.
    crypttest::clear();
    EXPECT_NE(pem(copy), text);
    RSAWrapper reread;
    ASSERT_TRUE(reread.loadPublicKey(pem(copy)));
    EXPECT_EQ(reread.fingerprint(), copy.fingerprint());
    RSAWrapper moved(std::move(copy));
    // The text has to move along with the key, giving the new key's text and not the one written
    // before generateKeys.
    EXPECT_EQ(pem(moved), pem(reread));
    EXPECT_TRUE(checks().empty());
}
