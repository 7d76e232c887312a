#pragma once
// Ephemeral Diffie-Hellman over one fixed group built into the program: the
// 2048-bit MODP group with 256-bit prime-order subgroup of RFC 5114 (2.3).

#include "core_guniquebuf.h"
#include "crypt_evp_pkey.h"

namespace NS_CRYPT {

class DiffieHellman {
public:
    // The group as PKCS #3 DH parameters in PEM form (768 characters).
    static constexpr const char PARAMETERS[] = "-----BEGIN DH PARAMETERS-----\n"
                                               "MIICCQKCAQEAh6jmHbS2Zjz/u9GcZRlZmYzu9ghmDdDyXSzu1ENeOwDgDfjx1hlX\n"
                                               "1Pr330VhsqowFsPZETQJb6o79Cltgw6afCCeDGSXUXq9WoqdMGvPZ+2R+eZyW0dY\n"
                                               "wCLgse9Cdb97bFv8EdRfkIi5QfVOseWbuLw5oL8SMH9cT9twxYGyP3a2Osrhyqa3\n"
                                               "kC1SUmc1SIoO8TxtmlG/pKs62DR3llJNjvahZ7WkGCXZZ+FE5RQFZCUcysuD5rSG\n"
                                               "9rPKP3lxUGAmwLhX9omWKFbe1AEKvQvmIcOjlgpU5xDDdfJjddcBQQOktUMwwZiv\n"
                                               "EmEW0iduEXFfaTh3+tfvCcrbCUrpHhoVlwKCAQA/syybcxNNCy53UGZg7b1ITKex\n"
                                               "jyHvIFQH9Hk6GguhJRDbwVB3vkY//0/tSqwLtVW+OmwbDGtHsbw3c79+jG9ikBIo\n"
                                               "+MKMuxilWuMTQQAKZQGW+THHelfy3fRj5ensFEt3feYqqrioYorDdtKC1u04ZOZ5\n"
                                               "gkKOvIMdFDSPby+Rk7UEWvJ2cWTh38lnwfs/LlWkvRv/6DucgNBSuYXRguoK2yo7\n"
                                               "cxPT/hTISEseBSWIubfSu9LfAWGZ7NBuFVfNCRWzNTu7ZODsN3/QKDcN+StSx4kU\n"
                                               "KM3GfrYYS1I9HbJGwy9jB4SQ8A741kfRSNR5VFFeIyfP75jFgmZLTA9sxBZZ\n"
                                               "-----END DH PARAMETERS-----";

    // The built-in parameters, read once per process and shared (they are
    // never changed); empty when reading them fails.
    DiffieHellman();

    bool empty() const { return d_params.empty(); }
    const EvpPkey& params() const { return d_params; }

    // A fresh key pair of the group into out (left as it was on failure).
    [[nodiscard]] bool generateKey(EvpPkey& out) const;
    // The shared secret of the own key pair and the peer's public key.
    // Setting the peer validates its public key in full (y^q mod p = 1, an
    // exponentiation as costly as the derive itself), so that no key of a
    // small subgroup is ever used.
    [[nodiscard]] static bool makeSecret(GUniqueBuf& out, const EvpPkey& own, const EvpPkey& peer);
    // The built-in parameters as a key object of their own.
    static EvpPkey readParameters();
    // The public key of a key pair of the group as SubjectPublicKeyInfo PEM
    // text, the same text EvpPkey::publicKeyToPem writes. Keys of the one
    // group differ only in their public value, so the encoding of an earlier
    // key of the same value length serves as a template; the library's
    // encoder (the costly part of writing) runs only for a new length.
    static GUniqueBuf publicKeyPem(const EvpPkey& key);

private:
    EvpPkey d_params;
};

} // namespace NS_CRYPT
