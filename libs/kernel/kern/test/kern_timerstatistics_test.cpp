// The timer statistics page: its tables, rates and well-formed HTML.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "html_element.h"
#include "kern_testsupport.h"
#include "kern_timerinterface.h"
#include "kern_timerpriorityqueue.h"

using kerntest::FakeClock;

namespace ktest {
// The page shows timers under their type names, so two distinct types are needed to check how rows
// are grouped.
struct Alpha : NS_KERN::TimerInterface {
    bool handleTimer(int64_t) override { return true; }
};
struct Beta : NS_KERN::TimerInterface {
    bool handleTimer(int64_t) override { return true; }
};
} // namespace ktest

class StatisticsTest : public kerntest::QueueFixture {
protected:
    std::string page()
    {
        NS_HTML::Page p;
        d_queue->display(p, "stats");
        return p.take();
    }
    static size_t count(const std::string& s, const std::string& what)
    {
        size_t n = 0;
        for (size_t pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos + 1)) ++n;
        return n;
    }
};

TEST_F(StatisticsTest, YoungQueueShowsUnknownRates)
{
    ktest::Alpha a;
    a.startTimer(1000);
    const std::string s = d_queue->statisticsTable("stats");
    EXPECT_NE(s.find("<table class=\"stats\""), std::string::npos) << s;
    EXPECT_NE(s.find(" colspan='6'>TimerPriorityQueue</"), std::string::npos) << s;
    // No time has passed since the queue was created, so there is nothing to divide by and both
    // rates appear as a question mark.
    EXPECT_EQ(count(s, ">?<"), 2u) << s;
    EXPECT_EQ(s.find("up to 500ms"), std::string::npos);
}

TEST_F(StatisticsTest, RatesAndPerPassFigures)
{
    ktest::Alpha a;
    a.startTimer(0);
    for (int i = 0; i < 5; ++i) d_queue->runAllTimers();
    FakeClock::advance(10000);
    const std::string s = d_queue->statisticsTable("stats");
    // Zero row: max 1, added 1, 5 calls, 5 calls in 10 s, one call per pass.
    EXPECT_NE(s.find("Zero</th><td>1</td><td>1</td><td>5</td><td>0.50</td><td>1</td>"), std::string::npos) << s;
    EXPECT_NE(s.find("Heap</th><td>0</td><td>0</td><td>0</td><td>0.000</td><td>0</td>"), std::string::npos) << s;
}

TEST_F(StatisticsTest, PageWithoutZeroTimersHasTheStatisticsAndHeapTables)
{
    ktest::Alpha a;
    ktest::Beta b;
    a.startTimer(1000);
    a.startTimer(1000);
    b.startTimer(1000);
    b.startTimer(250);
    const int64_t gone = b.startTimer(70000);
    // A killed timer keeps its place in the heap for now. The heading therefore counts 5 although
    // 4 are live, and the dead entry has a row with an empty interval instead of 70000.
    b.killTimer(gone);
    const std::string s = page();
    EXPECT_EQ(count(s, "<BR>\n"), 2u);
    EXPECT_EQ(count(s, "<table"), 2u);
    EXPECT_NE(s.find(" colspan='3'>Heap timers (5)</"), std::string::npos) << s;
    EXPECT_NE(s.find("<td>250ms</td><td>ktest::Beta</td><td>1</td>"), std::string::npos) << s;
    // Timers of equal interval and type share one row, so Alpha's two 1000 ms timers show as a
    // count of 2.
    EXPECT_NE(s.find("<td>1.00s</td><td>ktest::Alpha</td><td>2</td>"), std::string::npos) << s;
    EXPECT_NE(s.find("<td></td><td>ktest::Beta</td><td>1</td>"), std::string::npos) << s;
    EXPECT_EQ(s.find("70000"), std::string::npos);
}

TEST_F(StatisticsTest, ZeroTimerTableListsLiveEntries)
{
    ktest::Alpha a;
    ktest::Beta b;
    const int64_t ida = a.startTimer(0);
    b.startTimer(0);
    // The killed zero timer still counts in the heading's 2 but gets no row, so Alpha's name must
    // be absent from the page.
    a.killTimer(ida);
    const std::string s = page();
    EXPECT_EQ(count(s, "<table"), 3u);
    EXPECT_NE(s.find(" colspan='2'>Zero timers (2)</"), std::string::npos) << s;
    EXPECT_NE(s.find("<td>2</td><td>ktest::Beta</td>"), std::string::npos) << s;
    EXPECT_EQ(s.find("ktest::Alpha"), std::string::npos) << s;
}

TEST_F(StatisticsTest, PageIsWellFormedHtml)
{
    if (std::system("command -v xmllint > /dev/null 2>&1") != 0) GTEST_SKIP() << "xmllint missing";
    ktest::Alpha a;
    ktest::Beta b;
    a.startTimer(0);
    a.startTimer(1000);
    b.startTimer(1000);
    b.startTimer(65000);
    d_queue->runAllTimers();
    FakeClock::advance(3000);
    d_queue->runAllTimers();
    char path[] = "/tmp/kern_stats_XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::close(fd);
    {
        std::ofstream out(path);
        out << "<html><head><title>timers</title></head><body>\n" << page() << "\n</body></html>\n";
    }
    const std::string cmd = std::string("xmllint --html --noout ") + path + " 2>&1";
    std::FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string complaints;
    char buf[1024];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) complaints.append(buf, n);
    const int status = ::pclose(p);
    EXPECT_EQ(status, 0) << complaints;
    EXPECT_EQ(complaints, "");
    std::remove(path);
}
