// The encryption policy: the placeholder and the default policy built on
// first use, an installed policy's modes, keys handed out as fresh objects,
// the passphrase that protects the key in memory, and the mode names. Tests
// that depend on the process-wide instance run in a fresh child process.

#include <gtest/gtest.h>

#include <string>

#include "comif_encryptionpolicy.h"
#include "crypt_initialise.h"
#include "kern_testsupport.h"

using NS_COMIF::EncryptionPolicy;
using Mode = NS_COMIF::EncryptionPolicy::Mode;
using kerntest::countLines;
using kerntest::reports;

namespace {

class PolicyTest : public kerntest::Capture {};

// Brackets and parentheses are escaped so that the pattern matches them literally.
const char* const kDefaultLine =
    "\\[CRIT\\] Policy - NS_COMIF::EncryptionPolicy - policy not set, setting default \\(Encrypted\\)";

NS_CRYPT::RSAWrapper newKey()
{
    NS_CRYPT::RSAWrapper key;
    key.generateKeys();
    return key;
}

} // namespace

TEST_F(PolicyTest, DefaultPolicyIsBuiltOnceOnFirstUse)
{
    // The lambda's return value becomes the child's exit status: 0 means that every check held,
    // and 10 to 18 tell which one failed.
    const kerntest::ChildResult r = kerntest::runChild([] {
        // snapshot() passes 0 to instance(), so looking at the placeholder does not replace it.
        // The mode(1) call below is the first that builds the default, which is why the log line
        // is counted before and after it.
        if (!EncryptionPolicy::snapshot().isPlaceholder()) return 10;
        if (countLines(kDefaultLine) != 0) return 11;
        if (EncryptionPolicy::mode(1) != Mode::Encrypted) return 12;
        if (countLines(kDefaultLine) != 1) return 13;
        const EncryptionPolicy p = EncryptionPolicy::snapshot();
        if (p.isPlaceholder() || p.keyPem().empty()) return 14;
        // A phrase is drawn for each new policy, so finding the same phrase later shows that no
        // second policy was built.
        const std::string phrase = p.phrase();
        // A second look-up builds nothing.
        if (EncryptionPolicy::mode(3) != Mode::Raw || EncryptionPolicy::mode(4) != Mode::Raw ||
            EncryptionPolicy::mode(5) != Mode::Raw || EncryptionPolicy::mode(0) != Mode::Legacy)
            return 15;
        if (countLines(kDefaultLine) != 1 || EncryptionPolicy::snapshot().phrase() != phrase) return 16;
        // The default key is a 1024-bit private key.
        NS_CRYPT::RSAWrapper key = EncryptionPolicy::rsaKey();
        // The key must come back from its encrypted PEM with the private half present.
        if (key.empty() || !key.hasPrivate()) return 17;
        return reports().empty() ? 0 : 18;
    });
    EXPECT_TRUE(r.exitedWith(0)) << r.status << r.out;
}

TEST_F(PolicyTest, InstalledPolicyAnswersTheServiceModes)
{
    const kerntest::ChildResult r = kerntest::runChild([] {
        NS_CRYPT::RSAWrapper key = newKey();
        EncryptionPolicy policy(key);
        policy.setMode(3, Mode::Raw).setMode(4, Mode::Raw).setMode(5, Mode::Raw);
        policy.setPeerFingerprintPolicy(NS_CRYPT::FingerprintPolicy("aa:bb"));
        EncryptionPolicy::setPolicy(std::move(policy));
        // Kinds 0 and 6 get their entries from the constructor and 3 to 5 from setMode(). Kinds 1,
        // 2, 7 and -1 have no entry and so show the default mode.
        struct {
            int kind;
            Mode mode;
        } cases[] = {{0, Mode::Legacy}, {1, Mode::Encrypted}, {2, Mode::Encrypted},
                     {3, Mode::Raw},    {4, Mode::Raw},       {5, Mode::Raw},
                     {6, Mode::Raw},    {7, Mode::Encrypted}, {-1, Mode::Encrypted}};
        // The exit status names the failing kind as 20 + kind: kind -1 gives 19 and kind 7 gives
        // 27, clear of the codes 11 to 18 used below.
        for (const auto& c : cases)
            if (EncryptionPolicy::mode(c.kind) != c.mode) return 20 + c.kind;
        // The policy was installed before the first look-up, so no default may have been built.
        if (countLines("policy not set") != 0) return 11;
        if (EncryptionPolicy::peerFingerprintPolicy().expected() != "aa:bb") return 12;
        if (EncryptionPolicy::peerFingerprintPolicy().mode() != NS_CRYPT::FingerprintPolicy::Reject) return 13;

        // Each call gives its own key object, all with the installed key's
        // public part, and each able to sign.
        NS_CRYPT::RSAWrapper a = EncryptionPolicy::rsaKey();
        NS_CRYPT::RSAWrapper b = EncryptionPolicy::rsaKey();
        if (a.empty() || b.empty() || a.key() == b.key()) return 14;
        if (!a.hasPrivate() || !b.hasPrivate()) return 15;
        if (a.fingerprint() != key.fingerprint() || b.fingerprint() != key.fingerprint()) return 16;
        const std::string text = "signed by the policy's key";
        GUniqueBuf sig = a.sign(GBufView(text));
        // The signature was made with a key that went through the encrypted PEM and is checked
        // with the original key, so a match shows that the private half survived the round trip.
        if (!key.verify(GBufView(text), sig.view())) return 17;
        return reports().empty() ? 0 : 18;
    });
    EXPECT_TRUE(r.exitedWith(0)) << r.status << r.out;
}

TEST_F(PolicyTest, PolicyWithoutKeyGivesEmptyKeys)
{
    const kerntest::ChildResult r = kerntest::runChild([] {
        // A policy built from an empty key is still not a placeholder. The look-ups below must
        // therefore leave it in place and not generate a key.
        EncryptionPolicy::setPolicy(EncryptionPolicy(NS_CRYPT::RSAWrapper()));
        if (!EncryptionPolicy::rsaKey().empty()) return 10;
        if (EncryptionPolicy::mode(1) != Mode::Encrypted) return 11;
        return countLines("policy not set") == 0 && reports().empty() ? 0 : 12;
    });
    EXPECT_TRUE(r.exitedWith(0)) << r.status << r.out;
}

TEST_F(PolicyTest, EachPolicyProtectsItsKeyWithItsOwnPhrase)
{
    // Both policies hold the same key, so what differs between them comes from the policy and not
    // from the key.
    NS_CRYPT::RSAWrapper key = newKey();
    EncryptionPolicy first(key);
    EncryptionPolicy second(key);
    for (const EncryptionPolicy* p : {&first, &second}) {
        EXPECT_FALSE(p->isPlaceholder());
        // Two numbers of one to six hex digits each give between 2 and 12 characters.
        EXPECT_GE(p->phrase().size(), 2u);
        EXPECT_LE(p->phrase().size(), 12u);
        EXPECT_EQ(p->phrase().find_first_not_of("0123456789abcdef"), std::string::npos) << p->phrase();
        EXPECT_EQ(p->defaultMode(), Mode::Encrypted);
        // The constructor enters only kinds 0 and 6.
        EXPECT_EQ(p->modes().size(), 2u);
        // The key is never held in clear.
        EXPECT_NE(p->keyPem().view().toStringView().find("ENCRYPTED"), std::string::npos);
    }
    // Both phrases are drawn independently.
    ASSERT_NE(first.phrase(), second.phrase());
    NS_CRYPT::RSAWrapper loaded;
    EXPECT_TRUE(loaded.loadPrivateKeyFromBuffer(first.keyPem().view(), first.phrase()));
    EXPECT_EQ(loaded.fingerprint(), key.fingerprint());
    // The second policy's phrase must not open the first policy's PEM, even though both protect
    // the same key.
    NS_CRYPT::RSAWrapper wrong;
    EXPECT_FALSE(wrong.loadPrivateKeyFromBuffer(first.keyPem().view(), second.phrase()));

    // Moving keeps the map, phrase, key and fingerprint setting.
    EncryptionPolicy moved(std::move(first));
    EXPECT_FALSE(moved.keyPem().empty());
    EXPECT_EQ(moved.modes().at(0), Mode::Legacy);
    EXPECT_EQ(moved.modes().at(6), Mode::Raw);
    // The target starts with the flag set and no key, so the checks after the move assignment show
    // that both were overwritten.
    EncryptionPolicy placeholder;
    EXPECT_TRUE(placeholder.isPlaceholder());
    EXPECT_TRUE(placeholder.keyPem().empty());
    placeholder = std::move(moved);
    EXPECT_FALSE(placeholder.isPlaceholder());
    EXPECT_FALSE(placeholder.keyPem().empty());
}

TEST_F(PolicyTest, ModeAndKindNames)
{
    EXPECT_EQ(EncryptionPolicy::modeName(Mode::Legacy), "Legacy");
    EXPECT_EQ(EncryptionPolicy::modeName(Mode::Raw), "Raw");
    EXPECT_EQ(EncryptionPolicy::modeName(Mode::Encrypted), "Encrypted");
    // The valid names must leave no report, so the single report counted below can only come from
    // the invalid value.
    EXPECT_TRUE(reports().empty());
    // 3 is one past Encrypted. Mode has a fixed underlying type, so the cast is well defined and
    // reaches the code after the switch.
    EXPECT_EQ(EncryptionPolicy::modeName(static_cast<Mode>(3)), "?");
    ASSERT_EQ(reports().size(), 1u);
    EXPECT_EQ(reports()[0].condition, "CHECKF");
    EXPECT_EQ(EncryptionPolicy::kindName(1), "Secure");
}
