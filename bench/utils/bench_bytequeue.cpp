// 1 GiB arriving in 1460-byte segments (one TCP segment each) and taken out as
// 4 KiB frames: the byte queue against a plain memcpy stream in a vector.

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "utl_bytequeue.h"

namespace {

constexpr size_t TOTAL = size_t(1) << 30;
constexpr size_t SEGMENT = 1460;
constexpr size_t FRAME = 4096;

const std::vector<uint8_t>& source()
{
    // Built on the first call, which both benchmarks make before their timed loop. The 64 segments
    // take 93440 bytes and are reused in rotation.
    static const std::vector<uint8_t> s = [] {
        std::vector<uint8_t> v(SEGMENT * 64);
        for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(i * 31);
        return v;
    }();
    return s;
}

void BM_ByteQueue(benchmark::State& state)
{
    const auto& src = source();
    for (auto _ : state) {
        NS_UTL::ByteQueue q;
        size_t pushed = 0, popped = 0, frames = 0;
        // Stops at the first multiple of 1460 at or past TOTAL: 735440 segments, which yield
        // 262144 frames and leave 576 bytes queued.
        while (pushed < TOTAL) {
            // Each received segment is its own buffer, as a socket read gives it.
            q.push(GConstBuf(src.data() + (pushed / SEGMENT % 64) * SEGMENT, SEGMENT));
            pushed += SEGMENT;
            // A frame needs bytes from at least three segments. After three pushes 4380 bytes are
            // queued, one frame goes out and 284 stay for the next.
            while (q.size() >= FRAME) {
                GConstBuf frame = q.pop(FRAME);
                benchmark::DoNotOptimize(frame.data());
                popped += frame.size();
                ++frames;
            }
        }
        benchmark::DoNotOptimize(popped);
        benchmark::DoNotOptimize(frames);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TOTAL));
}

void BM_MemcpyVector(benchmark::State& state)
{
    const auto& src = source();
    for (auto _ : state) {
        std::vector<uint8_t> stream;
        // Enough to avoid regrowth: at most 8192 consumed bytes, 4095 unread and one new segment
        // are held, 13747 of 16384.
        stream.reserve(FRAME * 4);
        std::vector<uint8_t> frame(FRAME);
        size_t pushed = 0, popped = 0, head = 0;
        while (pushed < TOTAL) {
            const uint8_t* seg = src.data() + (pushed / SEGMENT % 64) * SEGMENT;
            stream.insert(stream.end(), seg, seg + SEGMENT);
            pushed += SEGMENT;
            // head advances only past complete frames, so it never exceeds stream.size() and the
            // unsigned subtraction cannot wrap.
            while (stream.size() - head >= FRAME) {
                std::memcpy(frame.data(), stream.data() + head, FRAME);
                benchmark::DoNotOptimize(frame.data());
                head += FRAME;
                popped += FRAME;
            }
            // Consumed bytes are dropped only once head reaches 12288, every third frame, so the
            // unread tail, under 4096 bytes, is not moved for each frame. head must then restart
            // at 0 to match the shifted data.
            if (head > FRAME * 2) {
                stream.erase(stream.begin(), stream.begin() + static_cast<ptrdiff_t>(head));
                head = 0;
            }
        }
        benchmark::DoNotOptimize(popped);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TOTAL));
}

// Both run three fixed iterations, so they process the same amount of data.
BENCHMARK(BM_ByteQueue)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_MemcpyVector)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

BENCHMARK_MAIN();
