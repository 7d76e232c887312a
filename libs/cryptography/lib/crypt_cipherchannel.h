#pragma once
// CipherChannel turns a plain byte stream into an encrypted one. It is a pure
// state machine: the owner pushes every received byte in, pulls every byte to
// send out, and moves its plaintext in and out.
//
// Each side first sends one Init message (its Diffie-Hellman public key,
// optionally its RSA public key, the ciphers it supports) and, when it holds
// an RSA private key, a Signature message once it has accepted the peer's
// Init. Both sides then derive a transmit and a receive key from the DH secret
// and the digests of the two Init messages and carry the bytes through block
// streams. A peer's RSA key must pass the fingerprint policy and prove
// possession of its private key with the Signature message.
//
// Init, integers little-endian:
//   u32 magic 0x32132100, u8 dh_method 1, u8 0, u16 dh_len, u16 pubkey_len,
//   u16 extra_len, u32 supported mask, u8[4] priority, u8[12] 0,
//   DH block (SubjectPublicKeyInfo PEM), RSA key block (PEM), extra block,
//   u32 check: the first 4 bytes of SHA-512 over everything before it.
// Signature: u32 magic 0x3213210F, u32 sig_len (1..1023), PKCS#1 v1.5 SHA-1
//   signature over T = SHA-512(own Init digest, peer Init digest).

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "core_gbufview.h"
#include "core_gconstbuf.h"
#include "core_guniquebuf.h"
#include "crypt_cipherstream.h"
#include "crypt_decipherstream.h"
#include "crypt_evp_pkey.h"
#include "crypt_fingerprintpolicy.h"
#include "crypt_rsawrapper.h"

namespace NS_CRYPT {

class CipherChannel {
public:
    using CipherId = int;
    static constexpr CipherId none = 0;
    static constexpr CipherId gcm128 = 1;
    static constexpr CipherId raw = 2;

    static constexpr uint32_t INIT_MAGIC = 0x32132100;
    static constexpr uint32_t SIGNATURE_MAGIC = 0x3213210F;
    static constexpr size_t INIT_HEADER = 32;
    static constexpr size_t INIT_CHECK = 4;
    static constexpr size_t MAX_INIT_BLOCKS = 102400;
    static constexpr size_t SIGNATURE_HEADER = 8;
    static constexpr size_t MAX_SIGNATURE = 1024;
    static constexpr uint8_t DH_METHOD = 1;

    // "none", "gcm128", "raw", else the number.
    static std::string cipherName(CipherId id);

    class CipherPolicy {
    public:
        CipherPolicy() = default;
        CipherPolicy(std::vector<int> priority, std::unordered_set<int> supported = {})
        {
            setSupported(std::move(supported));
            setPriority(std::move(priority));
        }
        // Replaces the priority list and adds its ids to the supported set.
        void setPriority(std::vector<int> priority);
        // Replaces the supported set and adds every priority id to it.
        void setSupported(std::unordered_set<int> supported);
        const std::vector<int>& priority() const { return d_priority; }
        const std::unordered_set<int>& supported() const { return d_supported; }
        bool isValid() const;
        // "supported:gcm128, priority:gcm128,".
        std::string toString() const;
        // Each side prefers its own first common choice.
        static bool selectCipher(CipherId& out, const CipherPolicy& local, const CipherPolicy& peer);

    private:
        std::vector<int> d_priority;
        std::unordered_set<int> d_supported;
    };

    class Config {
    public:
        explicit Config(CipherPolicy&& policy) : d_cipherPolicy(std::move(policy)) {}
        Config(const Config& other); // clones the RSA key
        Config(Config&&) = default;
        Config& operator=(Config&&) = default;

        const CipherPolicy& cipherPolicy() const { return d_cipherPolicy; }
        const RSAWrapper& key() const { return d_key; }
        const FingerprintPolicy& fingerprintPolicy() const { return d_fingerprintPolicy; }
        Config& setRSAKey(RSAWrapper&& key);
        Config& setFingerprintPolicy(FingerprintPolicy&& policy);

    private:
        CipherPolicy d_cipherPolicy;
        RSAWrapper d_key;
        FingerprintPolicy d_fingerprintPolicy;
    };

    enum class State : uint32_t { WaitForInit = 0, WaitForSignature = 1, Up = 2, Down = 3 };
    enum class FailReason : uint32_t { none = 0, corrupt = 1, unsupported = 2, signature = 3, fingerprint = 4 };
    static std::string failReasonName(FailReason reason);

    // The costly steps of a handshake, replaceable for the whole process
    // so that a fuzz target can give every channel a fixed key pair and reuse
    // secrets it has already derived. Null members keep the library's own
    // steps (DiffieHellman, RSAWrapper::sign). The program never replaces
    // them.
    struct Steps {
        // The DH key pair and, when known, its public key's PEM text (left
        // empty, the channel writes it).
        bool (*makeKeyPair)(EvpPkey& out, GUniqueBuf& publicPem) = nullptr;
        bool (*makeSecret)(GUniqueBuf& out, const EvpPkey& own, const EvpPkey& peer) = nullptr;
        // The signature of this side's transcript.
        GUniqueBuf (*sign)(const RSAWrapper& key, GBufView transcript) = nullptr;
    };
    static void setSteps(const Steps& steps);

    explicit CipherChannel(Config&& config);
    CipherChannel(const CipherChannel&) = delete;
    CipherChannel& operator=(const CipherChannel&) = delete;

    // Feeds received bytes; plaintext receives the number of plaintext bytes
    // that became readable. False: the channel is Down (see failText).
    [[nodiscard]] bool pushCipherText(GConstBuf&& bytes, size_t& plaintext);
    [[nodiscard]] bool pushCipherText(GBufView bytes, size_t& plaintext);
    // Up: moves up to buffer.size() readable bytes into buffer and shrinks it
    // to the count moved.
    void pullPlainText(GUniqueBuf& buffer);
    [[nodiscard]] bool hasCipherText();
    // The next bytes to send; plaintext receives the plaintext they carry.
    void pullCipherText(GUniqueBuf& out, size_t& plaintext);
    void pullCipherText(GUniqueBuf& out);
    // Up: enciphered at once; before Up kept until the handshake is done.
    [[nodiscard]] bool pushPlainText(GBufView bytes);

    // "<reason>:<text>", "none:" while nothing failed.
    std::string failText() const;

    State state() const { return d_state; }
    FailReason failReason() const { return d_failReason; }
    CipherId selectedCipher() const { return d_selected; }
    const std::string& peerFingerprint() const { return d_peerFingerprint; }
    size_t readable() const { return d_state == State::Up ? d_rx.available() : 0; }
    const Config& config() const { return d_config; }
    const CipherStream& tx() const { return d_tx; }
    const DecipherStream& rx() const { return d_rx; }

private:
    // A peer's Init message as parsed from the handshake input; the views
    // point into d_hsIn.
    struct PeerInit {
        uint8_t dhMethod = 0;
        GBufView dhBlock;
        GBufView keyBlock;
        size_t total = 0; // bytes of the whole message
        GUniqueBuf digest;
        CipherPolicy policy;
    };
    enum class Parse { Incomplete, Failed, Complete };

    // The Init handshake in its steps; each failure takes the channel Down.
    bool handleInit();
    Parse parseInit(PeerInit& init);
    bool negotiate(const PeerInit& init, CipherId& selected);
    bool derive(const PeerInit& init, CipherId selected, GUniqueBuf& ownTranscript);
    bool queueSignature(GBufView ownTranscript);
    bool checkSignature();
    bool setUp();
    bool checkRemotePublicKey(GBufView block);
    bool fail(FailReason reason, const char* text);
    void consumeInput(size_t n);

    State d_state = State::WaitForInit;
    Config d_config;
    EvpPkey d_dhKey;
    GUniqueBuf d_ownDigest;
    std::vector<GUniqueBuf> d_pending;
    uint64_t d_pendingBytes = 0;
    GUniqueBuf d_hsOut;
    GUniqueBuf d_hsIn;
    GUniqueBuf d_peerDigest;
    RSAWrapper d_peerKey;
    CipherId d_selected = none;
    std::string d_peerFingerprint;
    std::string d_checkedFingerprint; // of d_peerKey, taken when it was checked
    CipherStream d_tx;
    DecipherStream d_rx;
    FailReason d_failReason = FailReason::none;
    std::string d_failText;
};

} // namespace NS_CRYPT
