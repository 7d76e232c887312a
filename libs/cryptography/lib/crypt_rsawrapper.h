#pragma once
// RSA key object: generation, PEM reading and writing, SHA-1 signatures and
// key fingerprints. Public keys are written as SubjectPublicKeyInfo PEM
// ("PUBLIC KEY") and read in that form or the PKCS#1 form ("RSA PUBLIC
// KEY"); keys of other algorithms are refused. A fingerprint is the MD5 of
// the SubjectPublicKeyInfo DER of the key as parsed, as 16 lower-case hex
// pairs joined by ':'.

#include <string>
#include <string_view>

#include <openssl/types.h>

#include "core_gbufview.h"
#include "core_guniquebuf.h"

namespace NS_CRYPT {

class Bio;

class RSAWrapper {
public:
    static constexpr int KEY_BITS = 1024;
    static constexpr unsigned long PUBLIC_EXPONENT = 3;

    RSAWrapper();
    ~RSAWrapper();
    RSAWrapper(RSAWrapper&& other) noexcept;
    RSAWrapper& operator=(RSAWrapper&& other) noexcept;
    RSAWrapper(const RSAWrapper&) = delete;
    RSAWrapper& operator=(const RSAWrapper&) = delete;
    void swap(RSAWrapper& other) noexcept;
    // Releases the key; the wrapper is empty afterwards.
    void reset();

    bool empty() const { return d_key == nullptr; }
    bool hasPrivate() const { return d_private; }
    EVP_PKEY* key() const { return d_key; }

    // A new 1024-bit key pair with public exponent 3 (a key held before is
    // reported and replaced).
    void generateKeys();
    [[nodiscard]] bool loadPublicKey(Bio& bio);
    [[nodiscard]] bool loadPublicKey(const std::string& pem);
    [[nodiscard]] bool loadPrivateKey(Bio& bio, const std::string& passphrase);
    [[nodiscard]] bool loadPrivateKeyFromBuffer(GBufView pem, const std::string& passphrase);
    // The private key as PEM text encrypted under the passphrase.
    GUniqueBuf savePrivateKey(const std::string& passphrase) const;
    // The public key as SubjectPublicKeyInfo PEM text (written once per key).
    GUniqueBuf publicKeyText() const;

    // Fingerprint of this key; empty (after a check report) without a key.
    std::string fingerprint() const;
    // Fingerprint of the base64 text of a PEM block, taken from the text
    // alone: marker lines and any line part after a foreign character are
    // dropped, the rest decoded as base64. Not a substitute for parsing the
    // key: a caller that trusts a key fingerprints the key it parsed.
    static bool fingerprint(std::string_view pemText, std::string& out);
    static bool fingerprintDigest(std::string_view pemText, GUniqueBuf& out);
    // Text form of a 16-byte MD5 digest.
    static std::string fingerprintText(GBufView digest);

    // PKCS#1 v1.5 signature of bytes that are an SHA-1 digest.
    GUniqueBuf rawSign(GBufView digest) const;
    // Signature of the SHA-1 digest of the bytes.
    GUniqueBuf sign(GBufView bytes) const;
    // True only when the signature over the SHA-1 digest of the bytes is valid.
    bool verify(GBufView bytes, GBufView signature) const;
    bool rawVerify(GBufView digest, GBufView signature) const;

    // An independent copy: a distinct key object holding the same key.
    RSAWrapper clone() const;

private:
    bool adoptPublic(EVP_PKEY* key);

    EVP_PKEY* d_key = nullptr;
    bool d_private = false;
    // The public key's PEM text once written (a key never changes while the
    // wrapper holds it); copied by clone.
    mutable std::string d_publicText;
};

} // namespace NS_CRYPT
