#include "crypt_diffiehellman.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/x509.h>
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

GUniqueBuf DiffieHellman::publicKeyPem(const EvpPkey& key)
{
    if (!CHECKF(!key.empty())) return GUniqueBuf();
    BIGNUM* y = nullptr;
    if (EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, &y) != 1 || y == nullptr) {
        ERR_clear_error();
        return key.publicKeyToPem();
    }
    const int n = BN_num_bytes(y);
    std::vector<uint8_t> value(static_cast<size_t>(n > 0 ? n : 0));
    const bool top = n > 0 && BN_is_bit_set(y, n * 8 - 1);
    if (n <= 0 || BN_bn2binpad(y, value.data(), n) != n) {
        BN_free(y);
        return key.publicKeyToPem();
    }
    BN_free(y);

    // The DER ends with the INTEGER of the public value: its last n bytes are
    // the value, and everything before depends only on the group, on n and on
    // whether the value's top bit asks for a leading zero byte.
    static std::mutex s_mutex;
    static std::map<std::pair<int, bool>, std::vector<uint8_t>> s_templates;
    std::vector<uint8_t> der;
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        auto it = s_templates.find({n, top});
        if (it != s_templates.end()) der = it->second;
    }
    if (der.empty()) {
        unsigned char* encoded = nullptr;
        const int length = i2d_PUBKEY(key.get(), &encoded);
        if (length <= n || encoded == nullptr) {
            OPENSSL_free(encoded);
            ERR_clear_error();
            return key.publicKeyToPem();
        }
        der.assign(encoded, encoded + length);
        OPENSSL_free(encoded);
        // Kept only when the value really is the DER's tail.
        if (!std::equal(value.begin(), value.end(), der.end() - n)) return key.publicKeyToPem();
        std::lock_guard<std::mutex> lock(s_mutex);
        s_templates.emplace(std::make_pair(n, top), der);
    }
    std::copy(value.begin(), value.end(), der.end() - n);
    Bio bio;
    if (!CHECKF(bio.openWrite())) return GUniqueBuf();
    if (!CHECKF(PEM_write_bio(bio.bio(), PEM_STRING_PUBLIC, "", der.data(), static_cast<long>(der.size())) > 0,
                lastError()))
        return GUniqueBuf();
    return bio.contents();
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
