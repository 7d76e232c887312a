#include "crypt_diffiehellman.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "core_assert.h"
#include "core_v2masterlogger.h"
#include "crypt_bio.h"
#include "crypt_evp_pkeyctx.h"
#include "crypt_initialise.h"

namespace NS_CRYPT {

static_assert(sizeof(DiffieHellman::PARAMETERS) == 768 + 1);

EvpPkey DiffieHellman::readParameters()
{
    initialise();
    Bio bio;
    if (!CHECKF(bio.openRead(GBufView(PARAMETERS, sizeof(PARAMETERS) - 1)))) return EvpPkey();
    EVP_PKEY* params = PEM_read_bio_Parameters(bio.bio(), nullptr);
    if (!CHECKF(params != nullptr, lastError())) {
        ERR_clear_error();
        return EvpPkey();
    }
    return EvpPkey(params);
}

DiffieHellman::DiffieHellman()
{
    // Parsing the PEM text costs about as much as making a key pair; the
    // parsed parameters are read-only and shared by reference count.
    static const EvpPkey s_params = readParameters();
    if (!CHECKF(!s_params.empty())) return;
    if (CHECKF(EVP_PKEY_up_ref(s_params.get()) == 1)) d_params.reset(s_params.get());
}

bool DiffieHellman::generateKey(EvpPkey& out) const
{
    if (!CHECKF(!d_params.empty())) return false;
    EvpPkeyCtx ctx = d_params.context();
    if (!CHECKF(!ctx.empty())) return false;
    if (!CHECKF(ctx.keygenInit())) return false;
    EvpPkey key;
    if (!CHECKF(ctx.keygen(key))) return false;
    out = std::move(key);
    return true;
}

bool DiffieHellman::makeSecret(GUniqueBuf& out, const EvpPkey& own, const EvpPkey& peer)
{
    out.reset();
    if (!CHECKF(!own.empty() && !peer.empty())) return false;
    EvpPkeyCtx ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
    if (ctx.empty()) {
        LOG(NS_CORE::WARN, "failed making ctx");
        return false;
    }
    if (!ctx.derive(out, peer)) {
        LOG(NS_CORE::WARN, "failed deriving from peer");
        return false;
    }
    GASSERT(!out.empty());
    return true;
}

} // namespace NS_CRYPT
