#pragma once
// EncryptionPolicy: for each kind of connection, whether a link is plain
// without a prefix (Legacy), plain after the raw prefix (Raw) or encrypted
// (Encrypted); and the process's RSA private key for encrypted links with the
// expected fingerprint of the peers' keys.
//
// One process-wide instance exists, reached only through the static
// operations, each of which holds the policy mutex for its whole work. The
// instance starts as a placeholder on first use; setPolicy installs the real
// one. A static operation that needs a policy while the placeholder is still
// in place builds a default policy with a new key (and says so at CRIT).
//
// The key is kept only as PEM text encrypted under a passphrase made for this
// policy; every rsaKey() call builds a new key object from it.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "core_gsharedbuf.h"
#include "crypt_fingerprintpolicy.h"
#include "crypt_rsawrapper.h"

namespace NS_COMIF {

class EncryptionPolicy {
public:
    enum class Mode : uint32_t { Legacy = 0, Raw = 1, Encrypted = 2 };

    // The connection kind of the payload link.
    static constexpr int SECURE_KIND = 1;

    // The placeholder: kind 0 Legacy, kind 6 Raw, no key.
    EncryptionPolicy();
    // A policy holding key (when it holds one): kind 0 Legacy, kind 6 Raw.
    explicit EncryptionPolicy(const NS_CRYPT::RSAWrapper& key);
    EncryptionPolicy(const EncryptionPolicy& other);
    EncryptionPolicy& operator=(EncryptionPolicy&& other) noexcept = default;
    EncryptionPolicy(EncryptionPolicy&& other) noexcept = default;
    EncryptionPolicy& operator=(const EncryptionPolicy&) = delete;
    ~EncryptionPolicy();

    // Sets or replaces the kind's entry; calls chain.
    EncryptionPolicy& setMode(int kind, Mode mode);
    void setPeerFingerprintPolicy(NS_CRYPT::FingerprintPolicy policy);

    // "Legacy", "Raw", "Encrypted"; any other value is reported and gives "?".
    static std::string_view modeName(Mode mode);
    // The name of a connection kind: "Secure" for kind 1, else "".
    static std::string_view kindName(int kind);

    // Installs policy as the process-wide instance.
    static void setPolicy(EncryptionPolicy policy);
    // The mode of kind: its own entry, else the default mode.
    static Mode mode(int kind);
    // A new key object from the installed key; empty when the policy has none.
    static NS_CRYPT::RSAWrapper rsaKey();
    // The expected fingerprint setting of the peers' keys.
    static NS_CRYPT::FingerprintPolicy peerFingerprintPolicy();

    // Read access for tests and diagnostics (no lock: use on a copy).
    bool isPlaceholder() const { return d_placeholder; }
    Mode defaultMode() const { return d_default_mode; }
    const std::map<int, Mode>& modes() const { return d_modes; }
    const std::string& phrase() const { return d_phrase; }
    const GSharedBuf& keyPem() const { return d_key_pem; }
    const NS_CRYPT::FingerprintPolicy& peerFingerprint() const { return d_peer_fingerprint; }
    // A copy of the process-wide instance as it stands (builds nothing).
    static EncryptionPolicy snapshot();

private:
    // The process-wide instance; called only with the mutex held. buildDefault
    // 1 replaces a placeholder by a default policy with a new key.
    static EncryptionPolicy& instance(int buildDefault);
    static std::string makePhrase();

    bool d_placeholder = false;
    Mode d_default_mode = Mode::Encrypted;
    std::map<int, Mode> d_modes;
    std::string d_phrase;
    GSharedBuf d_key_pem;
    GSharedBuf d_key_pem_copy;
    NS_CRYPT::FingerprintPolicy d_peer_fingerprint;
};

} // namespace NS_COMIF
