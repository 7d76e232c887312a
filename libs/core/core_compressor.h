#pragma once
// Compressed blocks: an 8-byte little-endian header {magic 0x1212ABAB,
// uncompressed size} followed by a zlib stream of the uncompressed bytes.
// All operations are static, one-shot and may run on any thread.

#include <cstdint>

#include "core_gbufview.h"
#include "core_guniquebuf.h"

struct CompressorHeader {
    uint32_t magic;
    uint32_t size;
};
static_assert(sizeof(CompressorHeader) == 8);

namespace NS_CORE {

class Compressor {
public:
    static constexpr uint32_t MAGIC = 0x1212ABAB;
    // The largest uncompressed size a block may claim.
    static constexpr uint32_t MAX_UNCOMPRESSED = 64u * 1024 * 1024;

    // The compressed block, or an empty buffer on failure.
    static GUniqueBuf compress(const GBufView& in);
    // True with out holding the uncompressed bytes; on failure out is unchanged.
    static bool decompress(const GBufView& in, GUniqueBuf& out);
    // At least 8 bytes whose first u32 (little-endian) is the magic.
    static bool isCompressed(const GBufView& in);
};

} // namespace NS_CORE
