#pragma once
// Owner of one OpenSSL key operation context (EVP_PKEY_CTX): key generation
// and key derivation.

#include <openssl/types.h>

#include "core_guniquebuf.h"

namespace NS_CRYPT {

class EvpPkey;

class EvpPkeyCtx {
public:
    EvpPkeyCtx() = default;
    explicit EvpPkeyCtx(EVP_PKEY_CTX* ctx) : d_ctx(ctx) {}
    ~EvpPkeyCtx();
    EvpPkeyCtx(EvpPkeyCtx&& other) noexcept;
    EvpPkeyCtx& operator=(EvpPkeyCtx&& other) noexcept;
    EvpPkeyCtx(const EvpPkeyCtx&) = delete;
    EvpPkeyCtx& operator=(const EvpPkeyCtx&) = delete;

    bool empty() const { return d_ctx == nullptr; }
    EVP_PKEY_CTX* get() const { return d_ctx; }

    bool keygenInit();
    // A new key into out; out is left as it was on failure.
    bool keygen(EvpPkey& out);
    // The unpadded shared secret of this context's key and the peer's key.
    // The peer's key is validated by OpenSSL before use.
    bool derive(GUniqueBuf& out, const EvpPkey& peer);

private:
    EVP_PKEY_CTX* d_ctx = nullptr;
};

} // namespace NS_CRYPT
