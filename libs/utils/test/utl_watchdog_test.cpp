// Watchdog thread: the counting rule, the stall path (dump, abort) and the
// paths that must never fire.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core_readfile.h"
#include "core_checkcapture.h"
#include "core_childprocess.h"
#include "core_dir.h"
#include "core_tempdir.h"
#include "core_minidump.h"
#include "plat_dumpfile.h"
#include "plat_file.h"
#include "plat_process.h"
#include "utl_watchdog.h"

namespace {

using Clock = std::chrono::steady_clock;
using NS_UTL::Watchdog;

using coretest::readFile;

TEST(WatchdogChecker, StallIsTheCheckAfterLimitChecksWithoutChange)
{
    struct Case {
        uint32_t period, timeout;
        uint32_t stallAt; // 1-based check that reports the stall
    } cases[] = {{20, 100, 6}, {10000, 300000, 31}, {100, 50, 1}, {30, 100, 4}};
    for (const Case& c : cases) {
        Watchdog::Checker checker(c.period, c.timeout, 1);
        uint32_t check = 0;
        while (!checker.check(1)) ASSERT_LT(++check, 1000u);
        EXPECT_EQ(check + 1, c.stallAt) << c.period << "/" << c.timeout;
    }
}

TEST(WatchdogChecker, ChangesAndSuspensionsReset)
{
    Watchdog::Checker checker(10, 30, 1); // limit 3
    EXPECT_FALSE(checker.check(1));
    EXPECT_FALSE(checker.check(1));
    EXPECT_FALSE(checker.check(2)); // life: count starts again
    EXPECT_EQ(checker.unchanged(), 0u);
    EXPECT_FALSE(checker.check(2));
    EXPECT_FALSE(checker.check(2));
    // Suspended checks are skipped however many there are.
    for (int i = 0; i < 100; ++i) EXPECT_FALSE(checker.check(0));
    EXPECT_EQ(checker.unchanged(), 2u);
    // Resumed at 1, which differs from the 2 seen before the suspension.
    EXPECT_FALSE(checker.check(1));
    EXPECT_EQ(checker.unchanged(), 0u);

    Watchdog::Checker same(10, 30, 1);
    EXPECT_FALSE(same.check(1));
    EXPECT_FALSE(same.check(0));
    EXPECT_FALSE(same.check(1)); // resumed to the same value: the count goes on
    EXPECT_EQ(same.unchanged(), 2u);
    EXPECT_FALSE(same.check(1));
    EXPECT_TRUE(same.check(1));
}

TEST(Watchdog, CounterOperations)
{
    // With a ten-second period the thread has no check due during the test, so only the calls
    // below matter.
    Watchdog w(10000, 300000);
    EXPECT_TRUE(w.running());
    EXPECT_EQ(w.counter(), 1u);
    w.kick();
    w.kick();
    EXPECT_EQ(w.counter(), 3u);
    w.suspend();
    EXPECT_EQ(w.counter(), 0u);
    w.resume();
    // Resuming starts again at 1 and does not restore the 3 from before the suspension.
    EXPECT_EQ(w.counter(), 1u);
}

TEST(Watchdog, DestroyingEndsTheWaitAtOnce)
{
    const auto t0 = Clock::now();
    {
        Watchdog w(10000, 300000);
    }
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(5000));
}

class WatchdogPeriod : public pwtest::CheckCapture {};

TEST_F(WatchdogPeriod, ZeroIsRefusedWithoutAThread)
{
    {
        // The inner scope ends before the reports are counted, so the single report expected
        // covers destruction without a thread as well.
        Watchdog w(0, 100);
        EXPECT_FALSE(w.running());
    }
    ASSERT_EQ(pwtest::reports().size(), 1u);
    EXPECT_EQ(pwtest::reports()[0].file, "utl_watchdog");
}

TEST(Watchdog, UnkickedDumpsThenAborts)
{
    const std::string dir = pwtest::sharedTempDir("PW_WATCHDOG_TEST_DIR", "pw-watchdog-");
    ASSERT_FALSE(dir.empty());
    ASSERT_TRUE(pwtest::makeTestFolder(dir + "/files"));

    const auto t0 = Clock::now();
    auto r = pwtest::runChild([&] {
        if (NS_PLAT::changeFolder(dir.c_str()) != 0) return 2;
        Watchdog w(20, 100);
        for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
        return 0;
    });
    const auto elapsed = Clock::now() - t0;
    ASSERT_TRUE(r.signalled()) << r.out << r.err;
    EXPECT_TRUE(r.aborted()) << r.status;
    EXPECT_GE(elapsed, std::chrono::milliseconds(120));
    EXPECT_NE(r.out.find("dump then abort"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Wrote minidump for '"), std::string::npos) << r.out;

    std::string name(NS_CORE::Dir::fileName(NS_PLAT::executablePath()));
    ASSERT_FALSE(name.empty());
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".exe") == 0) name.resize(name.size() - 4);
    const pwtest::DumpFacts dump =
        pwtest::readDump(readFile(dir + "/dumps/" + name + "-" + NS_CORE::BuildTag() + ".dmp"));
    EXPECT_TRUE(dump.valid);
    EXPECT_FALSE(dump.fault); // written without a fault
    EXPECT_NE(readFile(dir + "/files/dumps.log").find(": " + name + " " + NS_CORE::BuildTag() + "\n"),
              std::string::npos);
}

TEST(Watchdog, KickedOrSuspendedNeverFires)
{
    // Run in a child so that a wrongly fired abort shows up as a bad exit status and does not end
    // the test program.
    auto r = pwtest::runChild([] {
        {
            // Kicked every millisecond against a timeout of two seconds.
            Watchdog w(20, 2000);
            const auto end = Clock::now() + std::chrono::milliseconds(300);
            while (Clock::now() < end) {
                w.kick();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        {
            // Suspended far longer than its timeout.
            Watchdog w(5, 20);
            w.kick();
            w.suspend();
            // At 5 ms a check, about 60 checks pass here against a limit of 20/5 = 4.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            w.resume();
        }
        return 0;
    });
    EXPECT_TRUE(r.exitedWith(0)) << r.out << r.err;
    EXPECT_EQ(r.out.find("dump then abort"), std::string::npos) << r.out;
}

} // namespace
