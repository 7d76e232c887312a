#include "core_assert.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "core_childprocess.h"
#include "core_datetime.h"
#include "core_tempdir.h"
#include "core_v2masterlogger.h"
#include "plat_process.h"

using namespace NS_CORE;
using pwtest::runChild;

namespace {

bool answerStop(const char*, const char*, int, int, const std::string&)
{
    return true;
}

std::string normaliseLines(const std::string& s)
{
    // "core_assert_test:57" becomes "core_assert_test:N"; other sites, such as "f:3", keep their
    // numbers.
    return std::regex_replace(s, std::regex(R"(core_assert_test:\d+)"), "core_assert_test:N");
}

// Shows whether a macro evaluated its condition at all, which its result alone cannot tell.
int g_evaluated = 0;
bool countedFalse()
{
    ++g_evaluated;
    return false;
}

} // namespace

TEST(Assert, FailedCheckfIsReportedAndTheProgramGoesOn)
{
    auto r = runChild([] {
        const bool ok = CHECKF(1 + 1 == 3);
        std::printf("ok=%d\n", ok);
        if (!CHECKF(false, "n=%d size=%s", 5, "big")) std::printf("recovered\n");
        CHECKF(false, std::string("text"));
        CHECKF(false, 42);
        std::printf("checked true=%d\n", CHECKF(true, "never built %d", 1));
        return 0;
    });
    ASSERT_TRUE(r.exitedWith(0));
    EXPECT_EQ(normaliseLines(r.out), "[CRIT] GASSERT failed at core_assert_test:N (CHECKF) ()\n"
                                     "ok=0\n"
                                     "[CRIT] GASSERT failed at core_assert_test:N (CHECKF) (n=5 size=big)\n"
                                     "recovered\n"
                                     "[CRIT] GASSERT failed at core_assert_test:N (CHECKF) (text)\n"
                                     "[CRIT] GASSERT failed at core_assert_test:N (CHECKF) (42)\n"
                                     "checked true=1\n");
}

TEST(Assert, GassertAtBothLevels)
{
    auto r = runChild([] {
        Assert::setAssertLevel(0);
        g_evaluated = 0;
        const bool a = GASSERT(countedFalse(), "lvl0");
        std::printf("level0 result=%d evaluated=%d\n", a, g_evaluated);
        CHECKF(false, "still reported");
        Assert::setAssertLevel(1);
        const bool b = GASSERT(countedFalse(), "lvl1 %d", 1);
        std::printf("level1 result=%d evaluated=%d\n", b, g_evaluated);
        Assert::setAssertLevel(5);
        std::printf("clamped %d", Assert::assertLevel());
        Assert::setAssertLevel(-3);
        std::printf(" %d\n", Assert::assertLevel());
        return 0;
    });
    ASSERT_TRUE(r.exitedWith(0));
    EXPECT_EQ(normaliseLines(r.out), "level0 result=1 evaluated=0\n"
                                     "[CRIT] GASSERT failed at core_assert_test:N (CHECKF) (still reported)\n"
                                     "[CRIT] GASSERT failed at core_assert_test:N (countedFalse()) (lvl1 1)\n"
                                     "level1 result=0 evaluated=1\n"
                                     "clamped 1 0\n");
}

TEST(Assert, HandlersAndLogAt)
{
    auto r = runChild([] {
        std::printf("default=%d\n", Assert::failureHandler() == &Assert::failDefault);
        std::printf("null condition=%d\n", Assert::failDefault(nullptr, "f", 3, 0, "m"));
        Assert::logAt(nullptr, "site", 10, {}, {});
        MasterLogger::setConsole(WARN, true);
        Assert::logAt(nullptr, "site", 11, {}, {});
        Assert::logAt(nullptr, "site", 12, {}, "msg");
        Assert::logAt(nullptr, "site", 13, "cond", {});
        Assert::logAt(nullptr, "site", 14, "cond", "msg");
        LOGAT();
        Assert::alertDefault("c", "f", 1, 1, "");
        Assert::alertDefault("c", "f", 2, 1, "m");
        std::fflush(stdout);
        {
            DefaultGlobals globals;
        }
        std::printf("stderr handler=%d\n", Assert::failureHandler() == &Assert::failStderr);
        std::printf("went on=%d\n", !CHECKF(false, "after globals"));
        return 0;
    });
    ASSERT_TRUE(r.exitedWith(0));
    EXPECT_EQ(normaliseLines(r.out), "default=1\n"
                                     "[CRIT] ERROR!! ASSERT failed at f:3\n"
                                     "null condition=0\n"
                                     "[WARN] Log at site:11\n"
                                     "[WARN] Log at site:12 - msg\n"
                                     "[WARN] Log at site:13 (cond)\n"
                                     "[WARN] Log at site:14 (cond) - msg\n"
                                     "[WARN] Log at core_assert_test:N\n"
                                     "[CRIT] GALERT at f:1 (c)\n"
                                     "[CRIT] GALERT at f:2 (c) (m)\n"
                                     "stderr handler=1\n"
                                     "went on=1\n");
    EXPECT_EQ(normaliseLines(r.err), "GASSERT failed at core_assert_test:N (after globals)\n");
}

TEST(Assert, HandlerThatAnswersStopEndsTheProcess)
{
    auto r = runChild([] {
        Assert::setFailureHandler(&answerStop);
        std::printf("before\n");
        CHECKF(false, "stop here");
        std::printf("not reached\n");
        return 0;
    });
    EXPECT_TRUE(r.signalled());
    EXPECT_TRUE(NS_PLAT::childAborted(r.run)) << r.status;
    EXPECT_EQ(r.out, "before\n");
}

TEST(Assert, StopAfterTheDefaultReport)
{
    // The default handler's report line is written before a stop.
    auto r = runChild([] {
        // Without captures the lambda converts to the plain function pointer that the handler
        // setting takes. It reports through the default handler and then turns its answer into a
        // stop.
        Assert::setFailureHandler([](const char* c, const char* f, int l, int lv, const std::string& m) {
            Assert::failDefault(c, f, l, lv, m);
            return true;
        });
        CHECKF(false, "fatal");
        return 0;
    });
    EXPECT_TRUE(r.signalled());
    EXPECT_EQ(normaliseLines(r.out), "[CRIT] GASSERT failed at core_assert_test:N (CHECKF) (fatal)\n");
}

TEST(Assert, RecursiveReportIsCutShort)
{
    auto r = runChild([] {
        class Sink : public LogImpl {
        public:
            void log(LogType, uint32_t, const char*, uint8_t, std::string_view) override
            {
                // Runs while the outer failure is still being reported. The nested check must
                // yield false without reaching the sink again, otherwise the two would call each
                // other without end; it leaves just the "recursive call" line on stderr.
                std::printf("inner=%d\n", CHECKF(false, "inner"));
            }
        };
        MasterLogger::setLogImpl(new Sink());
        CHECKF(false, "outer");
        return 0;
    });
    ASSERT_TRUE(r.exitedWith(0));
    EXPECT_EQ(normaliseLines(r.out), "[CRIT] GASSERT failed at core_assert_test:N (CHECKF) (outer)\ninner=0\n");
    EXPECT_EQ(r.err, "Assert:failDefault - recursive call\n");
}

// Two sites that the exclusion list written below names.
const int kExcludedLine = __LINE__ + 4;
void excludedSites()
{
    // clang-format off
    std::printf("a=%d\n", CHECKF(false, "with message"));
    std::printf("b=%d\n", CHECKF(false));
    std::printf("c=%d\n", CHECKF(false, "not excluded"));
    // clang-format on
}

// Runs in a fresh process started in a folder with an exclusion list.
TEST(Assert, ExcludedSitesChild)
{
    // The variable is set by ExcludedSites right before it executes the binary again, so in an
    // ordinary run this test is skipped.
    if (!std::getenv("PW_CORE_EXCLUDE_CHILD")) GTEST_SKIP() << "runs only as the child of Assert.ExcludedSites";
    excludedSites();
    std::fflush(stdout);
}

TEST(Assert, ExcludedSites)
{
    const std::string made = coretest::makeTempDir("/tmp/pw-core-exclude-");
    ASSERT_FALSE(made.empty());
    const char* dir = made.c_str();
    {
        DateTime today;
        today.now();
        std::ofstream f(std::string(dir) + "/assert.exclude");
        f << "# comment\n";
        f << VarArgs::format("core_assert_test %d %04u-%02d-%02d\n", kExcludedLine, today.year(), today.month(),
                             today.day());
        f << VarArgs::format("core_assert_test\t%d %04u-%02d-%02d trailing\n", kExcludedLine + 1, today.year(),
                             today.month(), today.day());
        f << VarArgs::format("core_assert_test %d 2001-01-01\n", kExcludedLine + 2);
    }
    NS_PLAT::ProgramStart start;
    start.program = NS_PLAT::executablePath();
    start.args = {"--gtest_filter=Assert.ExcludedSitesChild"};
    start.folder = dir;
    start.environment = {{"PW_CORE_EXCLUDE_CHILD", "1"}};
    const NS_PLAT::ChildRun r = NS_PLAT::runProgram(start);
    ASSERT_TRUE(NS_PLAT::childExitedWith(r, 0)) << r.out;
    EXPECT_NE(
        r.out.find(VarArgs::format("[CRIT] EXCLUDED_ASSERT failed at core_assert_test:%d (CHECKF) (with message)\na=0\n"
                                   "[CRIT] EXCLUDED_ASSERT failed at core_assert_test:%d (CHECKF)\nb=0\n"
                                   "[CRIT] GASSERT failed at core_assert_test:%d (CHECKF) (not excluded)\nc=0\n",
                                   kExcludedLine, kExcludedLine + 1, kExcludedLine + 2)),
        std::string::npos)
        << r.out;
    std::error_code ec;
    std::filesystem::remove(std::string(dir) + "/assert.exclude", ec);
    std::filesystem::remove(dir, ec);
}
