#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "crypt_cipherchannel.h"
#include "crypt_diffiehellman.h"
#include "crypt_evp_pkey.h"
#include "crypt_rsawrapper.h"
#include "crypt_testsupport.h"

using NS_CRYPT::CipherChannel;
using NS_CRYPT::DiffieHellman;
using NS_CRYPT::EvpPkey;
using NS_CRYPT::FingerprintPolicy;
using NS_CRYPT::RSAWrapper;
using namespace crypttest;
using State = CipherChannel::State;

namespace {

// Generated on the first call and shared by the tests after it, since key generation is slow.
// Tests get a const reference, and config clones the key, so no test can use it up.
const RSAWrapper& keyA()
{
    static RSAWrapper k = [] {
        RSAWrapper w;
        w.generateKeys();
        return w;
    }();
    return k;
}

// A second identity, mostly that of the peer whose fingerprint is expected.
const RSAWrapper& keyB()
{
    static RSAWrapper k = [] {
        RSAWrapper w;
        w.generateKeys();
        return w;
    }();
    return k;
}

// A third identity that no policy here expects; it plays the wrong or impostor key.
const RSAWrapper& keyC()
{
    static RSAWrapper k = [] {
        RSAWrapper w;
        w.generateKeys();
        return w;
    }();
    return k;
}

// Builds a configuration. A null own gives a channel without a key, which sends an empty key block
// and no signature.
CipherChannel::Config config(const RSAWrapper* own, FingerprintPolicy policy,
                             std::vector<int> priority = {CipherChannel::gcm128})
{
    CipherChannel::Config c{CipherChannel::CipherPolicy(std::move(priority))};
    // setRSAKey takes the key over, so it gets a clone and the shared key stays intact.
    if (own) c.setRSAKey(own->clone());
    c.setFingerprintPolicy(std::move(policy));
    return c;
}

// Accepts exactly this key: any other fingerprint, or none, takes the channel Down.
FingerprintPolicy expecting(const RSAWrapper& key)
{
    return FingerprintPolicy(key.fingerprint(), FingerprintPolicy::Reject);
}

// Collects all the output that is waiting. The state is tested first because a channel may go
// Down, and the break on an empty buffer stops the loop if a pull yields nothing.
std::string pullAll(CipherChannel& c)
{
    std::string out;
    while (c.state() != State::Down && c.hasCipherText()) {
        GUniqueBuf b;
        c.pullCipherText(b);
        if (b.empty()) break;
        out += text(b);
    }
    return out;
}

std::string readPlain(CipherChannel& c)
{
    // The buffer size is the most that can be read; the pull leaves it at the size actually read.
    // One megabyte is far above the largest message here, 10003 bytes.
    GUniqueBuf b(1 << 20, 0, 0);
    c.pullPlainText(b);
    return text(b);
}

// Moves bytes both ways until nothing moves; step > 0 pushes that many bytes at a time.
void pump(CipherChannel& a, CipherChannel& b, size_t step = 0)
{
    // The limit keeps a pair that never settles from hanging the test. Normally a round in which
    // nothing moved ends it sooner.
    for (int round = 0; round < 20; ++round) {
        bool moved = false;
        // b runs second, so its answer to what a has just sent is delivered in the same round.
        for (auto [from, to] : {std::pair<CipherChannel*, CipherChannel*>{&a, &b}, {&b, &a}}) {
            const std::string bytes = pullAll(*from);
            if (bytes.empty() || to->state() == State::Down) continue;
            moved = true;
            // With step 1 each byte is a push of its own; with step 0 everything pulled goes in at
            // once.
            const size_t n = step ? step : bytes.size();
            for (size_t i = 0; i < bytes.size(); i += n) {
                size_t plain = 0;
                // A failed assertion leaves only this function, so the tests check the state of
                // both channels afterwards.
                ASSERT_TRUE(to->pushCipherText(GBufView(bytes.data() + i, std::min(n, bytes.size() - i)), plain))
                    << to->failText();
            }
        }
        if (!moved) return;
    }
}

std::string sha512(const std::string& bytes)
{
    unsigned char md[64];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha512(), nullptr);
    return std::string(reinterpret_cast<char*>(md), len);
}

std::string le16(size_t v)
{
    return std::string{static_cast<char>(v & 0xff), static_cast<char>((v >> 8) & 0xff)};
}
std::string le32(uint32_t v)
{
    return le16(v & 0xffff) + le16(v >> 16);
}

// A hand-built Init, as another implementation would write it.
struct InitFields {
    uint32_t magic = 0x32132100;
    uint8_t dhMethod = 1;
    std::string dh;
    std::string key;
    std::string extra;
    // A bit mask in which bit n stands for cipher id n; bit 1 is gcm128.
    uint32_t supported = 1u << 1;
    // Four cipher ids of one byte each, the preferred one first and 0 for unused places. The
    // explicit length is needed because the string would otherwise end at the first zero byte.
    std::string priority = std::string("\x01\0\0\0", 4);
    // Changes the length written in the header but not the block itself, so the two can disagree.
    int dhLenDelta = 0;
    bool badCheck = false;
};

// Header of 32 bytes: magic 4, method 1, zero 1, three lengths of 2, supported 4, priority 4 and
// 12 zeros. The DH, key and extra blocks follow, then a 4-byte check.
std::string buildInit(const InitFields& s)
{
    std::string m = le32(s.magic);
    m += static_cast<char>(s.dhMethod);
    m += '\0';
    m += le16(s.dh.size() + s.dhLenDelta) + le16(s.key.size()) + le16(s.extra.size());
    m += le32(s.supported) + s.priority + std::string(12, '\0');
    m += s.dh + s.key + s.extra;
    // The check is the first four bytes of the SHA-512 over everything before it. It is computed
    // after the other fields are set, so a wrong field still carries a matching check unless
    // badCheck flips a bit.
    std::string check = sha512(m).substr(0, 4);
    if (s.badCheck) check[0] = static_cast<char>(check[0] ^ 1);
    return m + check;
}

// Makes a new DH key on each call and returns its public half as PEM, ready for the dh field.
std::string freshDhPem()
{
    DiffieHellman dh;
    EvpPkey key;
    EXPECT_TRUE(dh.generateKey(key));
    return text(key.publicKeyToPem());
}

class ChannelTest : public ::testing::Test {
protected:
    void SetUp() override { clear(); }
};

} // namespace

TEST_F(ChannelTest, ServiceInitHeader)
{
    CipherChannel c(config(&keyA(), expecting(keyB())));
    ASSERT_EQ(c.state(), State::WaitForInit);
    ASSERT_TRUE(c.hasCipherText());
    GUniqueBuf init;
    size_t plain = 7;
    c.pullCipherText(init, plain);
    EXPECT_EQ(plain, 0u);
    EXPECT_FALSE(c.hasCipherText());
    const std::string m = text(init);
    ASSERT_GT(m.size(), 36u);
    const size_t dhLen = static_cast<uint8_t>(m[6]) | (static_cast<uint8_t>(m[7]) << 8);
    const size_t keyLen = static_cast<uint8_t>(m[8]) | (static_cast<uint8_t>(m[9]) << 8);
    const std::string expected = unhex_str("00211332") + "\x01" + std::string(1, '\0') + m.substr(6, 4) +
                                 unhex_str("0000"
                                           "02000000"
                                           "01000000") +
                                 std::string(12, '\0');
    EXPECT_EQ(hex(GBufView(m.data(), 32)), hex(GBufView(expected)));
    ASSERT_EQ(m.size(), 32 + dhLen + keyLen + 4);
    EXPECT_EQ(m.substr(32 + dhLen, keyLen), text(keyA().publicKeyText()));
    EXPECT_EQ(m.substr(32, 26), "-----BEGIN PUBLIC KEY-----");
    EXPECT_EQ(hex(GBufView(m.substr(m.size() - 4))), hex(GBufView(sha512(m.substr(0, m.size() - 4)).substr(0, 4))));
    EXPECT_TRUE(checks().empty());
}

TEST_F(ChannelTest, BackToBackBothWays)
{
    // The second pass feeds single bytes, so each header and block arrives in pieces and has to be
    // put together by the receiver.
    for (size_t step : {0u, 1u}) {
        clear();
        CipherChannel a(config(&keyA(), expecting(keyB())));
        CipherChannel b(config(&keyB(), expecting(keyA())));
        // Pushed before the handshake has begun: the channel has to hold these texts back and
        // deliver them in order once it is Up.
        ASSERT_TRUE(a.pushPlainText(GBufView(std::string_view("early from a; "))));
        ASSERT_TRUE(a.pushPlainText(GBufView(std::string_view("second"))));
        ASSERT_TRUE(b.pushPlainText(GBufView(std::string_view("early from b"))));
        pump(a, b, step);
        ASSERT_EQ(a.state(), State::Up) << a.failText();
        ASSERT_EQ(b.state(), State::Up) << b.failText();
        EXPECT_EQ(a.selectedCipher(), CipherChannel::gcm128);
        EXPECT_EQ(a.peerFingerprint(), keyB().fingerprint());
        EXPECT_EQ(b.peerFingerprint(), keyA().fingerprint());
        EXPECT_EQ(readPlain(b), "early from a; second");
        EXPECT_EQ(readPlain(a), "early from b");

        const std::string big = std::string(10000, 'z') + "end";
        ASSERT_TRUE(a.pushPlainText(GBufView(big)));
        ASSERT_TRUE(b.pushPlainText(GBufView(std::string_view("reply"))));
        pump(a, b, step);
        EXPECT_EQ(readPlain(b), big);
        EXPECT_EQ(readPlain(a), "reply");
        // The fail text is a category, a colon and a detail; "none:" means that nothing failed.
        EXPECT_EQ(a.failText(), "none:");
        EXPECT_TRUE(checks().empty()) << checks().front();
    }
}

TEST_F(ChannelTest, RawCipherAndNoKeysWithIgnore)
{
    const FingerprintPolicy ignore("", FingerprintPolicy::Ignore);
    CipherChannel a(config(nullptr, ignore, {CipherChannel::raw}));
    // b also offers gcm128, but raw is the only cipher the two have in common.
    CipherChannel b(config(nullptr, ignore, {CipherChannel::raw, CipherChannel::gcm128}));
    ASSERT_TRUE(a.pushPlainText(GBufView(std::string_view("plain"))));
    pump(a, b);
    // Without keys on either side there is no signature to wait for.
    ASSERT_EQ(a.state(), State::Up) << a.failText();
    ASSERT_EQ(b.state(), State::Up) << b.failText();
    EXPECT_EQ(b.selectedCipher(), CipherChannel::raw);
    EXPECT_EQ(readPlain(b), "plain");
    EXPECT_TRUE(a.peerFingerprint().empty());
}

TEST_F(ChannelTest, PeersWithoutTheExpectedKeyAreRejected)
{
    struct Case {
        const char* name;
        const RSAWrapper* peerKey;
    } cases[] = {{"no key", nullptr}, {"another key", &keyC()}};
    for (const auto& c : cases) {
        clear();
        CipherChannel a(config(&keyA(), expecting(keyB())));
        CipherChannel peer(config(c.peerKey, FingerprintPolicy("", FingerprintPolicy::Ignore)));
        const std::string init = pullAll(peer);
        size_t plain = 0;
        EXPECT_FALSE(a.pushCipherText(GBufView(init), plain)) << c.name;
        EXPECT_EQ(a.state(), State::Down);
        EXPECT_EQ(a.failText(), "fingerprint:fingerprint mismatch") << c.name;
        EXPECT_TRUE(
            hasLine("WARN CRYPT::CipherChannel::checkRemotePublicKey - rejecting mismatched fingerprint (expected '" +
                    keyB().fingerprint() + "', got '"))
            << c.name;
        // A Down channel refuses everything.
        EXPECT_FALSE(a.pushCipherText(GBufView(init), plain));
        EXPECT_FALSE(a.hasCipherText());
    }
    // A default policy rejects every peer, even one with a key.
    CipherChannel d(CipherChannel::Config(CipherChannel::CipherPolicy({CipherChannel::gcm128})));
    CipherChannel peer(config(&keyB(), FingerprintPolicy("", FingerprintPolicy::Ignore)));
    size_t plain = 0;
    EXPECT_FALSE(d.pushCipherText(GBufView(pullAll(peer)), plain));
    EXPECT_EQ(d.failText(), "fingerprint:fingerprint mismatch");
}

TEST_F(ChannelTest, FingerprintModes)
{
    // Set inside the callback, to prove that Ask mode really calls it.
    bool asked = false;
    struct Case {
        const char* name;
        FingerprintPolicy policy;
        State expected;
        // Text that must appear in the log, or null when the case looks for none.
        const char* line;
    } cases[] = {
        {"prefix", FingerprintPolicy(keyB().fingerprint().substr(0, 11), FingerprintPolicy::Reject, true),
         State::WaitForSignature, nullptr},
        {"warn", FingerprintPolicy("00:11", FingerprintPolicy::Warn), State::WaitForSignature,
         "accepting mismatched fingerprint (expected '00:11', got '"},
        {"ask yes",
         FingerprintPolicy("00:11", FingerprintPolicy::Ask, false,
                           [&](const std::string& fp, const FingerprintPolicy&) {
                               asked = true;
                               return fp == keyB().fingerprint();
                           }),
         State::WaitForSignature, nullptr},
        {"ask without callback", FingerprintPolicy("00:11", FingerprintPolicy::Ask), State::Down, nullptr},
    };
    for (auto& c : cases) {
        clear();
        CipherChannel a(config(&keyA(), c.policy));
        CipherChannel peer(config(&keyB(), FingerprintPolicy("", FingerprintPolicy::Ignore)));
        size_t plain = 0;
        // The push has to succeed exactly when the channel is not expected to go Down.
        EXPECT_EQ(a.pushCipherText(GBufView(pullAll(peer)), plain), c.expected != State::Down) << c.name;
        EXPECT_EQ(a.state(), c.expected) << c.name << " " << a.failText();
        if (c.line) {
            EXPECT_TRUE(hasLine(c.line)) << c.name;
        }
    }
    EXPECT_TRUE(asked);
}

TEST_F(ChannelTest, CraftedKeyBlockIsRefused)
{
    // Lines with a leading blank hold an impostor's key; after the END line
    // follows the base64 of the expected key. A parser of the text alone sees
    // the expected key.
    auto body = [](const RSAWrapper& k) {
        std::string p = text(k.publicKeyText());
        const size_t a = p.find('\n') + 1;
        const size_t b = p.find("-----END");
        return p.substr(a, b - a);
    };
    std::string impostorLines;
    const std::string impostor = body(keyC());
    for (size_t i = 0; i < impostor.size();) {
        const size_t e = impostor.find('\n', i);
        impostorLines += " " + impostor.substr(i, e - i + 1);
        i = e + 1;
    }
    const std::string crafted =
        "-----BEGIN PUBLIC KEY-----\n" + impostorLines + "-----END PUBLIC KEY-----\n" + body(keyB());
    std::string textFp;
    ASSERT_TRUE(RSAWrapper::fingerprint(crafted, textFp));
    ASSERT_EQ(textFp, keyB().fingerprint());

    CipherChannel a(config(&keyA(), expecting(keyB())));
    InitFields fields;
    fields.dh = freshDhPem();
    fields.key = crafted;
    size_t plain = 0;
    EXPECT_FALSE(a.pushCipherText(GBufView(buildInit(fields)), plain));
    EXPECT_EQ(a.failText(), "fingerprint:fingerprint mismatch");

    // Garbage in the key block: a short escaped excerpt is logged.
    clear();
    CipherChannel g(config(&keyA(), expecting(keyB())));
    fields.key = std::string("\x01\x02garbage\n", 10) + std::string(200, 'q');
    EXPECT_FALSE(g.pushCipherText(GBufView(buildInit(fields)), plain));
    EXPECT_EQ(g.failText(), "fingerprint:fingerprint mismatch");
    bool found = false;
    for (const auto& l : lines()) {
        const std::string head =
            "WARN CRYPT::CipherChannel::checkRemotePublicKey - failed generating public key string from '";
        if (l.rfind(head, 0) != 0) continue;
        found = true;
        EXPECT_EQ(l.substr(head.size()), "\\x01\\x02garbage\\n" + std::string(54, 'q') + "...'");
    }
    EXPECT_TRUE(found);
}

TEST_F(ChannelTest, CorruptInitsGiveTheirFailure)
{
    CRYPT_SKIP_WITHOUT_HOST_TOOLS();
    const std::string dh = freshDhPem();
    const std::string keyPem = text(keyB().publicKeyText());
    int rc = 0;
    const std::string otherGroup =
        run("openssl genpkey -algorithm DH -pkeyopt group:ffdhe2048 2>/dev/null | openssl pkey -pubout", &rc);
    ASSERT_EQ(rc, 0);
    struct Case {
        const char* name;
        std::function<void(InitFields&)> change;
        const char* failText;
        bool ignoreKey;
    } cases[] = {
        {"magic", [](InitFields& s) { s.magic = 0x32132101; }, "corrupt:Init validation failed", false},
        {"dh_len 0", [](InitFields& s) { s.dhLenDelta = -static_cast<int>(s.dh.size()); },
         "corrupt:Init validation failed", false},
        {"check", [](InitFields& s) { s.badCheck = true; }, "corrupt:init hash failed", false},
        {"only cipher 0",
         [](InitFields& s) {
             s.supported = 1;
             s.priority = std::string(4, '\0');
         },
         "corrupt:invalid cipher policy", false},
        {"peer raw only",
         [](InitFields& s) {
             s.supported = 1u << 2;
             s.priority = std::string("\x02\0\0\0", 4);
         },
         "unsupported:no cipher match", false},
        {"wrong key", [&](InitFields& s) { s.key = text(keyC().publicKeyText()); }, "fingerprint:fingerprint mismatch",
         false},
        {"no key", [](InitFields& s) { s.key.clear(); }, "fingerprint:fingerprint mismatch", false},
        {"dh method", [](InitFields& s) { s.dhMethod = 2; }, "unsupported:unhandled dh method", true},
        {"dh garbage", [](InitFields& s) { s.dh = "not a key"; }, "corrupt:bad peer key", true},
        {"dh other group", [&](InitFields& s) { s.dh = otherGroup; }, "corrupt:could not construct secret", true},
    };
    for (const auto& c : cases) {
        clear();
        CipherChannel a(
            config(&keyA(), c.ignoreKey ? FingerprintPolicy("", FingerprintPolicy::Ignore) : expecting(keyB())));
        InitFields fields;
        fields.dh = dh;
        fields.key = keyPem;
        c.change(fields);
        size_t plain = 0;
        EXPECT_FALSE(a.pushCipherText(GBufView(buildInit(fields)), plain)) << c.name;
        EXPECT_EQ(a.failText(), c.failText) << c.name;
        EXPECT_EQ(a.state(), State::Down);
    }
}

TEST_F(ChannelTest, InitSizeLimitAndIgnoredCipherBits)
{
    // A DH block of 40000 bytes: text before the PEM markers is skipped.
    std::string dh = freshDhPem();
    // Lines of 64 bytes are added while they fit; single newlines then fill the rest, so the block
    // is exactly 40000 bytes and ends with the real PEM.
    std::string filler;
    while (filler.size() + dh.size() + 64 <= 40000) filler += std::string(63, 'f') + "\n";
    dh = filler + std::string(40000 - filler.size() - dh.size(), '\n') + dh;
    ASSERT_EQ(dh.size(), 40000u);
    {
        // Blocks of 102400 bytes together fail on the header alone.
        CipherChannel a(config(&keyA(), FingerprintPolicy("", FingerprintPolicy::Ignore)));
        InitFields fields;
        fields.dh = dh;
        // With no key block the sum is 40000 + 62400 = 102400.
        fields.extra = std::string(102400 - dh.size(), 'e');
        const std::string init = buildInit(fields);
        size_t plain = 0;
        // Only the 32 header bytes are pushed: the lengths must be refused before any of the
        // announced data is collected.
        EXPECT_FALSE(a.pushCipherText(GBufView(init.data(), 32), plain));
        EXPECT_EQ(a.failText(), "corrupt:Init validation failed");
    }
    {
        // One byte less is accepted once complete; priority 3 and bit 5 are reported and ignored.
        CipherChannel a(config(nullptr, FingerprintPolicy("", FingerprintPolicy::Ignore)));
        InitFields fields;
        fields.dh = dh;
        fields.extra = std::string(102399 - dh.size(), 'e');
        fields.supported |= 1u << 5;
        // Id 3 comes first and gcm128 second, so the channel has to pass over the first entry and
        // still find a match.
        fields.priority = std::string("\x03\x01\0\0", 4);
        const std::string init = buildInit(fields);
        size_t plain = 0;
        // Everything except the last byte, which must leave the channel waiting without an error.
        ASSERT_TRUE(a.pushCipherText(GBufView(init.data(), init.size() - 1), plain));
        EXPECT_EQ(a.state(), State::WaitForInit);
        // Cleared so that the two checks counted below come from the push that completes the Init.
        clear();
        ASSERT_TRUE(a.pushCipherText(GBufView(init.data() + init.size() - 1, 1), plain)) << a.failText();
        EXPECT_EQ(a.state(), State::Up);
        EXPECT_EQ(checks().size(), 2u);
    }
}

TEST_F(ChannelTest, SignatureChecks)
{
    // The peer side is built by hand: its Init, then a Signature over
    // T = SHA-512(peer digest, our digest).
    const std::string dh = freshDhPem();
    InitFields fields;
    fields.dh = dh;
    fields.key = text(keyB().publicKeyText());
    const std::string init = buildInit(fields);
    struct Case {
        const char* name;
        std::function<std::string(const std::string& t)> signature;
        const char* failText;
    } cases[] = {
        {"magic", [](const std::string&) { return le32(0x32132110) + le32(4) + "abcd"; },
         "signature:Signature validation failed"},
        {"sig_len 1024", [](const std::string&) { return le32(0x3213210F) + le32(1024); },
         "signature:Signature validation failed"},
        {"sig_len 0", [](const std::string&) { return le32(0x3213210F) + le32(0); },
         "signature:Signature validation failed"},
        {"other key",
         [](const std::string& t) {
             const std::string s = text(keyC().sign(GBufView(t)));
             return le32(0x3213210F) + le32(static_cast<uint32_t>(s.size())) + s;
         },
         "signature:Verification failed"},
        {"valid",
         [](const std::string& t) {
             const std::string s = text(keyB().sign(GBufView(t)));
             return le32(0x3213210F) + le32(static_cast<uint32_t>(s.size())) + s;
         },
         "none:"},
    };
    for (const auto& c : cases) {
        clear();
        CipherChannel a(config(&keyA(), expecting(keyB())));
        const std::string ours = pullAll(a);
        const std::string ownDigest = sha512(ours.substr(0, ours.size() - 4));
        const std::string peerDigest = sha512(init.substr(0, init.size() - 4));
        size_t plain = 0;
        ASSERT_TRUE(a.pushCipherText(GBufView(init), plain)) << a.failText();
        ASSERT_EQ(a.state(), State::WaitForSignature);
        const std::string sig = c.signature(sha512(peerDigest + ownDigest));
        EXPECT_EQ(a.pushCipherText(GBufView(sig), plain), std::string(c.failText) == "none:") << c.name;
        EXPECT_EQ(a.failText(), c.failText) << c.name;
        EXPECT_EQ(a.state(), std::string(c.failText) == "none:" ? State::Up : State::Down) << c.name;
    }
}

TEST_F(ChannelTest, SignatureAndStreamInOnePush)
{
    CipherChannel a(config(&keyA(), expecting(keyB())));
    CipherChannel b(config(&keyB(), expecting(keyA())));
    size_t plain = 0;
    const std::string initA = pullAll(a), initB = pullAll(b);
    ASSERT_TRUE(a.pushCipherText(GBufView(initB), plain));
    ASSERT_TRUE(b.pushCipherText(GBufView(initA), plain));
    ASSERT_EQ(a.state(), State::WaitForSignature);
    ASSERT_TRUE(b.pushCipherText(GBufView(pullAll(a)), plain)); // a's Signature
    ASSERT_EQ(b.state(), State::Up) << b.failText();
    ASSERT_TRUE(b.pushPlainText(GBufView(std::string_view("right behind"))));
    const std::string fromB = pullAll(b); // b's Signature, initial header and block
    ASSERT_TRUE(a.pushCipherText(GBufView(fromB), plain)) << a.failText();
    EXPECT_EQ(a.state(), State::Up);
    EXPECT_EQ(plain, 12u);
    EXPECT_EQ(readPlain(a), "right behind");
}

TEST_F(ChannelTest, PolicyTextsAndSelection)
{
    CipherChannel::CipherPolicy service({CipherChannel::gcm128});
    // The comma after the last name is part of the format.
    EXPECT_EQ(service.toString(), "supported:gcm128, priority:gcm128,");
    // An id without a name is shown as its number.
    EXPECT_EQ(CipherChannel::cipherName(7), "7");
    EXPECT_EQ(CipherChannel::cipherName(0), "none");

    CipherChannel::CipherPolicy local({CipherChannel::raw, CipherChannel::gcm128});
    CipherChannel::CipherPolicy peer({CipherChannel::gcm128, CipherChannel::raw});
    CipherChannel::CipherId id = 0;
    ASSERT_TRUE(CipherChannel::CipherPolicy::selectCipher(id, local, peer));
    // The order of the first policy decides: raw here, and gcm128 when the arguments are swapped
    // below. Differing first choices are logged but do not fail.
    EXPECT_EQ(id, CipherChannel::raw);
    EXPECT_TRUE(hasLine("WARN CRYPT::CipherChannel::CipherPolicy::selectCipher - cipher priority mismatch ("));
    ASSERT_TRUE(CipherChannel::CipherPolicy::selectCipher(id, peer, local));
    EXPECT_EQ(id, CipherChannel::gcm128);

    CipherChannel::CipherPolicy empty;
    EXPECT_FALSE(empty.isValid());
    // An empty policy is refused with a single failed check.
    EXPECT_FALSE(CipherChannel::CipherPolicy::selectCipher(id, empty, peer));
    EXPECT_EQ(checks().size(), 1u);

    // A key without its private part is reported and not sent.
    clear();
    RSAWrapper pub;
    ASSERT_TRUE(pub.loadPublicKey(text(keyA().publicKeyText())));
    CipherChannel::Config c{CipherChannel::CipherPolicy({CipherChannel::gcm128})};
    c.setRSAKey(std::move(pub));
    CipherChannel ch(std::move(c));
    EXPECT_EQ(checks().size(), 1u);
    const std::string init = pullAll(ch);
    // Bytes 8 and 9 hold the length of the key block. Zero means that the public key was left out,
    // since the channel could not sign for it.
    EXPECT_EQ(init[8], 0);
    EXPECT_EQ(init[9], 0);
    EXPECT_TRUE(ch.config().key().empty());

    // Plaintext can be pulled only once Up.
    GUniqueBuf buf(10, 0, 0);
    // The pull empties the buffer and reports a second failed check.
    ch.pullPlainText(buf);
    EXPECT_TRUE(buf.empty());
    EXPECT_EQ(checks().size(), 2u);
}

namespace {

// AES-128-GCM straight through OpenSSL, for a peer that shares no code with
// the streams.
std::string gcm(bool encrypt, const std::string& key, const std::string& iv, const std::string& in, std::string& tag)
{
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // Sixteen spare bytes leave room for a block of slack; the result is cut to the n + f bytes
    // written.
    std::string out(in.size() + 16, '\0');
    int n = 0, f = 0;
    auto k = reinterpret_cast<const unsigned char*>(key.data());
    auto v = reinterpret_cast<const unsigned char*>(iv.data());
    auto o = reinterpret_cast<unsigned char*>(out.data());
    auto i = reinterpret_cast<const unsigned char*>(in.data());
    bool ok = false;
    if (encrypt) {
        ok = EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, k, v) == 1 &&
             EVP_EncryptUpdate(ctx, o, &n, i, static_cast<int>(in.size())) == 1 &&
             EVP_EncryptFinal_ex(ctx, o + n, &f) == 1;
        // The tag can be read only after the final step, which completes it.
        tag.assign(16, '\0');
        ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag.data()) == 1;
    } else {
        ok = EVP_DecryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, k, v) == 1 &&
             EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1 &&
             EVP_DecryptUpdate(ctx, o, &n, i, static_cast<int>(in.size())) == 1 &&
             EVP_DecryptFinal_ex(ctx, o + n, &f) == 1;
    }
    EVP_CIPHER_CTX_free(ctx);
    return ok ? out.substr(0, static_cast<size_t>(n + f)) : std::string("<failed>");
}

std::string xorKey(const std::string& digest, const std::string& secret)
{
    std::string k(16, '\0');
    // Takes the first 16 bytes of both strings, so neither may be shorter.
    for (size_t i = 0; i < 16; ++i) k[i] = static_cast<char>(digest[i] ^ secret[i]);
    return k;
}

} // namespace

TEST_F(ChannelTest, IndependentPeerDerivesTheSameKeys)
{
    // The peer's DH key and secret come from OpenSSL directly, its keys from
    // the key rule: first 16 bytes of T (or R) XOR the unpadded secret.
    CipherChannel a(config(nullptr, FingerprintPolicy("", FingerprintPolicy::Ignore)));
    const std::string initA = pullAll(a);
    const size_t dhLen = static_cast<uint8_t>(initA[6]) | (static_cast<uint8_t>(initA[7]) << 8);
    const std::string dhA = initA.substr(32, dhLen);

    // Our DH block is a dhKeyAgreement SubjectPublicKeyInfo of the group.
    BIO* bio = BIO_new_mem_buf(dhA.data(), static_cast<int>(dhA.size()));
    X509_PUBKEY* spki = PEM_read_bio_X509_PUBKEY(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ASSERT_NE(spki, nullptr);
    ASN1_OBJECT* oid = nullptr;
    ASSERT_EQ(X509_PUBKEY_get0_param(&oid, nullptr, nullptr, nullptr, spki), 1);
    EXPECT_EQ(OBJ_obj2nid(oid), NID_dhKeyAgreement);
    EVP_PKEY* pubA = X509_PUBKEY_get(spki);
    X509_PUBKEY_free(spki);
    ASSERT_NE(pubA, nullptr);

    EVP_PKEY* peer = nullptr;
    {
        EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new(pubA, nullptr);
        ASSERT_EQ(EVP_PKEY_keygen_init(kctx), 1);
        ASSERT_EQ(EVP_PKEY_generate(kctx, &peer), 1);
        EVP_PKEY_CTX_free(kctx);
    }
    std::string secret;
    {
        EVP_PKEY_CTX* dctx = EVP_PKEY_CTX_new(peer, nullptr);
        size_t len = 0;
        ASSERT_EQ(EVP_PKEY_derive_init(dctx), 1);
        ASSERT_EQ(EVP_PKEY_CTX_set_dh_pad(dctx, 0), 1);
        ASSERT_EQ(EVP_PKEY_derive_set_peer(dctx, pubA), 1);
        ASSERT_EQ(EVP_PKEY_derive(dctx, nullptr, &len), 1);
        secret.assign(len, '\0');
        ASSERT_EQ(EVP_PKEY_derive(dctx, reinterpret_cast<unsigned char*>(secret.data()), &len), 1);
        secret.resize(len);
        EVP_PKEY_CTX_free(dctx);
    }
    std::string peerDh;
    {
        BIO* out = BIO_new(BIO_s_mem());
        ASSERT_EQ(PEM_write_bio_PUBKEY(out, peer), 1);
        char* p = nullptr;
        const long n = BIO_get_mem_data(out, &p);
        peerDh.assign(p, static_cast<size_t>(n));
        BIO_free(out);
    }
    EVP_PKEY_free(peer);
    EVP_PKEY_free(pubA);

    InitFields fields;
    fields.dh = peerDh;
    const std::string initP = buildInit(fields);
    size_t plain = 0;
    ASSERT_TRUE(a.pushCipherText(GBufView(initP), plain)) << a.failText();
    ASSERT_EQ(a.state(), State::Up);

    const std::string hA = sha512(initA.substr(0, initA.size() - 4));
    const std::string hP = sha512(initP.substr(0, initP.size() - 4));
    const std::string kTx = xorKey(sha512(hA + hP), secret); // a sends with this
    const std::string kRx = xorKey(sha512(hP + hA), secret); // a receives with this

    // a -> peer: initial header, then one GCM block with counter 1.
    ASSERT_TRUE(a.pushPlainText(GBufView(std::string_view("hello interop"))));
    const std::string out = pullAll(a);
    ASSERT_EQ(out.size(), 32u + 32u + 13u + 4u);
    EXPECT_EQ(hex(GBufView(out.substr(0, 32))), "99997777200220" + std::string(50, '0'));
    EXPECT_EQ(hex(GBufView(out.substr(32, 4))), "bbbb1100");
    std::string tag = out.substr(32 + 16, 16);
    EXPECT_EQ(gcm(false, kTx, out.substr(32 + 4, 12), out.substr(64), tag), "hello interop" + unhex_str("01000000"));

    // peer -> a: the same framing under a's receive key.
    const std::string iv = unhex_str("00112233445566778899aabb");
    std::string ptag;
    const std::string ct = gcm(true, kRx, iv, "reply" + unhex_str("01000000"), ptag);
    const std::string block = unhex_str("bbbb0900") + iv + ptag + ct;
    const std::string initial = unhex_str("99997777200220") + std::string(25, '\0');
    ASSERT_TRUE(a.pushCipherText(GBufView(initial + block), plain)) << a.failText();
    EXPECT_EQ(plain, 5u);
    EXPECT_EQ(readPlain(a), "reply");
}
