#include "utl_hash.h"

#include <mhash.h>

#include <cstdlib>

#include "core_assert.h"

namespace NS_UTL {

namespace {
// The digest block is allocated with malloc so that the result can adopt it.
void* DigestAlloc(mutils_word32 n)
{
    // malloc(0) may return null, which would look like a failed allocation, so at least one byte
    // is asked for.
    return std::malloc(n ? n : 1);
}
} // namespace

bool Hash::toAlgorithm(Type type, uint32_t* out)
{
    uint32_t algorithm = 0;
    switch (type) {
    case Md5: algorithm = MHASH_MD5; break;
    case Sha1: algorithm = MHASH_SHA1; break;
    case Sha256: algorithm = MHASH_SHA256; break;
    case Sha512: algorithm = MHASH_SHA512; break;
    case Tiger160: algorithm = MHASH_TIGER160; break;
    case Crc32: algorithm = MHASH_CRC32; break;
    case Crc32b: algorithm = MHASH_CRC32B; break;
    default: CHECKF(false, "%d", static_cast<uint32_t>(type)); return false;
    }
    if (out) *out = algorithm;
    return true;
}

GUniqueBuf Hash::compute(Type type, const GBufView& data)
{
    uint32_t algorithm = 0;
    if (!CHECKF(toAlgorithm(type, &algorithm), "%d", static_cast<uint32_t>(type))) return GUniqueBuf();
    const hashid id = static_cast<hashid>(algorithm);
    MHASH td = mhash_init(id);
    if (!CHECKF(td != MHASH_FAILED, "%d", static_cast<uint32_t>(type))) return GUniqueBuf();
    static const uint8_t s_none = 0;
    // mhash takes 32-bit lengths: inputs of 1 GiB and more go in parts.
    const uint8_t* p = data.data() ? data.data() : &s_none;
    size_t left = data.size();
    do {
        const size_t chunk = left > 0x40000000u ? 0x40000000u : left;
        mhash(td, p, static_cast<mutils_word32>(chunk));
        p += chunk;
        left -= chunk;
    } while (left);
    const size_t digestSize = mhash_get_block_size(id);
    void* digest = mhash_end_m(td, DigestAlloc);
    if (!digest || digestSize == 0) {
        std::free(digest);
        return GUniqueBuf();
    }
    return GUniqueBuf::adopt(digest, digestSize, digestSize);
}

} // namespace NS_UTL
