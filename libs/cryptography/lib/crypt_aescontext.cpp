/*
 * Owns an OpenSSL cipher context for AES in a chosen mode and describes it. The constructor
 * prepares the library, picks the cipher and then allocates the context, throwing if either is
 * unavailable. The context has a single owner at a time and passes on by move, while iv() and
 * name() work from the stored mode, length and padding.
 */
#include "crypt_aescontext.h"

#include <stdexcept>
#include <utility>

#include <openssl/evp.h>

#include "core_assert.h"
#include "core_varargs.h"
#include "crypt_initialise.h"

namespace NS_CRYPT {

namespace {

// Gives null for an unknown length or mode, which the constructor turns into an exception.
const EVP_CIPHER* chooseCipher(uint32_t length, uint32_t mode)
{
    if (length == AESContext::L128) {
        switch (mode) {
        case AESContext::CBC: return EVP_aes_128_cbc();
        case AESContext::ECB: return EVP_aes_128_ecb();
        case AESContext::CFB: return EVP_aes_128_cfb128();
        case AESContext::CTR: return EVP_aes_128_ctr();
        case AESContext::GCM: return EVP_aes_128_gcm();
        }
    } else if (length == AESContext::L256) {
        switch (mode) {
        case AESContext::CBC: return EVP_aes_256_cbc();
        case AESContext::ECB: return EVP_aes_256_ecb();
        case AESContext::CFB: return EVP_aes_256_cfb128();
        case AESContext::CTR: return EVP_aes_256_ctr();
        case AESContext::GCM: return EVP_aes_256_gcm();
        }
    }
    return nullptr;
}

// Lengths are in bytes. 0 means that the mode takes no IV, as with ECB, but also comes back for an
// unknown mode.
uint32_t ivLengthOf(uint32_t mode)
{
    switch (mode) {
    case AESContext::CBC: return 16;
    case AESContext::ECB: return 0;
    case AESContext::CFB: return 16;
    case AESContext::CTR: return 16;
    case AESContext::GCM: return 12;
    }
    return 0;
}

} // namespace

AESContext::AESContext(Mode mode) : d_mode(mode), d_ivLength(ivLengthOf(mode))
{
    initialise();
    d_cipher = chooseCipher(d_length, d_mode);
    // Throwing here leaks nothing, since the context is not allocated yet.
    if (!CHECKF(d_cipher != nullptr, "length=%d,mode=%d", d_length, d_mode))
        throw std::runtime_error("AESContext: no cipher");
    d_ctx = EVP_CIPHER_CTX_new();
    if (!CHECKF(d_ctx != nullptr)) throw std::runtime_error("AESContext: no cipher context");
    if (d_padding == 0) EVP_CIPHER_CTX_set_padding(d_ctx, 0);
}

AESContext::~AESContext()
{
    // Null after the object has been moved from.
    if (d_ctx) EVP_CIPHER_CTX_free(d_ctx);
}

// Taking the pointer out of other leaves it null, so the context is freed once.
AESContext::AESContext(AESContext&& other) noexcept
    : d_ctx(std::exchange(other.d_ctx, nullptr)), d_cipher(other.d_cipher), d_length(other.d_length),
      d_mode(other.d_mode), d_padding(other.d_padding), d_keyLength(other.d_keyLength), d_ivLength(other.d_ivLength)
{}

AESContext& AESContext::operator=(AESContext&& other) noexcept
{
    // Without this check a self-move would free the context and then keep the dangling pointer.
    if (this != &other) {
        if (d_ctx) EVP_CIPHER_CTX_free(d_ctx);
        d_ctx = std::exchange(other.d_ctx, nullptr);
        d_cipher = other.d_cipher;
        d_length = other.d_length;
        d_mode = other.d_mode;
        d_padding = other.d_padding;
        d_keyLength = other.d_keyLength;
        d_ivLength = other.d_ivLength;
    }
    return *this;
}

GUniqueBuf AESContext::iv() const
{
    // ECB gets an empty buffer; CBC gets 16 fresh random bytes at each call and GCM 12.
    if (d_ivLength == 0) return GUniqueBuf();
    return randomBytes(d_ivLength);
}

std::string AESContext::lengthText(uint32_t length)
{
    switch (length) {
    case L128: return "128";
    case L256: return "256";
    }
    CHECKF(false, length);
    return std::string();
}

std::string AESContext::modeText(uint32_t mode)
{
    switch (mode) {
    case CBC: return "CBC";
    case ECB: return "ECB";
    case CFB: return "CFB";
    case CTR: return "CTR";
    case GCM: return "GCM";
    }
    CHECKF(false, mode);
    return std::string();
}

std::string AESContext::name() const
{
    const std::string length = lengthText(d_length);
    const std::string mode = modeText(d_mode);
    // An unknown part has already been reported by CHECKF, so the whole name becomes empty.
    if (length.empty() || mode.empty()) return std::string();
    // A padded 256-bit CBC context gives "AES:256:CBC:PAD".
    return NS_CORE::VarArgs::format("AES:%s:%s%s", length, mode, d_padding ? ":PAD" : "");
}

} // namespace NS_CRYPT
