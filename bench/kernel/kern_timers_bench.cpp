// Insert, kill and fire of 10000 timers in the kernel's timer queue against a
// std::priority_queue that marks killed entries with tombstones. Each round
// inserts 10000 timers (intervals 1..10000 ms), kills every other one, then
// moves the clock past all of them and fires the rest once (each callback
// kills its own timer, as a single-shot timer does).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <queue>
#include <unordered_set>
#include <vector>

#include "core_clock.h"
#include "kern_timerinterface.h"
#include "kern_timerpriorityqueue.h"

namespace {

constexpr int TIMERS = 10000;

uint64_t g_now = 1000000;
uint64_t fakeTicks()
{
    return g_now;
}

uint32_t interval(uint32_t& seed)
{
    seed = seed * 1664525u + 1013904223u;
    return 1 + (seed >> 8) % 10000;
}

struct OneShot : NS_KERN::TimerInterface {
    uint64_t fired = 0;
    bool handleTimer(int64_t id) override
    {
        ++fired;
        killTimer(id);
        return true;
    }
};

void BM_KernelTimerQueue(benchmark::State& state)
{
    NS_CORE::SetTickSource(&fakeTicks);
    NS_KERN::TimerPriorityQueue queue;
    OneShot owner;
    std::vector<int64_t> ids(TIMERS);
    for (auto _ : state) {
        uint32_t seed = 7;
        for (int i = 0; i < TIMERS; ++i) ids[static_cast<size_t>(i)] = owner.startTimer(interval(seed));
        for (int i = 0; i < TIMERS; i += 2) owner.killTimer(ids[static_cast<size_t>(i)]);
        g_now += 20000;
        queue.runAllTimers();
    }
    benchmark::DoNotOptimize(owner.fired);
    state.SetItemsProcessed(state.iterations() * TIMERS);
    NS_CORE::SetTickSource(nullptr);
}

struct Entry {
    uint64_t expiry;
    int64_t id;
    bool operator>(const Entry& o) const { return expiry > o.expiry; }
};

void BM_PriorityQueueWithTombstones(benchmark::State& state)
{
    uint64_t now = 1000000, fired = 0;
    int64_t lastId = 0;
    std::vector<int64_t> ids(TIMERS);
    for (auto _ : state) {
        std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> heap;
        std::unordered_set<int64_t> killed;
        uint32_t seed = 7;
        for (int i = 0; i < TIMERS; ++i) {
            ids[static_cast<size_t>(i)] = ++lastId;
            heap.push(Entry{now + interval(seed), lastId});
        }
        for (int i = 0; i < TIMERS; i += 2) killed.insert(ids[static_cast<size_t>(i)]);
        now += 20000;
        while (!heap.empty() && heap.top().expiry <= now) {
            const Entry e = heap.top();
            heap.pop();
            if (killed.erase(e.id)) continue;
            ++fired;
        }
    }
    benchmark::DoNotOptimize(fired);
    state.SetItemsProcessed(state.iterations() * TIMERS);
}

} // namespace

BENCHMARK(BM_KernelTimerQueue)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PriorityQueueWithTombstones)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
