#pragma once
// Owner of one OpenSSL generic key object (EVP_PKEY).

#include <openssl/types.h>

#include "core_gbufview.h"
#include "core_guniquebuf.h"

namespace NS_CRYPT {

class EvpPkeyCtx;

class EvpPkey {
public:
    EvpPkey() = default;
    explicit EvpPkey(EVP_PKEY* pkey) : d_pkey(pkey) {}
    ~EvpPkey();
    EvpPkey(EvpPkey&& other) noexcept;
    EvpPkey& operator=(EvpPkey&& other) noexcept;
    EvpPkey(const EvpPkey&) = delete;
    EvpPkey& operator=(const EvpPkey&) = delete;

    // A new empty key object.
    static EvpPkey create();

    bool empty() const { return d_pkey == nullptr; }
    EVP_PKEY* get() const { return d_pkey; }
    void reset(EVP_PKEY* pkey = nullptr);

    // A key operation context over this key.
    EvpPkeyCtx context() const;
    // Replaces the held key with the public key of the PEM text
    // (SubjectPublicKeyInfo).
    [[nodiscard]] bool publicKeyFromPem(GBufView pem);
    // The public part of the held key as SubjectPublicKeyInfo PEM text.
    GUniqueBuf publicKeyToPem() const;

private:
    EVP_PKEY* d_pkey = nullptr;
};

} // namespace NS_CRYPT
