// Compressor::decompress over arbitrary bytes. With the first byte odd the
// rest is taken as a zlib stream behind a header claiming the next four bytes
// as its size, so that the fuzzer reaches the inflater at once.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core_compressor.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzsupport::install();
    fuzzsupport::Reader in(data, size);
    std::vector<uint8_t> block;
    if (in.u8() & 1) {
        const uint32_t magic = NS_CORE::Compressor::MAGIC;
        const std::string_view claimed = in.take(4);
        const std::string_view rest = in.rest();
        block.resize(8 + rest.size());
        for (int i = 0; i < 4; ++i) block[i] = static_cast<uint8_t>(magic >> (8 * i));
        std::memcpy(block.data() + 4, claimed.data(), claimed.size());
        std::memcpy(block.data() + 8, rest.data(), rest.size());
    } else {
        const std::string_view rest = in.rest();
        block.assign(rest.begin(), rest.end());
    }
    GUniqueBuf out;
    if (NS_CORE::Compressor::decompress(GBufView(block.data(), block.size()), out)) {
        if (out.size() > NS_CORE::Compressor::MAX_UNCOMPRESSED) std::abort();
        // What decompress gives, compress must take back.
        GUniqueBuf again = NS_CORE::Compressor::compress(GBufView(out.data(), out.size()));
        GUniqueBuf back;
        if (!NS_CORE::Compressor::decompress(GBufView(again.data(), again.size()), back) || back.size() != out.size() ||
            (out.size() && std::memcmp(back.data(), out.data(), out.size()) != 0))
            std::abort();
    }
    return 0;
}
