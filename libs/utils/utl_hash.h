#pragma once
// One-shot message digests (over mhash), returned as an owned buffer.

#include <cstdint>

#include "core_gbufview.h"
#include "core_guniquebuf.h"

namespace NS_UTL {

class Hash {
public:
    enum Type : uint32_t { Md5 = 0, Sha1 = 1, Sha256 = 2, Sha512 = 3, Tiger160 = 4, Crc32 = 5, Crc32b = 6 };

    // The digest of data (bytes as mhash gives them), or an empty buffer on failure.
    static GUniqueBuf compute(Type type, const GBufView& data);
    static GUniqueBuf md5(const GBufView& data) { return compute(Md5, data); }
    static GUniqueBuf sha512(const GBufView& data) { return compute(Sha512, data); }
    // The mhash algorithm of a type; an unknown type is a check failure and false.
    static bool toAlgorithm(Type type, uint32_t* out);
};

} // namespace NS_UTL
