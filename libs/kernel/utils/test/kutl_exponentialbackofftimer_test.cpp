// The back-off timer's delay sequence and configuration checks, on a
// hand-driven clock.

#include <memory>
#include <vector>

#include "kern_testsupport.h"
#include "kern_timerpriorityqueue.h"
#include "kutl_exponentialbackofftimer.h"

using kerntest::FakeClock;
using kerntest::reports;
using NS_KUTL::ExponentialBackoffTimer;

// Drives the back-off timer on a fake clock and reads back the delay each start arms, the reports
// raised by bad settings, and the times the callback runs. The fixture supplies d_queue, the timer
// queue the started timers sit in. Time moves only through FakeClock::advance, and a due timer
// fires only when runAllTimers is called afterwards.
class BackoffTest : public kerntest::QueueFixture {};

TEST_F(BackoffTest, SevenStartsArmTheDoublingDelaysUpToTheMaximum)
{
    ExponentialBackoffTimer t("backoff");
    t.configure(1000, 60000, 2.0);
    std::vector<uint32_t> armed;
    for (int i = 0; i < 8; ++i) {
        EXPECT_GT(t.start(), 0);
        armed.push_back(t.handle().interval());
    }
    // Doubling from 1000 reaches 32000 at the sixth start; the seventh would be 64000, so it is
    // cut to the maximum of 60000 and stays there.
    EXPECT_EQ(armed, (std::vector<uint32_t>{1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000}));
    EXPECT_EQ(d_queue->countTimers(&t), 1); // each start replaced the running timer
    EXPECT_TRUE(reports().empty());
}

TEST_F(BackoffTest, ConfigurationErrorsAreReportedAndReplaced)
{
    const struct {
        int64_t min, max;
        double multiplier;
        int64_t expectMax;
        double expectMultiplier;
        size_t reports;
    } cases[] = {
        {1000, 60000, 2.0, 60000, 2.0, 0},
        {5000, 5000, 2.0, 65000, 2.0, 1},
        {1000, 60000, 1.0, 60000, 2.0, 1},
        {7000, 10, 1.04, 67000, 2.0, 2},
    };
    for (const auto& c : cases) {
        reports().clear();
        ExponentialBackoffTimer t("cfg", c.min, c.max, c.multiplier);
        EXPECT_EQ(t.max(), c.expectMax);
        EXPECT_EQ(t.multiplier(), c.expectMultiplier);
        ASSERT_EQ(reports().size(), c.reports);
        for (const auto& r : reports()) {
            EXPECT_EQ(r.file, "kutl_exponentialbackofftimer");
            EXPECT_EQ(r.condition, "CHECKF");
            EXPECT_EQ(r.message, "");
        }
    }
}

TEST_F(BackoffTest, ConfigureWhileActiveIsReportedAtAssertLevelOne)
{
    ExponentialBackoffTimer t("active", 1000, 60000, 2.0);
    t.start();
    t.configure(500, 1000, 2.0);
    ASSERT_EQ(reports().size(), 1u);
    EXPECT_EQ(reports()[0].condition, "!isActive()");
}

TEST_F(BackoffTest, ResetReturnsToTheMinimum)
{
    ExponentialBackoffTimer t("reset", 1000, 60000, 2.0);
    t.start();
    t.start();
    t.start();
    t.reset();
    t.start();
    EXPECT_EQ(t.handle().interval(), 1000u);
}

TEST_F(BackoffTest, DefaultMinimumStartsWithAZeroTimer)
{
    ExponentialBackoffTimer t("zero");
    std::vector<uint32_t> armed;
    for (int i = 0; i < 3; ++i) {
        t.start();
        armed.push_back(t.handle().interval());
    }
    // With a minimum of 0, doubling alone would stay at 0, so the second delay steps to 1000 and
    // doubling goes on from there.
    EXPECT_EQ(armed, (std::vector<uint32_t>{0, 1000, 2000}));
}

TEST_F(BackoffTest, FiresOnceAndACallbackMayStartTheNextLongerDelay)
{
    ExponentialBackoffTimer t("again", 1000, 60000, 2.0);
    std::vector<uint64_t> firedAt;
    t.setCallback([&] {
        firedAt.push_back(FakeClock::now());
        // Restarting from inside the callback must count as a further start, so the delay grows;
        // the third call leaves the timer idle.
        if (firedAt.size() < 3) t.start();
    });
    const uint64_t t0 = FakeClock::now();
    t.start();
    // 100 steps of 100 cover 10000, past the last expected firing at 1000 + 2000 + 4000 = 7000.
    for (int i = 0; i < 100; ++i) {
        FakeClock::advance(100);
        d_queue->runAllTimers();
    }
    ASSERT_EQ(firedAt.size(), 3u);
    EXPECT_EQ(firedAt[0] - t0, 1000u);
    EXPECT_EQ(firedAt[1] - t0, 3000u);
    EXPECT_EQ(firedAt[2] - t0, 7000u);
    EXPECT_FALSE(t.isActive());
    EXPECT_TRUE(reports().empty());
}

TEST_F(BackoffTest, ForeignIdIsReported)
{
    ExponentialBackoffTimer t("foreign", 1000, 60000, 2.0);
    EXPECT_FALSE(t.handleTimer(12345));
    EXPECT_EQ(reports().size(), 1u);
}
