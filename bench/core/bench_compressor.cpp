// 64 MB of XML through Compressor::compress/decompress against zlib's own
// compress2/uncompress on the same bytes.

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "core_compressor.h"

namespace {

// Builds the input shared by all four benchmarks: one devices element holding about 64 MB of
// generated device lines. The static is filled on the first call and the same bytes are returned
// afterwards, so both libraries work on identical data. Each benchmark makes its first call before
// its timed loop, which keeps the generation out of the figures.
const std::string& xml()
{
    static const std::string s = [] {
        std::string x = "<devices>\n";
        x.reserve(64u << 20);
        // The 64 bytes held back fit the longest device line (53 bytes) and the closing tag (11),
        // so the string never outgrows its reservation. Ids step by 7919 modulo 100003: 0, 7919,
        // 15838, and at i = 13 they wrap to 2944.
        for (uint64_t i = 0; x.size() < (64u << 20) - 64; ++i)
            x += "  <device id=\"" + std::to_string(i * 7919 % 100003) + "\" name=\"Door " + std::to_string(i % 997) +
                 "\" status=\"" + std::to_string(700 + i % 3 * 100 + i % 2) + "\"/>\n";
        x += "</devices>\n";
        return x;
    }();
    return s;
}

void BM_CompressorCompress(benchmark::State& state)
{
    const GBufView in(xml());
    size_t out = 0;
    for (auto _ : state) {
        GUniqueBuf block = NS_CORE::Compressor::compress(in);
        out = block.size();
        benchmark::DoNotOptimize(block.data());
    }
    state.counters["ratio"] = static_cast<double>(out) / static_cast<double>(in.size());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

void BM_ZlibCompress2(benchmark::State& state)
{
    const std::string& in = xml();
    std::vector<uint8_t> out(compressBound(in.size()));
    uLongf len = 0;
    for (auto _ : state) {
        // On entry len is the room in out, on return the compressed size, so it has to be set
        // again for each pass.
        len = out.size();
        compress2(out.data(), &len, reinterpret_cast<const Bytef*>(in.data()), in.size(), Z_DEFAULT_COMPRESSION);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["ratio"] = static_cast<double>(len) / static_cast<double>(in.size());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

void BM_CompressorDecompress(benchmark::State& state)
{
    const GUniqueBuf block = NS_CORE::Compressor::compress(GBufView(xml()));
    for (auto _ : state) {
        GUniqueBuf out;
        NS_CORE::Compressor::decompress(block, out);
        benchmark::DoNotOptimize(out.data());
    }
    // Counts the uncompressed size, not the block's, so that this rate compares directly with the
    // compression rates.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * xml().size()));
}

void BM_ZlibUncompress(benchmark::State& state)
{
    const std::string& in = xml();
    std::vector<uint8_t> packed(compressBound(in.size()));
    uLongf packedLen = packed.size();
    compress2(packed.data(), &packedLen, reinterpret_cast<const Bytef*>(in.data()), in.size(), Z_DEFAULT_COMPRESSION);
    for (auto _ : state) {
        // A fresh output block per call, as the compressor allocates one.
        std::vector<uint8_t> out(in.size());
        uLongf len = out.size();
        uncompress(out.data(), &len, packed.data(), packedLen);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

BENCHMARK(BM_CompressorCompress)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ZlibCompress2)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CompressorDecompress)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ZlibUncompress)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

BENCHMARK_MAIN();
