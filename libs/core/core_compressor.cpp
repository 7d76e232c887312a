#include "core_compressor.h"

#include <zlib.h>

#include <cstdlib>
#include <cstring>

#include "core_assert.h"
#include "core_v2masterlogger.h"

namespace NS_CORE {

namespace {

uint32_t readLe32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

void writeLe32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

// The most a zlib stream of n bytes can inflate to. Deflate's best ratio is
// 1032:1 (a 258-byte match coded in two bits); the slack
// covers the stream's header, trailer and a final partial byte.
uint64_t maxInflated(uint64_t streamBytes)
{
    return streamBytes * 1032 + 1032;
}

} // namespace

GUniqueBuf Compressor::compress(const GBufView& in)
{
    const uint64_t n = in.size();
    if (!CHECKF(n <= 0xFFFFFFFFull, "%d", n))
        return GUniqueBuf();
    // Worst-case output: 110 % of the input plus 12 bytes (never below zlib's
    // own bound), computed in 64 bits.
    uint64_t capacity = n * 110 / 100 + 12;
    const uint64_t bound = compressBound(static_cast<uLong>(n));
    if (capacity < bound)
        capacity = bound;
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
    writeLe32(p, MAGIC);
    writeLe32(p + 4, static_cast<uint32_t>(n));
    return GUniqueBuf::adopt(block, capacity + sizeof(CompressorHeader), produced + sizeof(CompressorHeader));
}

bool Compressor::decompress(const GBufView& in, GUniqueBuf& out)
{
    const uint64_t n = in.size();
    if (!CHECKF(n >= sizeof(CompressorHeader), "data_size (%d) < sizeof(CompressorHeader) (%d)", n,
                static_cast<int>(sizeof(CompressorHeader))))
        return false;
    if (!CHECKF(n <= 0xFFFFFFFFull))
        return false;
    const uint8_t* p = in.data();
    if (!CHECKF(readLe32(p) == MAGIC))
        return false;
    const uint32_t size = readLe32(p + 4);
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
    const int rc = ::uncompress(static_cast<Bytef*>(block), &produced, p + sizeof(CompressorHeader),
                                static_cast<uLong>(stream));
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
    return in.size() >= sizeof(CompressorHeader) && readLe32(in.data()) == MAGIC;
}

} // namespace NS_CORE
