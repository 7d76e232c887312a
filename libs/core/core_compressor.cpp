#include "core_compressor.h"

#include <zlib.h>

#include <cstdlib>
#include <cstring>

#include "core_assert.h"
#include "core_bytecodec.h"
#include "core_v2masterlogger.h"

namespace NS_CORE {

namespace {

// The most a zlib stream of n bytes can inflate to. Deflate's best ratio is
// 1032:1 (a 258-byte match coded in two bits); the slack
// covers the stream's header, trailer and a final partial byte.
uint64_t maxInflated(uint64_t streamBytes)
{
    // The 64-bit product cannot overflow for a 32-bit stream length. A stream of 8 bytes may give
    // at most 8 * 1032 + 1032 = 9288 bytes.
    return streamBytes * 1032 + 1032;
}

} // namespace

GUniqueBuf Compressor::compress(const GBufView& in)
{
    const uint64_t n = in.size();
    if (!CHECKF(n <= 0xFFFFFFFFull, "%d", n)) return GUniqueBuf();
    // Worst-case output: 110 % of the input plus 12 bytes (never below zlib's
    // own bound), computed in 64 bits.
    uint64_t capacity = n * 110 / 100 + 12;
    const uint64_t bound = compressBound(static_cast<uLong>(n));
    if (capacity < bound) capacity = bound;
    void* block = std::malloc(capacity + sizeof(CompressorHeader));
    if (!block) {
        LOGF(WARN, "failed to compress %d bytes: %d", n, Z_MEM_ERROR);
        return GUniqueBuf();
    }
    uint8_t* p = static_cast<uint8_t*>(block);
    uLongf produced = static_cast<uLongf>(capacity);
    static const uint8_t s_none = 0;
    const int rc = ::compress2(p + sizeof(CompressorHeader), &produced, in.data() ? in.data() : &s_none,
                               static_cast<uLong>(n), Z_DEFAULT_COMPRESSION);
    if (rc != Z_OK) {
        LOGF(WARN, "failed to compress %d bytes: %d", n, rc);
        std::free(block);
        return GUniqueBuf();
    }
    putU32(p, MAGIC);
    putU32(p + 4, static_cast<uint32_t>(n));
    return GUniqueBuf::adopt(block, capacity + sizeof(CompressorHeader), produced + sizeof(CompressorHeader));
}

bool Compressor::decompress(const GBufView& in, GUniqueBuf& out)
{
    const uint64_t n = in.size();
    if (!CHECKF(n >= sizeof(CompressorHeader), "data_size (%d) < sizeof(CompressorHeader) (%d)", n,
                static_cast<int>(sizeof(CompressorHeader))))
        return false;
    if (!CHECKF(n <= 0xFFFFFFFFull)) return false;
    ByteReader header(in.data(), n);
    uint32_t magic = 0, size = 0;
    if (!CHECKF(header.u32(magic) && magic == MAGIC)) return false;
    if (!CHECKF(header.u32(size))) return false;
    if (size == 0) {
        out.reset();
        return true;
    }
    // The claimed size is bounded before anything is allocated.
    const uint64_t stream = n - sizeof(CompressorHeader);
    if (size > MAX_UNCOMPRESSED || size > maxInflated(stream)) {
        LOGF(WARN, "refusing a compressed block of %d bytes that claims %d bytes", n, size);
        return false;
    }
    void* block = std::malloc(size);
    if (!block) {
        LOGF(WARN, "failed to uncompress summary: %d", Z_MEM_ERROR);
        return false;
    }
    uLongf produced = size;
    const int rc = ::uncompress(static_cast<Bytef*>(block), &produced, header.current(), static_cast<uLong>(stream));
    const bool ok = rc == Z_OK || (rc == Z_BUF_ERROR && produced == size);
    if (!ok) {
        LOGF(WARN, "failed to uncompress summary: %d", rc);
        std::free(block);
        return false;
    }
    if (produced == 0) {
        std::free(block);
        out.reset();
        return true;
    }
    out = GUniqueBuf::adopt(block, size, produced);
    return true;
}

bool Compressor::isCompressed(const GBufView& in)
{
    ByteReader header(in.data(), in.size());
    uint32_t magic = 0;
    // Unlike decompress, a short or foreign buffer is an ordinary false here and raises no check.
    return in.size() >= sizeof(CompressorHeader) && header.u32(magic) && magic == MAGIC;
}

} // namespace NS_CORE
