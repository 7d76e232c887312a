/*
 * Holds one RSA key with a flag for its private part, and loads, generates, saves, signs, verifies
 * and fingerprints with it. The load methods want an empty wrapper and leave it empty on failure,
 * while signing and saving need the private part. sign and verify hash the bytes first and pass
 * the digest to rawSign and rawVerify, which must agree on padding and digest type. The public PEM
 * text is cached beside the key, so the two are moved, swapped and cleared together.
 */
#include "crypt_rsawrapper.h"

#include <cstring>
#include <utility>

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "core_assert.h"
#include "core_v2masterlogger.h"
#include "crypt_bio.h"
#include "crypt_initialise.h"
#include "crypt_messagedigest.h"
#include "utl_hash.h"

namespace NS_CRYPT {

namespace {

constexpr size_t SHA1_LENGTH = 20;
constexpr size_t MD5_LENGTH = 16;

// Frees the context on every return path. Copying is deleted because two owners would free the
// same context twice. Creation can fail, so users test ctx for null before the first call; freeing
// null does nothing.
struct PkeyCtx {
    EVP_PKEY_CTX* ctx;
    explicit PkeyCtx(EVP_PKEY_CTX* c) : ctx(c) {}
    ~PkeyCtx() { EVP_PKEY_CTX_free(ctx); }
    PkeyCtx(const PkeyCtx&) = delete;
    PkeyCtx& operator=(const PkeyCtx&) = delete;
};

// Hands the passphrase to OpenSSL's PEM routines; never falls back to a
// terminal prompt.
int passphraseCallback(char* buf, int size, int, void* user)
{
    const std::string* phrase = static_cast<const std::string*>(user);
    // A phrase longer than OpenSSL's buffer is refused with -1 instead of being cut short, since a
    // shortened phrase would be a different one. The returned length is what counts, so no
    // terminating zero is copied.
    if (!phrase || size <= 0 || phrase->size() > static_cast<size_t>(size)) return -1;
    std::memcpy(buf, phrase->data(), phrase->size());
    return static_cast<int>(phrase->size());
}

bool isRsa(EVP_PKEY* key)
{
    // RSA-PSS keys carry an id of their own, so they are refused along with the other algorithms.
    return key && EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA;
}

} // namespace

RSAWrapper::RSAWrapper()
{
    initialise();
}

RSAWrapper::~RSAWrapper()
{
    reset();
}

RSAWrapper::RSAWrapper(RSAWrapper&& other) noexcept
    : d_key(std::exchange(other.d_key, nullptr)), d_private(std::exchange(other.d_private, false)),
      d_publicText(std::move(other.d_publicText))
{
    // A moved-from string may still hold text. Left there, publicKeyText would return it for the
    // next key that the emptied wrapper loads.
    other.d_publicText.clear();
}

RSAWrapper& RSAWrapper::operator=(RSAWrapper&& other) noexcept
{
    if (this != &other) {
        reset();
        d_key = std::exchange(other.d_key, nullptr);
        d_private = std::exchange(other.d_private, false);
        d_publicText = std::move(other.d_publicText);
        other.d_publicText.clear();
    }
    return *this;
}

void RSAWrapper::swap(RSAWrapper& other) noexcept
{
    std::swap(d_key, other.d_key);
    std::swap(d_private, other.d_private);
    // The cached text goes with its key; otherwise each wrapper would hand out the other's public
    // key.
    d_publicText.swap(other.d_publicText);
}

void RSAWrapper::reset()
{
    // OpenSSL clears the private components of an RSA key when it frees them.
    if (d_key) EVP_PKEY_free(d_key);
    d_key = nullptr;
    d_private = false;
    // The loaders and generateKeys set d_key without touching the cache. They rely on the rule
    // kept here that a wrapper without a key has no cached text.
    d_publicText.clear();
}

void RSAWrapper::generateKeys()
{
    // The old key is gone before the new one is made, so a failed generation leaves the wrapper
    // empty. The method returns nothing; a caller learns of failure through empty().
    if (!CHECKF(d_key == nullptr)) reset();
    EVP_PKEY* key = nullptr;
    bool ok = false;
    {
        PkeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr));
        BIGNUM* e = BN_new();
        // The chain stops at the first failing step. keygen_init has to come before the settings,
        // because the size and exponent belong to a started key generation.
        ok = ctx.ctx && e && BN_set_word(e, PUBLIC_EXPONENT) == 1 && EVP_PKEY_keygen_init(ctx.ctx) == 1 &&
             EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.ctx, KEY_BITS) == 1 &&
             EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.ctx, e) == 1 && EVP_PKEY_generate(ctx.ctx, &key) == 1;
        // The set1 call leaves e with the caller, so it is freed here on success and failure
        // alike.
        BN_free(e);
    }
    if (!ok || !key) {
        if (key) EVP_PKEY_free(key);
        LOGF(NS_CORE::WARN, "failed to generae RSA key of length %d (%s)", KEY_BITS, lastError());
        return;
    }
    d_key = key;
    d_private = true;
}

// Takes ownership of key whatever the answer: a key that is not RSA is freed here, so the caller
// must not free it after false. Expects d_key to be null, since it overwrites the pointer without
// freeing.
bool RSAWrapper::adoptPublic(EVP_PKEY* key)
{
    if (!isRsa(key)) {
        if (key) EVP_PKEY_free(key);
        return false;
    }
    d_key = key;
    d_private = false;
    return true;
}

bool RSAWrapper::loadPublicKey(Bio& bio)
{
    if (!CHECKF(d_key == nullptr)) return false;
    if (!CHECKF(bio.bio() != nullptr)) return false;
    // Only the first PEM block is read, and only the two public key forms.
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    EVP_PKEY* key = nullptr;
    if (PEM_read_bio(bio.bio(), &name, &header, &data, &length) == 1 && length > 0) {
        const unsigned char* p = data;
        // The label chooses the decoder. PKCS#1 data does not name its algorithm, so the RSA type
        // is passed in for it. A block with another label, such as a certificate, leaves key null
        // and fails below.
        if (std::strcmp(name, PEM_STRING_PUBLIC) == 0)
            key = d2i_PUBKEY(nullptr, &p, length);
        else if (std::strcmp(name, PEM_STRING_RSA_PUBLIC) == 0)
            key = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, length);
    }
    // These stay null when no block was read, which OPENSSL_free accepts.
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (!key) {
        LOG(NS_CORE::WARN, lastError());
        ERR_clear_error();
        return false;
    }
    if (!adoptPublic(key)) {
        LOG(NS_CORE::WARN, "not an RSA key");
        return false;
    }
    return true;
}

bool RSAWrapper::loadPublicKey(const std::string& pem)
{
    if (!CHECKF(d_key == nullptr)) return false;
    Bio bio;
    if (!CHECKF(bio.openRead(GBufView(pem)))) return false;
    return loadPublicKey(bio);
}

bool RSAWrapper::loadPrivateKey(Bio& bio, const std::string& passphrase)
{
    if (!CHECKF(d_key == nullptr)) return false;
    if (!CHECKF(bio.bio() != nullptr)) return false;
    std::string phrase = passphrase;
    // OpenSSL calls the callback only for an encrypted block, so the passphrase plays no part when
    // the PEM text is unencrypted.
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.bio(), nullptr, passphraseCallback, &phrase);
    // Wipes the local copy as soon as OpenSSL is done with it, before the outcome is looked at.
    // The caller's string is untouched and stays the caller's to clear.
    OPENSSL_cleanse(phrase.data(), phrase.size());
    if (!key) {
        LOG(NS_CORE::WARN, lastError());
        ERR_clear_error();
        return false;
    }
    if (!isRsa(key)) {
        EVP_PKEY_free(key);
        LOG(NS_CORE::WARN, "not an RSA key");
        return false;
    }
    d_key = key;
    d_private = true;
    return true;
}

bool RSAWrapper::loadPrivateKeyFromBuffer(GBufView pem, const std::string& passphrase)
{
    if (!CHECKF(d_key == nullptr)) return false;
    Bio bio;
    if (!CHECKF(bio.openRead(pem))) return false;
    return loadPrivateKey(bio, passphrase);
}

GUniqueBuf RSAWrapper::savePrivateKey(const std::string& passphrase) const
{
    if (!CHECKF(d_key != nullptr && d_private)) return GUniqueBuf();
    // An empty passphrase would make OpenSSL ask the terminal for one.
    if (!CHECKF(!passphrase.empty())) return GUniqueBuf();
    Bio bio;
    if (!CHECKF(bio.openWrite(), lastError())) return GUniqueBuf();
    // With the passphrase given directly, the callback arguments can be null.
    const int rc = PEM_write_bio_PrivateKey(bio.bio(), d_key, EVP_aes_256_cbc(),
                                            reinterpret_cast<const unsigned char*>(passphrase.data()),
                                            static_cast<int>(passphrase.size()), nullptr, nullptr);
    if (!CHECKF(rc == 1, lastError())) {
        bio.cleanse();
        return GUniqueBuf();
    }
    // The text has to be taken out before the Bio is cleansed.
    GUniqueBuf out = bio.contents();
    bio.cleanse();
    return out;
}

GUniqueBuf RSAWrapper::publicKeyText() const
{
    if (!CHECKF(d_key != nullptr)) return GUniqueBuf();
    // The first call writes the PEM text and fills the cache; later calls build their buffer from
    // the cache. This const method changes d_publicText without a lock, so threads sharing a
    // wrapper must not make the first call at the same time.
    if (d_publicText.empty()) {
        Bio bio;
        if (!CHECKF(bio.openWrite(), lastError())) return GUniqueBuf();
        if (!CHECKF(PEM_write_bio_PUBKEY(bio.bio(), d_key) == 1, lastError())) return GUniqueBuf();
        GUniqueBuf text = bio.contents();
        d_publicText.assign(reinterpret_cast<const char*>(text.data()), text.size());
        return text;
    }
    GUniqueBuf out(0, 0, d_publicText.size());
    out.append(reinterpret_cast<const uint8_t*>(d_publicText.data()), d_publicText.size());
    return out;
}

std::string RSAWrapper::fingerprintText(GBufView digest)
{
    static const char hex[] = "0123456789abcdef";
    std::string out;
    // Two digits for each byte plus the separators: 16 bytes need 32 + 15 = 47 characters, within
    // the 48 reserved. The byte 0xa5 becomes "a5", high half first.
    out.reserve(digest.size() * 3);
    for (size_t i = 0; i < digest.size(); ++i) {
        if (i) out.push_back(':');
        out.push_back(hex[digest.data()[i] >> 4]);
        out.push_back(hex[digest.data()[i] & 15]);
    }
    return out;
}

std::string RSAWrapper::fingerprint() const
{
    if (!CHECKF(d_key != nullptr)) return std::string();
    unsigned char* der = nullptr;
    // With der null, OpenSSL allocates the output, which is freed below. Encoding the parsed key
    // again gives the same fingerprint whether it was read in the PKCS#1 or the
    // SubjectPublicKeyInfo form.
    const int len = i2d_PUBKEY(d_key, &der);
    if (!CHECKF(len > 0 && der != nullptr, lastError())) return std::string();
    GUniqueBuf digest = NS_UTL::Hash::compute(NS_UTL::Hash::Md5, GBufView(der, static_cast<size_t>(len)));
    OPENSSL_free(der);
    if (!CHECKF(digest.size() == MD5_LENGTH, digest.size())) return std::string();
    return fingerprintText(digest);
}

bool RSAWrapper::fingerprintDigest(std::string_view pemText, GUniqueBuf& out)
{
    // Cleared first, so that a failure never leaves an earlier digest in out.
    out.reset();
    if (!CHECKF(!pemText.empty())) return false;
    std::string kept;
    kept.reserve(pemText.size());
    bool skipping = false;
    for (const char ch : pemText) {
        const unsigned char c = static_cast<unsigned char>(ch);
        // Line ends, and the other control characters up to 13, end a skip. A marker line starts
        // with '-' and so is dropped whole, while "QUJD-x" keeps "QUJD" and loses the rest of its
        // line.
        if (c <= 13) {
            skipping = false;
            continue;
        }
        if (skipping) continue;
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
            c == '=')
            kept.push_back(ch);
        else
            skipping = true;
    }
    // Four characters decode to three bytes, and the extra 3 cover an incomplete last group. For
    // "QUJD" this reserves 6 bytes and 3 are used.
    GUniqueBuf der(kept.size() / 4 * 3 + 3, 0, 0);
    EVP_ENCODE_CTX* ctx = EVP_ENCODE_CTX_new();
    if (!CHECKF(ctx != nullptr)) return false;
    EVP_DecodeInit(ctx);
    int outl = 0, finl = 0;
    const int rc = EVP_DecodeUpdate(ctx, der.data(), &outl, reinterpret_cast<const unsigned char*>(kept.data()),
                                    static_cast<int>(kept.size()));
    // EVP_DecodeUpdate answers 0 at the end of the base64 data and 1 when more may follow, so only
    // a negative value is an error. The final call writes behind the outl bytes already decoded.
    const int frc = rc < 0 ? -1 : EVP_DecodeFinal(ctx, der.data() + outl, &finl);
    EVP_ENCODE_CTX_free(ctx);
    // The sum is 0 when the text held no base64 characters at all, which counts as a failure too.
    if (rc < 0 || frc < 0 || outl + finl <= 0) {
        LOGAT();
        return false;
    }
    GUniqueBuf digest =
        NS_UTL::Hash::compute(NS_UTL::Hash::Md5, GBufView(der.data(), static_cast<size_t>(outl + finl)));
    if (digest.size() != MD5_LENGTH) {
        LOGAT();
        return false;
    }
    out = std::move(digest);
    return true;
}

bool RSAWrapper::fingerprint(std::string_view pemText, std::string& out)
{
    out.clear();
    GUniqueBuf digest;
    if (!fingerprintDigest(pemText, digest)) return false;
    out = fingerprintText(digest);
    return true;
}

GUniqueBuf RSAWrapper::rawSign(GBufView digest) const
{
    if (!CHECKF(d_key != nullptr && d_private)) return GUniqueBuf();
    PkeyCtx ctx(EVP_PKEY_CTX_new(d_key, nullptr));
    size_t siglen = 0;
    // Signing runs in two passes. With a null output this first one only asks for the largest
    // signature size, 128 bytes for a 1024-bit key. Naming SHA-1 makes OpenSSL put the digest's
    // identifier into the padding and refuse a digest that is not 20 bytes long.
    if (!ctx.ctx || EVP_PKEY_sign_init(ctx.ctx) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.ctx, RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_CTX_set_signature_md(ctx.ctx, EVP_sha1()) != 1 ||
        EVP_PKEY_sign(ctx.ctx, nullptr, &siglen, digest.data(), digest.size()) != 1 || siglen == 0) {
        LOG(NS_CORE::WARN, lastError());
        ERR_clear_error();
        return GUniqueBuf();
    }
    GUniqueBuf sig(siglen, 0, 0);
    if (EVP_PKEY_sign(ctx.ctx, sig.data(), &siglen, digest.data(), digest.size()) != 1) {
        LOG(NS_CORE::WARN, lastError());
        ERR_clear_error();
        return GUniqueBuf();
    }
    // Trims the buffer to the length really written. The difference is zero or negative, hence the
    // signed casts: an unsigned subtraction would wrap.
    sig.adjust(0, static_cast<ptrdiff_t>(siglen) - static_cast<ptrdiff_t>(sig.size()));
    return sig;
}

GUniqueBuf RSAWrapper::sign(GBufView bytes) const
{
    if (!CHECKF(d_key != nullptr && d_private)) return GUniqueBuf();
    // Empty input is refused here although SHA-1 is defined for it; verify applies the same rule.
    if (!CHECKF(!bytes.empty())) return GUniqueBuf();
    GUniqueBuf digest = MessageDigest::digest(bytes);
    // A failed digest comes back empty, and the length check catches it before anything is signed.
    if (!CHECKF(digest.size() == SHA1_LENGTH, digest.size())) return GUniqueBuf();
    return rawSign(digest);
}

bool RSAWrapper::rawVerify(GBufView digest, GBufView signature) const
{
    if (!CHECKF(d_key != nullptr)) return false;
    PkeyCtx ctx(EVP_PKEY_CTX_new(d_key, nullptr));
    // Padding and digest type must stay the same as in rawSign, or signatures made there stop
    // verifying. The public part is enough here.
    if (!ctx.ctx || EVP_PKEY_verify_init(ctx.ctx) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.ctx, RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_CTX_set_signature_md(ctx.ctx, EVP_sha1()) != 1) {
        ERR_clear_error();
        return false;
    }
    // 1 is a valid signature; 0 an invalid one and a negative answer an
    // error: neither is success.
    const int rc = EVP_PKEY_verify(ctx.ctx, signature.data(), signature.size(), digest.data(), digest.size());
    // A signature that does not match can leave entries in the error queue. They are dropped so
    // that the next lastError in this thread reports its own cause.
    ERR_clear_error();
    return rc == 1;
}

bool RSAWrapper::verify(GBufView bytes, GBufView signature) const
{
    if (!CHECKF(d_key != nullptr)) return false;
    if (!CHECKF(!bytes.empty())) return false;
    GUniqueBuf digest = MessageDigest::digest(bytes);
    if (!CHECKF(digest.size() == SHA1_LENGTH, digest.size())) return false;
    return rawVerify(digest, signature);
}

RSAWrapper RSAWrapper::clone() const
{
    RSAWrapper copy;
    // Cloning an empty wrapper is allowed and reports nothing. A failed duplication also returns
    // an empty wrapper, so a caller that needs a key has to test empty().
    if (!d_key) return copy;
    // The text is written once, here, for the source and all its copies.
    if (d_publicText.empty()) static_cast<void>(publicKeyText());
    // A key object of its own holding the same key (private part included),
    // without a round trip through PEM text.
    EVP_PKEY* dup = EVP_PKEY_dup(d_key);
    if (!CHECKF(dup != nullptr, lastError())) {
        ERR_clear_error();
        return copy;
    }
    copy.d_key = dup;
    copy.d_private = d_private;
    copy.d_publicText = d_publicText;
    return copy;
}

} // namespace NS_CRYPT
