/*
 * Computes SHA-1 digests over an OpenSSL context in the order init(), update() as often as needed,
 * finalise(). d_open marks the span in which updates are accepted, and digest() runs the whole
 * sequence for one buffer.
 */
#include "crypt_messagedigest.h"

#include <openssl/evp.h>

#include "core_assert.h"
#include "core_v2masterlogger.h"
#include "crypt_initialise.h"

namespace NS_CRYPT {

MessageDigest::MessageDigest()
{
    initialise();
}

MessageDigest::~MessageDigest()
{
    reset();
}

void MessageDigest::reset()
{
    if (d_ctx) EVP_MD_CTX_free(d_ctx);
    d_ctx = nullptr;
    d_open = false;
}

bool MessageDigest::init()
{
    // finalise() keeps the context, so reset() must come before a second init().
    if (!CHECKF(d_ctx == nullptr && !d_open)) return false;
    const EVP_MD* md = EVP_sha1();
    if (!CHECKF(md != nullptr)) return false;
    d_ctx = EVP_MD_CTX_new();
    if (!CHECKF(d_ctx != nullptr)) return false;
    if (EVP_DigestInit_ex(d_ctx, md, nullptr) != 1) {
        LOG(NS_CORE::WARN, lastError());
        reset();
        return false;
    }
    d_open = true;
    return true;
}

bool MessageDigest::update(GBufView bytes)
{
    if (!CHECKF(d_ctx != nullptr && d_open)) return false;
    if (EVP_DigestUpdate(d_ctx, bytes.data(), bytes.size()) != 1) {
        LOG(NS_CORE::WARN, lastError());
        return false;
    }
    return true;
}

void MessageDigest::finalise(GUniqueBuf& out)
{
    if (!CHECKF(d_ctx != nullptr && d_open)) return;
    GUniqueBuf md(EVP_MAX_MD_SIZE, 0, 0);
    unsigned int len = 0;
    // Closed before the final call, so no update can follow even if that call fails.
    d_open = false;
    if (EVP_DigestFinal_ex(d_ctx, md.data(), &len) != 1) {
        LOG(NS_CORE::WARN, lastError());
        out.reset();
        return;
    }
    // The buffer has room for the largest digest; SHA-1 fills 20 bytes, so of 64 the last 44 are
    // cut.
    md.adjust(0, static_cast<ptrdiff_t>(len) - static_cast<ptrdiff_t>(md.size()));
    out = std::move(md);
}

GUniqueBuf MessageDigest::digest(GBufView bytes)
{
    MessageDigest md;
    if (!CHECKF(md.init())) return GUniqueBuf();
    if (!CHECKF(md.update(bytes))) return GUniqueBuf();
    GUniqueBuf out;
    // If this fails, out stays empty and the caller receives an empty buffer.
    md.finalise(out);
    return out;
}

} // namespace NS_CRYPT
