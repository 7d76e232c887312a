/*
 * Checks the process-wide logger by what it writes: console lines, calls to an installed sink or
 * observer, and error lines for refused calls. Tests that change sinks, routing or severities run
 * their body through runChild and compare the captured output with exact text, so the order of
 * statements in a body is part of the expectation. The sinks defined first print, log again or
 * raise a flag, which makes delivery, re-entry and destruction visible. The checks of type
 * numbers, type-zero captures and BaseName run in the test process itself and rely on its logger
 * settings being untouched.
 */
#include "core_v2masterlogger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "core_assert.h"
#include "core_childprocess.h"

using namespace NS_CORE;
using pwtest::runChild;

namespace {

// A sink that prints what it receives, marked, on standard output.
class PrintSink : public LogImpl {
public:
    void log(LogType type, uint32_t thread, const char* name, uint8_t severity, std::string_view text) override
    {
        // "SINK 2 0 WARN 2 ..." therefore reads as type 2, thread 0, name WARN, severity 2, then
        // the text.
        std::string s = "SINK " + std::to_string(type) + " " + std::to_string(thread) + " " + name + " " +
                        std::to_string(severity) + " " + std::string(text) + "\n";
        // Writing by size keeps a text with an embedded NUL byte whole.
        std::fwrite(s.data(), 1, s.size(), stdout);
    }
};

class RecursiveSink : public LogImpl {
public:
    void log(LogType, uint32_t, const char*, uint8_t, std::string_view text) override
    {
        // A string_view need not end in NUL, so its length is passed as the precision.
        std::printf("SINK %.*s\n", static_cast<int>(text.size()), text.data());
        // The comparison ends the chain: even if the nested line were delivered here, its text
        // "inner" would not log a third time.
        if (text == "outer") LOGW(WARN, "inner");
    }
};

class LoggingOnDestroySink : public LogImpl {
public:
    // Runs while setLogImpl is replacing this sink, so the line arrives at a moment when no sink
    // can take it.
    ~LoggingOnDestroySink() override { LOGW(CRIT, "bye"); }
    void log(LogType, uint32_t, const char*, uint8_t, std::string_view) override {}
};

// Lives outside the sink because it is read after the sink has been destroyed.
std::atomic<bool> g_destroyed{false};
class FlagOnDestroySink : public LogImpl {
public:
    ~FlagOnDestroySink() override { g_destroyed = true; }
    void log(LogType, uint32_t, const char*, uint8_t, std::string_view) override {}
};

} // namespace

namespace NS_X {
// The expected lines start with X::Probe:: and the method name, so renaming the struct or a method
// changes the output the tests compare.
struct Probe {
    void run(const char* msg) { LOG(CRIT, msg); }
    void warn(const std::string& msg) { LOG(WARN, msg); }
    void info(int n) { LOGF(INFO, "n=%d", n); }
    void norm() { LOG(NORM, "norm"); }
    void spin(char tag, int n) { LOGF(CRIT, "t=%c n=%d", tag, n); }
};
} // namespace NS_X

TEST(MasterLogger, DefaultRoutingAndLineFormat)
{
    auto r = runChild([] {
        MasterLogger::setLogImpl(new PrintSink());
        NS_X::Probe p;
        p.run("hello");
        // Joining before the next thread starts fixes the numbering: this thread logs as {1} and
        // the following one as {2}. The thread running the body is 0, and its console lines carry
        // no number.
        std::thread([&p] { p.run("hello"); }).join();
        std::thread([&p] { p.run("again"); }).join();
        p.warn("careful");
        p.info(7);
        p.norm();
        LOG(LibraryLogTypes::TCPIO, "registered types start off");
        return 0;
    });
    ASSERT_TRUE(r.exitedWith(0));
    // By default CRIT goes to console and sink, WARN and INFO to the sink alone, and NORM to
    // neither, so p.norm() and the TCPIO statement leave nothing here.
    EXPECT_EQ(r.out, "[CRIT] X::Probe::run - hello\n"
                     "SINK 1 0 CRIT 1 X::Probe::run - hello\n"
                     "[CRIT] {1} X::Probe::run - hello\n"
                     "SINK 1 1 CRIT 1 X::Probe::run - hello\n"
                     "[CRIT] {2} X::Probe::run - again\n"
                     "SINK 1 2 CRIT 1 X::Probe::run - again\n"
                     "SINK 2 0 WARN 2 X::Probe::warn - careful\n"
                     "SINK 3 0 INFO 4 X::Probe::info - n=7\n");
}

TEST(MasterLogger, SeparatorsAndPlainWrites)
{
    auto r = runChild([] {
        NS_X::Probe p;
        // The function name and the message are joined by " - " unless the message starts with
        // '(', '-' or ':'. With an empty or null message the name stands alone.
        p.run("(joined)");
        p.run("-joined");
        p.run(":joined");
        p.run("");
        p.run(nullptr);
        LOGW(CRIT, "plain");
        LOGWF(CRIT, "plain %d", 2);
        LOGINST(CRIT, "Conn", "7", "send", "msg");
        LOGINST(CRIT, "Conn", "7", "send", "(x)");
        LOGINST(CRIT, "Conn", "7", "send", "");
        // The length 10 counts three letters, the NUL byte and six more letters; without it the
        // view would end at the NUL.
        ThreadLogger::get().write(CRIT, std::string_view("nul\0inside", 10));
        return 0;
    });
    ASSERT_TRUE(r.exitedWith(0));
    // The NUL byte is added as a string of its own, because a literal converted to std::string
    // ends at its first NUL.
    EXPECT_EQ(r.out, std::string("[CRIT] X::Probe::run(joined)\n"
                                 "[CRIT] X::Probe::run-joined\n"
                                 "[CRIT] X::Probe::run:joined\n"
                                 "[CRIT] X::Probe::run\n"
                                 "[CRIT] X::Probe::run\n"
                                 "[CRIT] plain\n"
                                 "[CRIT] plain 2\n"
                                 "[CRIT] Conn(7)::send - msg\n"
                                 "[CRIT] Conn(7)::send(x)\n"
                                 "[CRIT] Conn(7)::send\n"
                                 "[CRIT] nul") +
                         std::string(1, '\0') + "inside\n");
}

TEST(MasterLogger, LibraryTypesAreNumberedInOrder)
{
    // The built-in types take 0 to 4, with CRIT as 1 and NORM as 4, so the library's own types
    // start at 5.
    EXPECT_EQ(LibraryLogTypes::COM_TCPCON, 5u);
    EXPECT_EQ(LibraryLogTypes::COM_PLOAD, 6u);
    EXPECT_EQ(LibraryLogTypes::COM_NWTOK, 7u);
    EXPECT_EQ(LibraryLogTypes::COM2_STRM, 8u);
    EXPECT_EQ(LibraryLogTypes::COM2_MSNGR, 9u);
    EXPECT_EQ(LibraryLogTypes::TCPIO, 10u);
    EXPECT_EQ(LibraryLogTypes::TCPPING, 11u);
    const char* names[] = {"COM_TCPCON", "COM_PLOAD", "COM_NWTOK", "COM2_STRM", "COM2_MSNGR", "TCPIO", "TCPPING"};
    // The array is indexed by t - 5, so its order must follow the numbers: t = 10 looks up
    // names[5], "TCPIO".
    for (LogType t = 5; t <= 11; ++t) {
        EXPECT_EQ(MasterLogger::findLogType(names[t - 5]), t);
        EXPECT_FALSE(MasterLogger::isEnabled(t));
        EXPECT_EQ(MasterLogger::getSeverity(t), 0);
    }
    EXPECT_EQ(MasterLogger::findLogType("CRIT"), CRIT);
    // Lookup is case-sensitive and gives 0 for an unknown name. LOG2STRING gives 0 as well, so a
    // result of 0 does not tell the two cases apart.
    EXPECT_EQ(MasterLogger::findLogType("crit"), 0u);
    EXPECT_EQ(MasterLogger::findLogType("tcpio"), 0u);
    EXPECT_EQ(MasterLogger::findLogType("LOG2STRING"), 0u);
    EXPECT_TRUE(MasterLogger::isEnabled(0));
    EXPECT_FALSE(MasterLogger::isEnabled(NORM));
    EXPECT_FALSE(MasterLogger::isEnabled(1024));
    EXPECT_TRUE(MasterLogger::onLoggerThread());
    LogTypeRecord rec;
    ASSERT_TRUE(MasterLogger::logTypeInfo(CRIT, rec));
    EXPECT_STREQ(rec.name, "CRIT");
    EXPECT_STREQ(rec.colour, "1;31");
    // The flags agree with the default routing: 7 for CRIT on console and sink, 3 for WARN on the
    // sink alone, 0 for NORM, which is off.
    EXPECT_EQ(rec.flags, 7);
    EXPECT_EQ(rec.severity, 1);
    ASSERT_TRUE(MasterLogger::logTypeInfo(WARN, rec));
    EXPECT_EQ(rec.flags, 3);
    ASSERT_TRUE(MasterLogger::logTypeInfo(NORM, rec));
    EXPECT_EQ(rec.flags, 0);
}

TEST(MasterLogger, ConsoleAndSeverityConfiguration)
{
    auto r = runChild([] {
        MasterLogger::setLogImpl(new PrintSink());
        NS_X::Probe p;
        // Giving a type a console route also enables it, so the next line appears without a call
        // to setEnabled.
        MasterLogger::setConsole(NORM, true);
        p.norm();
        // A non-zero severity adds the sink route, so the second norm line appears twice, once on
        // the console and once from the sink.
        MasterLogger::setSeverity(NORM, 1);
        p.norm();
        // CRIT stays enabled because its sink route is still there.
        MasterLogger::setConsole(CRIT, false);
        std::printf("crit enabled=%d\n", MasterLogger::isEnabled(CRIT));
        p.run("sink only");
        // Refused: the error line appears and WARN keeps severity 2. Error lines begin with a
        // newline and do not end in one, which is why the next printf starts with a bar.
        MasterLogger::setSeverity(WARN, 1);
        std::printf("|warn severity=%d\n", MasterLogger::getSeverity(WARN));
        // With the severity at 0 and then the console route gone, NORM has no route left and reads
        // as disabled.
        MasterLogger::setSeverity(NORM, 0);
        MasterLogger::setConsole(NORM, false);
        std::printf("norm enabled=%d\n", MasterLogger::isEnabled(NORM));
        MasterLogger::setEnabled(NORM, true);
        std::printf("norm enabled=%d\n", MasterLogger::isEnabled(NORM));
        p.norm(); // enabled but routed nowhere
        // Both texts are too long for the record: the 16-letter name is cut to 15 and the
        // 10-character colour to 5. The cut name is also reported through CHECKF as a CRIT line,
        // which reaches just the sink because CRIT's console route was turned off above.
        LogType t = MasterLogger::registerLogType("ABCDEFGHIJKLMNOP", "0123456789");
        LogTypeRecord rec;
        MasterLogger::logTypeInfo(t, rec);
        std::printf("type=%u name=%s colour=%s enabled=%d\n", t, rec.name, rec.colour, MasterLogger::isEnabled(t));
        return 0;
    });
    ASSERT_TRUE(r.exitedWith(0));
    // Masks the number in the CHECKF report, so that one may move freely; the numbers in the plain
    // error lines stay part of the comparison.
    const std::string out = std::regex_replace(r.out, std::regex(R"(core_v2masterlogger:\d+ \(CHECKF\))"),
                                               "core_v2masterlogger:N (CHECKF)");
    EXPECT_EQ(out, "[NORM] X::Probe::norm - norm\n"
                   "[NORM] X::Probe::norm - norm\n"
                   "SINK 4 0 NORM 1 X::Probe::norm - norm\n"
                   "crit enabled=1\n"
                   "SINK 1 0 CRIT 1 X::Probe::run - sink only\n"
                   "\nERROR in core_v2masterlogger:357|warn severity=2\n"
                   "norm enabled=0\n"
                   "norm enabled=1\n"
                   "SINK 1 0 CRIT 1 GASSERT failed at core_v2masterlogger:N (CHECKF) (ABCDEFGHIJKLMNOP)\n"
                   "type=12 name=ABCDEFGHIJKLMNO colour=01234 enabled=0\n");
}

TEST(MasterLogger, ErrorLinesOfRefusedCalls)
{
    auto r = runChild([] {
        MasterLogger::setConsole(0, true);
        std::printf("|");
        MasterLogger::setConsole(500, true);
        std::printf("|");
        MasterLogger::setSeverity(2, 1);
        std::printf("|");
        MasterLogger::setSeverity(500, 1);
        std::printf("|");
        // The error line has no newline at its end, so the returned value follows it directly:
        // "3760" is 376 and then the severity 0. "3940" further down is 394 and then a false
        // result.
        std::printf("%d", MasterLogger::getSeverity(500));
        std::printf("|");
        MasterLogger::setEnabled(0, true);
        std::printf("|");
        MasterLogger::setEnabled(1024, true);
        std::printf("|");
        LogTypeRecord rec;
        std::printf("%d", MasterLogger::logTypeInfo(500, rec));
        std::printf("|");
        ThreadLogger::get().write(500, "text");
        std::printf("|");
        std::fflush(stdout);
        return 0;
    });
    ASSERT_TRUE(r.exitedWith(0));
    EXPECT_EQ(r.out, "\nERROR in core_v2masterlogger:265|"
                     "\nERROR in core_v2masterlogger:265|"
                     "\nERROR in core_v2masterlogger:357|"
                     "\nERROR in core_v2masterlogger:357|"
                     "\nERROR in core_v2masterlogger:3760|"
                     "\nERROR in core_v2masterlogger:647|"
                     "\nERROR in core_v2masterlogger:647|"
                     "\nERROR in core_v2masterlogger:3940|"
                     "\nERROR in core_v2masterlogger:394[500??] text\n|");
}

TEST(MasterLogger, ConfigurationFromAnotherThreadIsRefused)
{
    auto r = runChild([] {
        // Configuration belongs to the logger's thread. From this second thread the calls are
        // refused with an error line, and the code after the join checks that nothing changed.
        std::thread([] {
            std::printf("%d|", MasterLogger::setConsole(NORM, true));
            MasterLogger::setSeverity(NORM, 1);
            // The argument is evaluated before printf writes, so the errors of setSeverity (351)
            // and getSeverity (370) both stand ahead of the bar.
            std::printf("|%d|", MasterLogger::getSeverity(CRIT));
            std::printf("%u|", MasterLogger::registerLogType("LATE", ""));
            std::printf("%u|", MasterLogger::findLogType("CRIT"));
            MasterLogger::setEnabled(NORM, true);
            std::printf("|");
            // setLogImpl owns the pointer even when it refuses it: the sink is already destroyed
            // when the next statement reads the flag.
            MasterLogger::setLogImpl(new FlagOnDestroySink());
            std::printf("|destroyed=%d onLoggerThread=%d\n", g_destroyed.load(), MasterLogger::onLoggerThread());
        }).join();
        LogTypeRecord rec;
        MasterLogger::logTypeInfo(NORM, rec);
        std::printf("norm flags=%d severity=%d enabled=%d count-probe=%u\n", rec.flags, rec.severity,
                    MasterLogger::isEnabled(NORM), MasterLogger::findLogType("LATE"));
        return 0;
    });
    ASSERT_TRUE(r.exitedWith(0));
    EXPECT_EQ(r.out, "\nERROR in core_v2masterlogger:2581|"
                     "\nERROR in core_v2masterlogger:351"
                     "\nERROR in core_v2masterlogger:370|0|"
                     "\nERROR in core_v2masterlogger:2340|"
                     "\nERROR in core_v2masterlogger:4470|"
                     "\nERROR in core_v2masterlogger:641|"
                     "\nERROR in core_v2masterlogger:473|destroyed=1 onLoggerThread=0\n"
                     "norm flags=0 severity=0 enabled=0 count-probe=0\n");
}

TEST(MasterLogger, RecursiveSinkAndSinkSwap)
{
    auto r = runChild([] {
        MasterLogger::setLogImpl(new RecursiveSink());
        LOGW(WARN, "outer");
        MasterLogger::setLogImpl(new LoggingOnDestroySink());
        // Replacing the sink by null destroys it, and its destructor logs "bye". The console still
        // gets that line, while the sink's share becomes the "log while setting impl" notice.
        MasterLogger::setLogImpl(nullptr);
        return 0;
    });
    ASSERT_TRUE(r.exitedWith(0));
    EXPECT_EQ(r.out, "SINK outer\n"
                     "[CRIT] bye\n"
                     "MasterLogger:implLog - log while setting impl\n  <[CRIT] {0} bye>\n");
    // The recursion notice goes to standard error, unlike the notice about setting the sink. WARN
    // has no console route, so "inner" shows up nowhere else.
    EXPECT_EQ(r.err, "MasterLogger:implLog - called recursively!\n  <[WARN] {0} inner>\n");
}

TEST(MasterLogger, CapturesOfTypeZero)
{
    {
        Log2String a;
        LOGW(LOG2STRING, "one");
        {
            Log2String b;
            LOG(LOG2STRING, "two");
            // Captures belong to the thread that made them, so this line reaches neither a nor b.
            std::thread([] { LOGW(LOG2STRING, "other thread"); }).join();
            EXPECT_EQ(b.text(), "MasterLogger_CapturesOfTypeZero_Test::TestBody - two");
        }
        // b is gone by now, so just a receives this third line.
        LOGWF(LOG2STRING, "three %d", 3);
        EXPECT_EQ(a.text(), "one\nMasterLogger_CapturesOfTypeZero_Test::TestBody - two\nthree 3");
        EXPECT_EQ(a.lines(), 3u);
    }
    LOGW(LOG2STRING, "dropped"); // no capture: nothing happens

    Log2String full;
    Log2String longer;
    // Fills both captures to one line below their limit of 1000. "last" is then the 1000th line
    // and "after" is dropped by them, while late, which started counting at "last", keeps both.
    for (int i = 0; i < 999; ++i) LOGW(LOG2STRING, "x");
    Log2String late;
    LOGW(LOG2STRING, "last");
    LOGW(LOG2STRING, "after");
    EXPECT_EQ(full.lines(), 1000u);
    // 999 times "x" with a newline makes 1998 characters, plus the four of "last", which has no
    // newline after it.
    EXPECT_EQ(full.text().size(), 999u * 2 + 4);
    EXPECT_EQ(full.text().substr(full.text().size() - 5), "\nlast");
    EXPECT_EQ(late.text(), "last\nafter");
    EXPECT_EQ(longer.lines(), 1000u);
}

namespace {
class NormObserver : public GlobalLogObserver {
public:
    void onLog(LogType type, uint32_t thread, const char* name, std::string_view text) override
    {
        std::printf("OBS %u %u %s %.*s\n", type, thread, name, static_cast<int>(text.size()), text.data());
    }
};
} // namespace

TEST(MasterLogger, ObserversEnableTheirTypes)
{
    auto r = runChild([] {
        {
            NormObserver obs;
            obs.d_types.insert(NORM);
            // Registration enables NORM, though it has neither a console nor a sink route. d_types
            // is filled beforehand, the one order this test covers.
            MasterLogger::addObserver(&obs);
            std::printf("enabled=%d\n", MasterLogger::isEnabled(NORM));
            LOGW(NORM, "seen");
            LOGW(CRIT, "not observed");
        }
        // Leaving the scope destroyed the observer, and that alone turned NORM off again.
        std::printf("enabled=%d\n", MasterLogger::isEnabled(NORM));
        LOGW(NORM, "unseen");
        return 0;
    });
    ASSERT_TRUE(r.exitedWith(0));
    EXPECT_EQ(r.out, "enabled=1\nOBS 4 0 NORM seen\n[CRIT] not observed\nenabled=0\n");
}

namespace {
// Set just in the child that tests the exit, so the destructor below stays silent in other
// processes. Its constant initialisation makes it usable before dynamic constructors run.
std::atomic<bool> g_lateProbe{false};
// Destroyed after the logger's exit-time reset: constructed before the logger,
// ahead of every static of default priority (the order of those between
// files differs between systems).
struct LateProbe {
    ~LateProbe()
    {
        if (!g_lateProbe) return;
        std::printf("late enabled=%d\n", MasterLogger::isEnabled(CRIT));
        LOG(CRIT, "late line");
        std::fflush(stdout);
    }
};
// Lower priorities are constructed earlier and destroyed later; 1000 comes well before the default
// of 65535.
LateProbe s_lateProbe __attribute__((init_priority(1000)));
} // namespace

TEST(MasterLogger, ExitResetSilencesLateStatements)
{
    auto r = runChild([] {
        g_lateProbe = true;
        LOGW(CRIT, "before exit");
        // std::exit runs the static destructors, which this test depends on. The return after it
        // is not reached and just gives the lambda its int result.
        std::exit(0);
        return 0;
    });
    ASSERT_TRUE(r.exitedWith(0));
    // "late line" is absent: after the reset even CRIT reads as disabled, and logging is a quiet
    // no-op.
    EXPECT_EQ(r.out, "[CRIT] before exit\nlate enabled=0\n");
}

TEST(MasterLogger, BaseName)
{
    // Both slash kinds separate directories, whatever the system.
    EXPECT_STREQ(BaseName("src\\kutl_tcplisten.cpp:75", "x"), "kutl_tcplisten.cpp:75");
    EXPECT_STREQ(BaseName("a/b/c.cpp:1", "x"), "c.cpp:1");
    const char* last = "fallback";
    // Compares pointers, not text: without a separator the second argument itself comes back.
    EXPECT_EQ(BaseName("plain", last), last);
}
