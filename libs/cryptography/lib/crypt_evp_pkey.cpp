/*
 * Keeps one OpenSSL key object with a single owner and converts its public part from and to PEM
 * text. A held key is replaced through reset, which frees the old object before it stores the new
 * one. publicKeyFromPem therefore parses completely first and calls reset last, so a failed parse
 * leaves the held key in place.
 */
#include "crypt_evp_pkey.h"

#include <utility>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "core_assert.h"
#include "crypt_bio.h"
#include "crypt_evp_pkeyctx.h"
#include "crypt_initialise.h"

namespace NS_CRYPT {

EvpPkey::~EvpPkey()
{
    reset();
}

EvpPkey::EvpPkey(EvpPkey&& other) noexcept : d_pkey(std::exchange(other.d_pkey, nullptr)) {}

EvpPkey& EvpPkey::operator=(EvpPkey&& other) noexcept
{
    if (this != &other) reset(std::exchange(other.d_pkey, nullptr));
    return *this;
}

void EvpPkey::reset(EVP_PKEY* pkey)
{
    // OpenSSL clears private key components when it frees them.
    if (d_pkey) EVP_PKEY_free(d_pkey);
    d_pkey = pkey;
}

EvpPkey EvpPkey::create()
{
    EVP_PKEY* pkey = EVP_PKEY_new();
    GASSERT(pkey != nullptr);
    return EvpPkey(pkey);
}

EvpPkeyCtx EvpPkey::context() const
{
    if (!CHECKF(d_pkey != nullptr)) return EvpPkeyCtx();
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(d_pkey, nullptr);
    GASSERT(ctx != nullptr);
    return EvpPkeyCtx(ctx);
}

bool EvpPkey::publicKeyFromPem(GBufView pem)
{
    if (!CHECKF(!pem.empty())) return false;
    Bio bio;
    if (!CHECKF(bio.openRead(pem))) return false;
    // The PEM block's bytes, then the DER: cheaper than the generic decoder
    // chain, which looks every decoder up by name on each call.
    unsigned char* der = nullptr;
    long length = 0;
    EVP_PKEY* key = nullptr;
    if (PEM_bytes_read_bio(&der, &length, nullptr, PEM_STRING_PUBLIC, bio.bio(), nullptr, nullptr) == 1 && length > 0) {
        const unsigned char* p = der;
        key = d2i_PUBKEY(nullptr, &p, length);
    }
    // d2i_PUBKEY moves only the copy p forward, so der still points to the start of its
    // allocation. It is freed whether or not the parse worked.
    OPENSSL_free(der);
    if (!key) {
        // Empties this thread's error queue, so that a later lastError does not report this parse
        // failure as its own.
        ERR_clear_error();
        return false;
    }
    reset(key);
    return true;
}

GUniqueBuf EvpPkey::publicKeyToPem() const
{
    if (!CHECKF(d_pkey != nullptr)) return GUniqueBuf();
    Bio bio;
    if (!CHECKF(bio.openWrite())) return GUniqueBuf();
    if (!CHECKF(PEM_write_bio_PUBKEY(bio.bio(), d_pkey) == 1, lastError())) return GUniqueBuf();
    return bio.contents();
}

} // namespace NS_CRYPT
