/*
 * Runs key generation and secret derivation on one owned EVP_PKEY_CTX. Generation takes two calls,
 * keygenInit() and then keygen(), while derive() does its own initialisation and passes the
 * finished secret out by move.
 */
#include "crypt_evp_pkeyctx.h"

#include <utility>

#include <openssl/dh.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "core_assert.h"
#include "crypt_evp_pkey.h"
#include "crypt_initialise.h"

namespace NS_CRYPT {

EvpPkeyCtx::~EvpPkeyCtx()
{
    if (d_ctx) EVP_PKEY_CTX_free(d_ctx);
}

EvpPkeyCtx::EvpPkeyCtx(EvpPkeyCtx&& other) noexcept : d_ctx(std::exchange(other.d_ctx, nullptr)) {}

EvpPkeyCtx& EvpPkeyCtx::operator=(EvpPkeyCtx&& other) noexcept
{
    // Without this test a self-move would free the context and then keep the freed pointer.
    if (this != &other) {
        if (d_ctx) EVP_PKEY_CTX_free(d_ctx);
        d_ctx = std::exchange(other.d_ctx, nullptr);
    }
    return *this;
}

bool EvpPkeyCtx::keygenInit()
{
    if (!CHECKF(d_ctx != nullptr)) return false;
    return CHECKF(EVP_PKEY_keygen_init(d_ctx) == 1, lastError());
}

bool EvpPkeyCtx::keygen(EvpPkey& out)
{
    if (!CHECKF(d_ctx != nullptr)) return false;
    EVP_PKEY* key = nullptr;
    if (!CHECKF(EVP_PKEY_generate(d_ctx, &key) == 1 && key != nullptr, lastError())) {
        if (key) EVP_PKEY_free(key);
        return false;
    }
    out.reset(key);
    return true;
}

bool EvpPkeyCtx::derive(GUniqueBuf& out, const EvpPkey& peer)
{
    // Emptied first, so that a failed derivation cannot leave an older secret in out.
    out.reset();
    if (!CHECKF(d_ctx != nullptr && !peer.empty())) return false;
    if (!CHECKF(EVP_PKEY_derive_init(d_ctx) == 1, lastError())) return false;
    // The secret is the shared value without leading zero bytes.
    if (!CHECKF(EVP_PKEY_CTX_set_dh_pad(d_ctx, 0) == 1, lastError())) return false;
    // Setting the peer validates its public key against the group.
    if (EVP_PKEY_derive_set_peer(d_ctx, peer.get()) != 1) {
        CHECKF(false, lastError());
        ERR_clear_error();
        return false;
    }
    size_t length = 0;
    // With a null buffer OpenSSL reports only the largest possible size; the second call writes
    // the secret and its real length.
    if (!CHECKF(EVP_PKEY_derive(d_ctx, nullptr, &length) == 1 && length > 0, lastError())) return false;
    GUniqueBuf skey(length, 0, 0);
    size_t skeylen = length;
    if (EVP_PKEY_derive(d_ctx, skey.data(), &skeylen) != 1) {
        OPENSSL_cleanse(skey.data(), skey.size());
        CHECKF(false, lastError());
        ERR_clear_error();
        return false;
    }
    // Without padding the secret can be shorter than the buffer: for a 2048-bit group, one leading
    // zero byte gives 255 of 256 bytes, and adjust() receives -1.
    if (skeylen != skey.size()) {
        GASSERT(skeylen > 0 && skeylen < skey.size(), "%d != %d", skeylen, skey.size());
        if (skeylen == 0 || skeylen > skey.size()) {
            OPENSSL_cleanse(skey.data(), skey.size());
            return false;
        }
        // The unused tail is wiped while it still lies within the buffer's size.
        OPENSSL_cleanse(skey.data() + skeylen, skey.size() - skeylen);
        skey.adjust(0, static_cast<ptrdiff_t>(skeylen) - static_cast<ptrdiff_t>(skey.size()));
    }
    out = std::move(skey);
    return true;
}

} // namespace NS_CRYPT
