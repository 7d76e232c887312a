#pragma once
// Memory BIO wrapper: a read-only BIO over bytes that it keeps alive, or a
// growing write BIO whose contents can be copied out. Used inside the
// cryptography library only.

#include <openssl/types.h>

#include "core_gbufview.h"
#include "core_gconstbuf.h"
#include "core_guniquebuf.h"

namespace NS_CRYPT {

class Bio {
public:
    Bio() = default;
    ~Bio();
    Bio(const Bio&) = delete;
    Bio& operator=(const Bio&) = delete;

    // A read-only memory BIO over a copy-free view of the bytes (the bytes
    // must outlive the BIO) or over bytes the wrapper then owns.
    bool openRead(GBufView bytes);
    bool openRead(GConstBuf&& bytes);
    // An empty growing memory BIO.
    bool openWrite();
    // A copy of everything written so far.
    GUniqueBuf contents() const;
    // Overwrites everything written so far before the BIO is released (the
    // text of a private key).
    void cleanse();

    BIO* bio() const { return d_bio; }
    explicit operator bool() const { return d_bio != nullptr; }

private:
    GConstBuf d_source;
    BIO* d_bio = nullptr;
    int d_descriptor = -1;
};

} // namespace NS_CRYPT
