// The cost of a log statement of a disabled type beside an empty loop and a
// relaxed atomic load, and the typed format beside snprintf and absl::StrFormat.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "absl/strings/str_format.h"
#include "core_v2masterlogger.h"

namespace {

// Times very short operations, each in its own loop. The empty loop and the flag load give the
// floor against which the log statement is read, and all three clobber memory so that the compiler
// cannot fold the passes together. The three format benchmarks build the same string from the same
// arguments.
std::atomic<uint8_t> g_flag{0};

void BM_EmptyLoop(benchmark::State& state)
{
    for (auto _ : state) benchmark::ClobberMemory();
}
BENCHMARK(BM_EmptyLoop);

void BM_RelaxedLoad(benchmark::State& state)
{
    for (auto _ : state) {
        uint8_t v = g_flag.load(std::memory_order_relaxed);
        // Makes the loaded value count as used; otherwise the load could be dropped.
        benchmark::DoNotOptimize(v);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_RelaxedLoad);

void BM_DisabledLogStatement(benchmark::State& state)
{
    int n = 0;
    for (auto _ : state) {
        LOGF(NS_CORE::NORM, "value %d of %s", n, "text");
        benchmark::ClobberMemory();
        // Changes the argument on each pass, so the statement is not given a constant.
        ++n;
    }
}
BENCHMARK(BM_DisabledLogStatement);

void BM_VarArgsFormat(benchmark::State& state)
{
    const std::string host = "server.example";
    int port = 34500;
    for (auto _ : state) {
        std::string s = NS_CORE::VarArgs::format("%s:%d %08x", host, port, 0xbeefu);
        benchmark::DoNotOptimize(s);
    }
}
BENCHMARK(BM_VarArgsFormat);

void BM_SnprintfToString(benchmark::State& state)
{
    const std::string host = "server.example";
    int port = 34500;
    for (auto _ : state) {
        char buf[64];
        int n = std::snprintf(buf, sizeof(buf), "%s:%d %08x", host.c_str(), port, 0xbeefu);
        // The text "server.example:34500 0000beef" has 29 characters, well under 64, so n is the
        // true length and nothing is cut off.
        std::string s(buf, static_cast<size_t>(n));
        benchmark::DoNotOptimize(s);
    }
}
BENCHMARK(BM_SnprintfToString);

void BM_AbslStrFormat(benchmark::State& state)
{
    const std::string host = "server.example";
    int port = 34500;
    for (auto _ : state) {
        std::string s = absl::StrFormat("%s:%d %08x", host, port, 0xbeefu);
        benchmark::DoNotOptimize(s);
    }
}
BENCHMARK(BM_AbslStrFormat);

} // namespace

BENCHMARK_MAIN();
