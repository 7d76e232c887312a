/*
 * Keeps one process-wide policy that says how each connection kind starts, and stores the private
 * RSA key as encrypted PEM beside its passphrase. The static operations lock s_policyMutex and
 * reach the shared object through instance(), which takes no lock itself. Look-ups pass 1 and so
 * replace a placeholder with a generated default, while installing and copying pass 0 and generate
 * nothing. The first look-up fixes the default, so setPolicy() has to run before it if the process
 * is to use its own key from the start.
 */
#include "comif_encryptionpolicy.h"

#include <openssl/rand.h>

#include <mutex>
#include <utility>

#include "core_assert.h"
#include "core_v2masterlogger.h"
#include "core_varargs.h"

namespace NS_COMIF {

namespace {

// Made during static initialisation, before any static operation can run.
std::mutex s_policyMutex;

} // namespace

std::string EncryptionPolicy::makePhrase()
{
    // Two numbers below 0xFFFFFF in lower-case hex without leading zeros. The
    // phrase protects the key in memory, so it comes from the cryptographic
    // generator.
    uint32_t n[2] = {0, 0};
    if (RAND_bytes(reinterpret_cast<unsigned char*>(n), sizeof(n)) != 1) CHECKF(false, "RAND_bytes");
    // The remainder is at most 0xFFFFFE, so each number gives one to six digits and the phrase is
    // never empty; 0x1a and 0x2b give "1a2b".
    return NS_CORE::VarArgs::format("%x%x", n[0] % 0xFFFFFFu, n[1] % 0xFFFFFFu);
}

EncryptionPolicy::EncryptionPolicy() : d_placeholder(true), d_phrase(makePhrase())
{
    d_modes[0] = Mode::Legacy;
    d_modes[6] = Mode::Raw;
}

EncryptionPolicy::EncryptionPolicy(const NS_CRYPT::RSAWrapper& key) : d_phrase(makePhrase())
{
    // An empty key leaves the PEM empty, and rsaKey() then returns an empty key object.
    if (!key.empty()) {
        d_key_pem = GSharedBuf(key.savePrivateKey(d_phrase));
        d_key_pem_copy = d_key_pem;
    }
    d_modes[0] = Mode::Legacy;
    d_modes[6] = Mode::Raw;
}

EncryptionPolicy::EncryptionPolicy(const EncryptionPolicy& other) = default;

EncryptionPolicy::~EncryptionPolicy() = default;

EncryptionPolicy& EncryptionPolicy::setMode(int kind, Mode mode)
{
    d_modes[kind] = mode;
    return *this;
}

void EncryptionPolicy::setPeerFingerprintPolicy(NS_CRYPT::FingerprintPolicy policy)
{
    d_peer_fingerprint = std::move(policy);
}

std::string_view EncryptionPolicy::modeName(Mode mode)
{
    switch (mode) {
    case Mode::Legacy: return "Legacy";
    case Mode::Raw: return "Raw";
    case Mode::Encrypted: return "Encrypted";
    }
    CHECKF(false);
    return "?";
}

std::string_view EncryptionPolicy::kindName(int kind)
{
    return kind == SECURE_KIND ? "Secure" : "";
}

EncryptionPolicy& EncryptionPolicy::instance(int buildDefault)
{
    static EncryptionPolicy s_instance;
    if (buildDefault == 0 || !s_instance.d_placeholder) return s_instance;

    // No policy was installed before the first link: build one with a new key
    // so that encrypted links still have a local key.
    NS_CRYPT::RSAWrapper key;
    key.generateKeys();
    if (key.empty()) CHECKF(false);
    // This constructor leaves d_placeholder false, so once the policy is moved into s_instance
    // later look-ups return early and keep this key.
    EncryptionPolicy policy(key);
    policy.setMode(4, Mode::Raw).setMode(5, Mode::Raw).setMode(3, Mode::Raw);
    s_instance = std::move(policy);
    if (NS_CORE::MasterLogger::isEnabled(NS_CORE::CRIT))
        NS_CORE::ThreadLogger::get().logf(NS_CORE::CRIT, "Policy",
                                          "NS_COMIF::EncryptionPolicy - policy not set, setting default (%s)",
                                          modeName(s_instance.d_default_mode));
    return s_instance;
}

void EncryptionPolicy::setPolicy(EncryptionPolicy policy)
{
    std::lock_guard<std::mutex> lock(s_policyMutex);
    instance(0) = std::move(policy);
}

EncryptionPolicy::Mode EncryptionPolicy::mode(int kind)
{
    std::lock_guard<std::mutex> lock(s_policyMutex);
    const EncryptionPolicy& p = instance(1);
    const auto it = p.d_modes.find(kind);
    // Kind 1 has no entry in the default policy, so it gets d_default_mode, which is Encrypted.
    return it != p.d_modes.end() ? it->second : p.d_default_mode;
}

NS_CRYPT::RSAWrapper EncryptionPolicy::rsaKey()
{
    std::string phrase;
    GSharedBuf pem;
    {
        // Phrase and PEM are taken under one lock, so a concurrent setPolicy() cannot pair one
        // policy's phrase with another's PEM. Decrypting waits until the lock is released.
        std::lock_guard<std::mutex> lock(s_policyMutex);
        const EncryptionPolicy& p = instance(1);
        phrase = p.d_phrase;
        pem = p.d_key_pem;
    }
    NS_CRYPT::RSAWrapper key;
    if (pem.empty()) return key;
    GASSERT(!phrase.empty());
    if (!key.loadPrivateKeyFromBuffer(pem.view(), phrase)) {
        CHECKF(false);
        key.reset();
    }
    return key;
}

NS_CRYPT::FingerprintPolicy EncryptionPolicy::peerFingerprintPolicy()
{
    std::lock_guard<std::mutex> lock(s_policyMutex);
    return instance(1).d_peer_fingerprint;
}

EncryptionPolicy EncryptionPolicy::snapshot()
{
    std::lock_guard<std::mutex> lock(s_policyMutex);
    return EncryptionPolicy(instance(0));
}

} // namespace NS_COMIF
