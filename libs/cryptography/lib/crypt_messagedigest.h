#pragma once
// SHA-1 digests over OpenSSL's digest interface: the digest that RSA
// signatures are made over. Used once: init, updates, finalise.

#include <openssl/types.h>

#include "core_gbufview.h"
#include "core_guniquebuf.h"

namespace NS_CRYPT {

class MessageDigest {
public:
    MessageDigest();
    ~MessageDigest();
    MessageDigest(const MessageDigest&) = delete;
    MessageDigest& operator=(const MessageDigest&) = delete;

    bool init();
    bool update(GBufView bytes);
    // Writes the 20-byte digest to out; the digest is closed afterwards.
    void finalise(GUniqueBuf& out);
    // Releases the context; the object can be initialised again.
    void reset();

    bool isOpen() const { return d_open; }

    // init, update and finalise in one; empty on failure.
    static GUniqueBuf digest(GBufView bytes);

private:
    EVP_MD_CTX* d_ctx = nullptr;
    bool d_open = false;
};

} // namespace NS_CRYPT
