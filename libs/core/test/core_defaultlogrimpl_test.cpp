/*
 * Checks which rate-limited log lines get through and what count and time they carry. Each case
 * but the helper one runs in a child, so its entries start empty, on a clock that moves when the
 * body adds to g_ms. The sink prints each line that passes, and the parent compares the whole
 * output. Policies 1 to 5 count occurrences, 6 to 12 measure seconds, 0 logs plainly, and 13 lets
 * each line through with its count.
 */
#include "core_defaultlogrimpl.h"

#include <gtest/gtest.h>

#include <atomic>

#include "core_childprocess.h"
#include "core_clock.h"

using namespace NS_CORE;
using pwtest::runChild;

namespace {

// In milliseconds. The bodies advance it inside their child, so each case starts at 1000.
std::atomic<uint64_t> g_ms{1000};
uint64_t fakeTicks()
{
    return g_ms.load();
}

class PrintSink : public LogImpl {
public:
    void log(LogType type, uint32_t, const char*, uint8_t, std::string_view text) override
    {
        // A string_view need not end in a zero byte, so the length is passed along. The type is
        // printed as its number: 2 for WARN, 3 for INFO, 4 for NORM.
        std::printf("%u %.*s\n", type, static_cast<int>(text.size()), text.data());
    }
};

// Runs body in a child on a fake tick clock at 1 s, with a sink that prints.
pwtest::ChildResult onFakeClock(const std::function<void()>& body)
{
    return runChild([&body] {
        SetTickSource(&fakeTicks);
        MasterLogger::setLogImpl(new PrintSink());
        body();
        return 0;
    });
}

} // namespace

namespace NS_X {
// Takes the policy and the argument from the caller while the format stays fixed, so calls with
// different n share one entry.
void limited(LogRPolicy policy, int n)
{
    LOGRF(policy, WARN, "limited n=%d", n);
}
} // namespace NS_X

TEST(RateLimit, EveryTenth)
{
    auto r = onFakeClock([] {
        // Calls 1, 11 and 21 pass. The last two each stand for 10 calls one second apart; calls 22
        // to 25 are counted but not printed.
        for (int i = 1; i <= 25; ++i) {
            LOGR(1, WARN, "every tenth");
            g_ms += 1000;
        }
    });
    ASSERT_TRUE(r.exitedWith(0));
    EXPECT_EQ(r.out, "2 every tenth [1 times in 0 seconds]\n"
                     "2 every tenth [10 times in 10 seconds]\n"
                     "2 every tenth [10 times in 10 seconds]\n");
}

TEST(RateLimit, OncePerMinute)
{
    auto r = onFakeClock([] {
        // Lines pass at 0, 60 and 120 seconds; the 29 calls after the last one leave no output.
        for (int i = 0; i < 150; ++i) {
            LOGR(6, WARN, "per minute");
            g_ms += 1000;
        }
    });
    ASSERT_TRUE(r.exitedWith(0));
    EXPECT_EQ(r.out, "2 per minute [1 times in 0 seconds]\n"
                     "2 per minute [60 times in 60 seconds]\n"
                     "2 per minute [60 times in 60 seconds]\n");
}

TEST(RateLimit, PolicyZeroAndThirteen)
{
    auto r = onFakeClock([] {
        for (int i = 0; i < 3; ++i) {
            LOGR(0, WARN, "plain");
            LOGR(13, WARN, "counted");
            g_ms += 2000;
        }
    });
    ASSERT_TRUE(r.exitedWith(0));
    EXPECT_EQ(r.out, "2 plain\n2 counted [1 times in 0 seconds]\n"
                     "2 plain\n2 counted [1 times in 2 seconds]\n"
                     "2 plain\n2 counted [1 times in 2 seconds]\n");
}

TEST(RateLimit, FormatIsTheKeyAndArgumentsAreFormattedOnlyWhenLetThrough)
{
    auto r = onFakeClock([] {
        // Calls 1 and 11 pass. The clock stands still here, so the lines say 0 seconds.
        for (int i = 1; i <= 12; ++i) NS_X::limited(1, i);
        LOGRF(1, INFO, "limited n=%d", 99); // same format, other type: own entry
        LOGRF(0, INFO, "now n=%d", 1);
        {
            // Policy 3 would hold back the second line, yet both are captured and neither has a
            // count: text logged to a string is not limited.
            Log2String cap;
            LOGRF(3, LOG2STRING, "captured %d", 1);
            LOGRF(3, LOG2STRING, "captured %d", 2);
            std::printf("cap=%s\n", cap.text().c_str());
        }
        MasterLogger::setSeverity(NORM, 1);
        LOGR(1, NORM, "norm");
        MasterLogger::setSeverity(NORM, 0);
        // One call passed before this loop. Were these 20 counted, a line could come too early
        // after re-enabling; as they are not, the tenth call of the next loop is the one that
        // passes, with "10 times".
        for (int i = 0; i < 20; ++i) LOGR(1, NORM, "norm"); // disabled: not counted
        MasterLogger::setSeverity(NORM, 1);
        for (int i = 0; i < 10; ++i) LOGR(1, NORM, "norm");
    });
    ASSERT_TRUE(r.exitedWith(0));
    EXPECT_EQ(r.out, "2 limited n=1 [1 times in 0 seconds]\n"
                     "2 limited n=11 [10 times in 0 seconds]\n"
                     "3 limited n=99 [1 times in 0 seconds]\n"
                     "3 now n=1\n"
                     "cap=captured 1\ncaptured 2\n"
                     "4 norm [1 times in 0 seconds]\n"
                     "4 norm [10 times in 0 seconds]\n");
}

TEST(RateLimit, Helpers)
{
    int64_t s = 0;
    uint32_t ns = 0;
    // Computes the first time minus the second: 10.2 s - 10.5 s is -1 s plus 700000000 ns. As in
    // DateTime::difference, the nanoseconds stay non-negative.
    LogRTimeDiff(10, 200000000, 10, 500000000, s, ns);
    EXPECT_EQ(s, -1);
    EXPECT_EQ(ns, 700000000u);
    LogRTimeDiff(12, 0, 10, 1, s, ns);
    EXPECT_EQ(s, 1);
    EXPECT_EQ(ns, 999999999u);
}

// Every policy of the table: the first occurrence passes, the next line comes
// after exactly N occurrences or P seconds and counts them.
TEST(RateLimit, EveryPolicyOfTheTable)
{
    // One of everyN and everySeconds is 0 in each row, and the other one gives the loop length.
    struct Row {
        LogRPolicy policy;
        int everyN;
        int everySeconds;
    };
    static const Row rows[] = {
        {1, 10, 0},  {2, 50, 0},  {3, 100, 0},  {4, 500, 0},   {5, 1000, 0},   {6, 0, 60},
        {7, 0, 300}, {8, 0, 900}, {9, 0, 1800}, {10, 0, 3600}, {11, 0, 21600}, {12, 0, 86400},
    };
    auto r = onFakeClock([] {
        for (const Row& row : rows) {
            const std::string key = "policy " + std::to_string(row.policy);
            const int n = row.everyN ? row.everyN : row.everySeconds;
            // Call 0 passes with a count of 1 and call n with a count of n. A third line would
            // need call 2 * n, just past the end. Under counting policies the clock stands still,
            // hence their 0 seconds.
            for (int i = 0; i < 2 * n; ++i) {
                LOGR(row.policy, WARN, key);
                if (row.everySeconds) g_ms += 1000;
            }
        }
    });
    ASSERT_TRUE(r.exitedWith(0));
    std::string expected;
    for (const Row& row : rows) {
        const std::string key = "policy " + std::to_string(row.policy);
        const int n = row.everyN ? row.everyN : row.everySeconds;
        expected += "2 " + key + " [1 times in 0 seconds]\n";
        expected +=
            "2 " + key + " [" + std::to_string(n) + " times in " + std::to_string(row.everySeconds) + " seconds]\n";
    }
    EXPECT_EQ(r.out, expected);
}
