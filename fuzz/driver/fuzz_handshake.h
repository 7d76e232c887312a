#pragma once
// A handshake that costs no key generation and repeats exactly, for the fuzz
// targets that run one per input: every channel gets one of two fixed DH key
// pairs made once, secrets already derived for a pair of keys and signatures
// already made for a transcript are reused, and the IVs come from a
// generator seeded afresh for every run. A peer DH key that was never seen
// is derived (and checked) in full.
//
// install() once per process, before the first channel; startRun() at the
// start of every input, on the thread that runs the channels.

#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include "crypt_cipherchannel.h"
#include "crypt_diffiehellman.h"
#include "crypt_initialise.h"
#include "crypt_rsawrapper.h"

namespace fuzzhandshake {

struct FixedKey {
    NS_CRYPT::EvpPkey key;
    std::string pem;
};

inline std::vector<FixedKey>& dhKeys()
{
    static std::vector<FixedKey> keys = [] {
        std::vector<FixedKey> k(2);
        NS_CRYPT::DiffieHellman dh;
        for (auto& fixed : k) {
            if (!dh.generateKey(fixed.key)) std::abort();
            GUniqueBuf pem = fixed.key.publicKeyToPem();
            fixed.pem.assign(reinterpret_cast<const char*>(pem.data()), pem.size());
        }
        return k;
    }();
    return keys;
}

// The run's next key pair and generator state.
inline size_t& nextKey()
{
    static size_t n = 0;
    return n;
}

inline uint64_t& randomState()
{
    static uint64_t r = 0;
    return r;
}

inline bool fixedKeyPair(NS_CRYPT::EvpPkey& out, GUniqueBuf& publicPem)
{
    const FixedKey& fixed = dhKeys()[nextKey()++ % dhKeys().size()];
    if (EVP_PKEY_up_ref(fixed.key.get()) != 1) return false;
    out.reset(fixed.key.get());
    publicPem = GUniqueBuf(fixed.pem.data(), fixed.pem.size(), 0, 0);
    return true;
}

// The group and public value of a DH key, as bytes.
inline std::string dhIdentity(const NS_CRYPT::EvpPkey& key)
{
    std::string id;
    for (const char* name :
         {OSSL_PKEY_PARAM_FFC_P, OSSL_PKEY_PARAM_FFC_G, OSSL_PKEY_PARAM_FFC_Q, OSSL_PKEY_PARAM_PUB_KEY}) {
        BIGNUM* bn = nullptr;
        if (EVP_PKEY_get_bn_param(key.get(), name, &bn) == 1 && bn) {
            std::string bytes(static_cast<size_t>(BN_num_bytes(bn)), '\0');
            BN_bn2bin(bn, reinterpret_cast<unsigned char*>(bytes.data()));
            id += std::to_string(bytes.size()) + ":" + bytes;
        }
        id += "|";
        BN_free(bn);
    }
    return id;
}

inline bool rememberedSecret(GUniqueBuf& out, const NS_CRYPT::EvpPkey& own, const NS_CRYPT::EvpPkey& peer)
{
    static std::map<std::pair<EVP_PKEY*, std::string>, std::string> known;
    if (own.empty() || peer.empty()) return NS_CRYPT::DiffieHellman::makeSecret(out, own, peer);
    const auto id = std::make_pair(own.get(), dhIdentity(peer));
    if (auto it = known.find(id); it != known.end()) {
        out = GUniqueBuf(it->second.data(), it->second.size(), 0, 0);
        return true;
    }
    if (!NS_CRYPT::DiffieHellman::makeSecret(out, own, peer)) return false;
    if (known.size() < 256) known.emplace(id, std::string(reinterpret_cast<const char*>(out.data()), out.size()));
    return true;
}

// PKCS #1 v1.5 signatures are deterministic: one made before for the same
// key and transcript is the one the key would make now.
inline GUniqueBuf rememberedSignature(const NS_CRYPT::RSAWrapper& key, GBufView transcript)
{
    static std::map<std::pair<std::string, std::string>, std::string> known;
    const GUniqueBuf pem = key.publicKeyText();
    auto id = std::make_pair(std::string(reinterpret_cast<const char*>(pem.data()), pem.size()),
                             std::string(reinterpret_cast<const char*>(transcript.data()), transcript.size()));
    if (auto it = known.find(id); it != known.end()) return GUniqueBuf(it->second.data(), it->second.size(), 0, 0);
    GUniqueBuf signature = key.sign(transcript);
    if (!signature.empty() && known.size() < 4096)
        known.emplace(std::move(id), std::string(reinterpret_cast<const char*>(signature.data()), signature.size()));
    return signature;
}

inline bool repeatableRandom(uint8_t* out, size_t n)
{
    uint64_t& state = randomState();
    for (size_t i = 0; i < n; ++i) {
        // splitmix64
        uint64_t z = (state += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        out[i] = static_cast<uint8_t>(z ^ (z >> 31));
    }
    return true;
}

// Puts the steps above in place of the channel's own for the whole process.
inline void install()
{
    static const bool done = [] {
        (void)dhKeys();
        NS_CRYPT::CipherChannel::Steps steps;
        steps.makeKeyPair = &fixedKeyPair;
        steps.makeSecret = &rememberedSecret;
        steps.sign = &rememberedSignature;
        NS_CRYPT::CipherChannel::setSteps(steps);
        NS_CRYPT::setRandomSource(&repeatableRandom);
        return true;
    }();
    (void)done;
}

// Every run hands out the key pairs in the same order and the same IVs.
inline void startRun()
{
    nextKey() = 0;
    randomState() = 0;
}

} // namespace fuzzhandshake
