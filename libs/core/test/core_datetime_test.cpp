/*
 * Checks calendar conversions, half-hour offsets, duration texts and the replaceable clocks. Cases
 * that change the time zone or a clock source run in a child process, because those settings are
 * process-wide; they print their results and the parent compares the whole output. Most other
 * DateTime cases put a CaptureChecks object on the stack, which sends failed checks to g_reports
 * for its lifetime. A dto value counts half hours east of UTC, so 4 means two hours ahead.
 */
#include "core_datetime.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <vector>

#include "core_assert.h"
#include "core_childprocess.h"
#include "plat_process.h"

using namespace NS_CORE;
using pwtest::runChild;

namespace {

std::vector<std::string> g_reports;
// Joins condition and message with a bar, so a check without a message is recorded as
// "isDtoSet()|".
bool capture(const char* condition, const char*, int, int, const std::string& message)
{
    g_reports.push_back(std::string(condition) + "|" + message);
    return false;
}

struct CaptureChecks {
    // The member initializer runs before the constructor's body, so it saves the old handler
    // before that is replaced. The destructor puts it back even when an ASSERT leaves the test
    // early.
    Assert::FailureHandler saved = Assert::failureHandler();
    CaptureChecks()
    {
        g_reports.clear();
        Assert::setFailureHandler(&capture);
    }
    ~CaptureChecks() { Assert::setFailureHandler(saved); }
};

std::atomic<uint64_t> g_ticks{1};
uint64_t fakeTicks()
{
    return g_ticks.load();
}
std::atomic<int> g_wallReads{0};
// Moves one second per read, starting at 1700000001. A repeated value would therefore reveal a
// cached one, and g_wallReads tells how often the source was asked.
void fakeWall(timespec* out)
{
    ++g_wallReads;
    out->tv_sec = 1700000000 + g_wallReads.load();
    out->tv_nsec = 123456700;
}

} // namespace

TEST(DurationToString, Texts)
{
    // The rows sit on both sides of each change of format. Digits are cut, not rounded: 9999 gives
    // "9.99s" and 59999 gives "59.9s". Minutes do not roll over into hours, and the last row goes
    // beyond 32 bits: 1099511627 seconds are 18325193 minutes and 47 seconds.
    const std::pair<uint64_t, const char*> rows[] = {
        {0, "0ms"},
        {999, "999ms"},
        {1000, "1.00s"},
        {1234, "1.23s"},
        {9999, "9.99s"},
        {10000, "10.0s"},
        {59999, "59.9s"},
        {60000, "1m, 00s"},
        {125000, "2m, 05s"},
        {3600000, "60m, 00s"},
        {uint64_t(1) << 40, "18325193m, 47s"},
    };
    for (const auto& [ms, text] : rows) EXPECT_EQ(DurationToString(ms), text) << ms;
}

TEST(DateTime, LayoutAndDto)
{
    CaptureChecks checks;
    DateTime d;
    EXPECT_EQ(sizeof(DateTime), 8u);
    EXPECT_EQ(d.dto(), DateTime::UnknownDto);
    EXPECT_FALSE(d.isDtoSet());
    EXPECT_EQ(d.year(), 0);
    // Plus and minus 24 half hours, that is 12 hours, are both kept. Below, 25 gives the unknown
    // offset without a report, while 30 gives the same result and fails a check.
    d.setDto(24);
    EXPECT_EQ(d.dto(), 24);
    d.setDto(-24);
    EXPECT_EQ(d.dto(), -24);
    EXPECT_TRUE(d.isDtoSet());
    d.setDto(25);
    EXPECT_EQ(d.dto(), DateTime::UnknownDto);
    EXPECT_TRUE(g_reports.empty());
    d.setDto(30);
    EXPECT_EQ(d.dto(), DateTime::UnknownDto);
    ASSERT_EQ(g_reports.size(), 1u);
    EXPECT_EQ(g_reports[0], "i_dto == UnknownDto|");
    // The month keeps its low four bits, 29 - 16 = 13, and the day its low five, 40 - 32 = 8.
    // Neither is checked against the calendar.
    d.setDate(2020, 13 + 16, 40); // cut to the field widths
    EXPECT_EQ(d.month(), 13);
    EXPECT_EQ(d.day(), 8);
}

TEST(DateTime, ConversionsAndDifference)
{
    CaptureChecks checks;
    DateTime d;
    d.setDate(2020, 1, 1);
    d.setTime(12, 0, 0);
    d.setDto(4);
    const DateTime::Converted c = d.toTimespec32();
    tm utc = UtcTm(c.ts.seconds);
    // Noon at an offset of 4 half hours is 10:00 UTC. The conversion carries the offset along in
    // c.dto.
    EXPECT_EQ(utc.tm_hour, 10);
    EXPECT_EQ(utc.tm_year, 120);
    EXPECT_EQ(c.dto, 4);
    EXPECT_EQ(c.ts.nanoseconds, 0u);

    DateTime a = d, b = d;
    a.setTime(12, 0, 10);
    a.setMs(200);
    b.setTime(12, 0, 10);
    b.setMs(500);
    // 10.2 s minus 10.5 s is -0.3 s, expressed as -1 s plus 700000000 ns: the nanoseconds stay
    // non-negative and the seconds carry the sign.
    timespec diff = DateTime::difference(a, b);
    EXPECT_EQ(diff.tv_sec, -1);
    EXPECT_EQ(diff.tv_nsec, 700000000);

    // After 2038 the difference still works.
    DateTime late = d, early = d;
    late.setDate(2100, 1, 1);
    diff = DateTime::difference(late, early);
    // Both dates share the time of day and the offset, which cancel out, so the difference equals
    // that of the two UTC midnights.
    EXPECT_EQ(diff.tv_sec, 4102444800LL - 1577836800LL);

    // Unknown offsets: both read as UTC.
    DateTime u1 = d, u2 = d;
    // u2 keeps its offset of 4, so one unknown offset is enough to ignore both: 12:00 minus 11:00
    // is 3600 s. Applying u2's offset would make it 12:00 minus 09:00, or 10800 s.
    u1.setDto(25);
    u2.setTime(11, 0, 0);
    EXPECT_EQ(DateTime::difference(u1, u2).tv_sec, 3600);

    tm t{};
    t.tm_year = 120;
    t.tm_mon = 0;
    t.tm_mday = 32; // carried into February
    // Hour 25 carries as well: 32 January is 1 February, and 25 hours later in that day is 2
    // February, 01:00.
    t.tm_hour = 25;
    EXPECT_EQ(TimeGm(t), 1580605200);
    DateTime fromTm;
    fromTm.setTm(UtcTm(1580605200), 0);
    EXPECT_EQ(fromTm.month(), 2);
    EXPECT_EQ(fromTm.day(), 2);
    EXPECT_EQ(fromTm.hour(), 1);
    EXPECT_TRUE(g_reports.empty());

    DateTime unknown;
    // Converting a value with an unknown offset fails a check, although difference() above
    // accepted one without a report.
    unknown.toTimespec32();
    ASSERT_EQ(g_reports.size(), 1u);
    EXPECT_EQ(g_reports[0], "isDtoSet()|");
}

TEST(DateTime, TimeZones)
{
    // Offsets well inside winter and summer and a zone without summer time:
    // what every C runtime gives for these TZ texts.
    auto r = runChild([] {
        NS_PLAT::setTimeZone("EST5EDT");
        const time_t summer = 1625140800; // 2021-07-01 12:00 UTC, 08:00 EDT
        const time_t winter = 1610712000; // 2021-01-15 12:00 UTC, 07:00 EST
        std::printf("%d %d\n", LocalOffsetSeconds(summer), LocalOffsetHalfHours(summer));
        std::printf("%d %d\n", LocalOffsetSeconds(winter), LocalOffsetHalfHours(winter));
        // setUtc turns a UTC instant into local wall time and stores the offset in force at that
        // instant, so the same object shows -8 in summer and -10 in winter.
        DateTime d;
        d.setUtc(summer);
        std::printf("%u-%02d-%02d %02d:%02d dto=%d\n", unsigned(d.year()), d.month(), d.day(), d.hour(), d.minute(),
                    d.dto());
        d.setUtc(winter);
        std::printf("%u-%02d-%02d %02d:%02d dto=%d\n", unsigned(d.year()), d.month(), d.day(), d.hour(), d.minute(),
                    d.dto());
        std::printf("local hour=%d\n", LocalTm(summer).tm_hour);
        // TZ counts westward, so -5:45 lies east of UTC. That is 20700 s, or 11.5 half hours,
        // which the half-hour form cuts to 11.
        NS_PLAT::setTimeZone("NPT-5:45");
        std::printf("%d %d\n", LocalOffsetHalfHours(1600000000), LocalOffsetSeconds(1600000000));
        return 0;
    });
    ASSERT_TRUE(r.exitedWith(0));
    EXPECT_EQ(r.out, "-14400 -8\n-18000 -10\n2021-07-01 08:00 dto=-8\n2021-01-15 07:00 dto=-10\nlocal hour=8\n"
                     "11 20700\n");
}

TEST(DateTime, SummerTimeStartsAtTheRulesInstant)
{
    if (!NS_PLAT::timeZoneRulesApply())
        GTEST_SKIP() << "this C runtime reads no summer-time rules from TZ and applies its own";
    auto r = runChild([] {
        NS_PLAT::setTimeZone("EST5EDT,M3.2.0,M11.1.0");
        // 2021-03-14 07:00 UTC is 03:00 EDT, the first hour of summer time.
        const time_t afterChange = 1615705200 + 3600;
        std::printf("%d %d\n", LocalOffsetSeconds(afterChange), LocalOffsetHalfHours(afterChange));
        std::printf("%d\n", LocalOffsetSeconds(1615705200 - 3600));
        DateTime d;
        d.setUtc(afterChange);
        std::printf("%u-%02d-%02d %02d:%02d dto=%d\n", unsigned(d.year()), d.month(), d.day(), d.hour(), d.minute(),
                    d.dto());
        tm local = LocalTm(afterChange);
        std::printf("local hour=%d\n", local.tm_hour);
        return 0;
    });
    ASSERT_TRUE(r.exitedWith(0));
    EXPECT_EQ(r.out, "-14400 -8\n-18000\n2021-03-14 04:00 dto=-8\nlocal hour=4\n");
}

TEST(Clocks, FakeSourcesAndCache)
{
    auto r = runChild([] {
        SetTickSource(&fakeTicks);
        // 123456 ms must split into 123 s and 456000000 ns.
        g_ticks = 123456;
        timespec ts{};
        MonotonicNow(ts);
        std::printf("%llu %lld %ld\n", static_cast<unsigned long long>(MonotonicSeconds()),
                    static_cast<long long>(ts.tv_sec), ts.tv_nsec);
        SetWallSource(&fakeWall);
        // Before a refresh interval is set, each call reads the source, so two calls see two
        // successive seconds.
        std::printf("fresh %d\n", CachedClock::utcSeconds() == 1700000001);
        std::printf("fresh %d\n", CachedClock::utcSeconds() == 1700000002);
        // With an interval of 3 the next three calls share one wall read. After invalidate() the
        // following call reads again, which makes two in all.
        CachedClock::setRefreshEvery(3);
        const int before = g_wallReads;
        CachedClock::utcSeconds();
        CachedClock::utcSeconds();
        CachedClock::utcSeconds();
        std::printf("reads %d\n", g_wallReads - before);
        CachedClock::invalidate();
        CachedClock::utcSeconds();
        std::printf("reads %d ns %u\n", g_wallReads - before, CachedClock::nanoseconds());
        DateTime d;
        NS_PLAT::setTimeZone("UTC");
        // The zone is UTC by now, so the offset is 0; 123456700 ns are cut to 123 ms.
        d.now();
        std::printf("ms %d dto %d\n", d.ms(), d.dto());
        // A null source brings back the real tick counter.
        SetTickSource(nullptr);
        std::printf("real %d\n", TickCountMs() > 0);
        return 0;
    });
    ASSERT_TRUE(r.exitedWith(0));
    EXPECT_EQ(r.out, "123 123 456000000\nfresh 1\nfresh 1\nreads 1\nreads 2 ns 123456700\nms 123 dto 0\nreal 1\n");
}

TEST(DateTime, ConversionFailuresReportTheTimeAndGiveYear1900)
{
    CaptureChecks checks;
    // The year of this instant does not fit the int in tm, so the conversion has to fail. The
    // fallback is 1 January 1900, midnight, which tm writes as year 0, month 0, day 1.
    const time_t bad = std::numeric_limits<time_t>::max();
    const std::string text = std::to_string(static_cast<long long>(bad));
    const std::string expected = "CHECKF|" + text;

    tm t = UtcTm(bad);
    EXPECT_EQ(t.tm_year, 0);
    EXPECT_EQ(t.tm_mon, 0);
    EXPECT_EQ(t.tm_mday, 1);
    EXPECT_EQ(t.tm_hour + t.tm_min + t.tm_sec, 0);
    EXPECT_EQ(g_reports, std::vector<std::string>(2, expected));

    g_reports.clear();
    tm local{};
    // This form returns the failure and reports once; the forms that return a tm report twice for
    // the same instant.
    EXPECT_FALSE(LocalTm(local, bad));
    EXPECT_EQ(local.tm_year, 0);
    EXPECT_EQ(local.tm_mday, 1);
    EXPECT_EQ(g_reports, std::vector<std::string>(1, expected));

    g_reports.clear();
    LocalTm(bad);
    EXPECT_EQ(g_reports, std::vector<std::string>(2, expected));

    g_reports.clear();
    EXPECT_EQ(LocalOffsetSeconds(bad), 0);
    EXPECT_EQ(g_reports, std::vector<std::string>(2, expected));

    g_reports.clear();
    DateTime d;
    d.setUtc(bad);
    EXPECT_EQ(d.year(), 1900);
    EXPECT_EQ(d.month(), 1);
    EXPECT_EQ(d.day(), 1);
    EXPECT_EQ(d.dto(), 0);
    // The number of reports is left open above two, but each must name the same instant.
    EXPECT_GE(g_reports.size(), 2u);
    for (const std::string& r : g_reports) EXPECT_EQ(r, expected);
}

TEST(DateTime, DifferenceKeepsNanosecondsInRange)
{
    DateTime a, b;
    a.setDate(2020, 1, 1);
    a.setTime(0, 0, 0);
    a.setDto(0);
    b = a;
    // 1500 ms fit the field without being cut. Left uncarried they would give 1500000000 ns,
    // outside the range of a timespec; carried, they give 1 s and 500000000 ns.
    a.setMs(1500); // beyond the field's range: carried into the seconds
    const timespec d = DateTime::difference(a, b);
    EXPECT_EQ(d.tv_sec, 1);
    EXPECT_EQ(d.tv_nsec, 500000000);
}
