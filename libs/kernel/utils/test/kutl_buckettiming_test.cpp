// The bucket rate meter's window and rates.

#include "kern_testsupport.h"
#include "kutl_buckettiming.h"

TEST(BucketTiming, WindowRateAndOverallRate)
{
    NS_KUTL::BucketTiming b(1000, 3);
    EXPECT_EQ(b.rate(), 0u);
    EXPECT_EQ(b.globalRate(), 0u);
    const uint64_t amounts[] = {30, 60, 90, 120};
    for (uint64_t n : amounts) {
        b.add(n);
        EXPECT_TRUE(b.handleClockTick(1, 1000));
    }
    // The fourth tick took the average (60) out of 180 and added 120: 240 over 3.
    EXPECT_EQ(b.filled(), 3u);
    EXPECT_EQ(b.rate(), 80u);
    EXPECT_EQ(b.globalRate(), 75u);
    EXPECT_EQ(b.lastBucket(), 120u);
    EXPECT_EQ(b.total(), 300u);
}

TEST(BucketTiming, UnitFactorScalesWhatIsAdded)
{
    NS_KUTL::BucketTiming b(500, 2, 10);
    b.add(3);
    b.handleClockTick(1, 500);
    EXPECT_EQ(b.lastBucket(), 30u);
    EXPECT_EQ(b.rate(), 60u);
}
