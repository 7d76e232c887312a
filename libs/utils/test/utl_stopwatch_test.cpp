#include "utl_stopwatch.h"

#include <gtest/gtest.h>

#include <atomic>

#include "core_clock.h"

namespace {
std::atomic<uint64_t> g_ms{5000};
uint64_t fakeTicks()
{
    return g_ms.load();
}
} // namespace

TEST(StopWatch, MeasuresOnTheTickClock)
{
    NS_CORE::SetTickSource(&fakeTicks);
    EXPECT_EQ(NS_UTL::StopWatch::ticksPerSecond(), 1000000000u);
    EXPECT_EQ(NS_UTL::StopWatch::nowNs(), 5000000000u);
    g_ms = 5123;
    // One tick is 1,000,000 ns, so 5123 reads as 5,123,000,000.
    EXPECT_EQ(NS_UTL::StopWatch::nowNs(), 5123000000u);
    NS_UTL::StopWatch w;
    w.start();
    g_ms += 1500;
    EXPECT_EQ(w.elapsedMs(), 1500u);
    NS_CORE::SetTickSource(nullptr);
}
