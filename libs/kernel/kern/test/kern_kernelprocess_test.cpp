// Process-wide behaviour of the kernel, each case in a child process: console
// signals stopping the loop, the handlers put back after the last kernel, the
// kernel options of the command line, and the kernel watchdog.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "core_childprocess.h"
#include "core_testinterface.h"
#include "core_v2masterlogger.h"
#include "kern_kernelwatchdog.h"
#include "kern_repeattimer.h"
#include "kern_stdkernel.h"
#include "kern_testsupport.h"
#include "plat_file.h"
#include "plat_process.h"
#include "plat_signal.h"

namespace {

// Flushes at once, because stdout is a pipe here and buffers whole blocks. The parent would wait
// in vain for a line that is still in the buffer.
void say(const std::string& s)
{
    std::fputs(s.c_str(), stdout);
    std::fflush(stdout);
}

void myHandler(int) {}

// The loop runs until a console signal, which the process sends itself from
// inside the loop once the kernel's handlers are in place, as the console or
// an operator would; the time from the signal to the loop's end is said.
int scenarioLoop(int sig)
{
    NS_KERN::StdKernel kernel(0, nullptr);
    std::chrono::steady_clock::time_point sent;
    NS_KERN::RepeatTimer ready("ready");
    ready.d_callback = [&] {
        say("ready pid=" + std::to_string(NS_PLAT::processId()) + "\n");
        sent = std::chrono::steady_clock::now();
        NS_PLAT::raiseSignal(sig);
        return false;
    };
    ready.start(1);
    kernel.run();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
    say("loop returned after " + std::to_string(took.count()) + " ms\n");
    return 0;
}

int scenarioRestore()
{
    NS_PLAT::signal(SIGINT, &myHandler);
    NS_PLAT::signal(SIGTERM, SIG_IGN);
    {
        NS_KERN::StdKernel first(0, nullptr);
        {
            NS_KERN::StdKernel* second = nullptr;
            std::thread other([&] {
                NS_KERN::StdKernel k(0, nullptr);
                second = &k;
            });
            other.join();
            (void)second;
        }
        NS_KERN::RepeatTimer stop("stop");
        stop.d_callback = [&] {
            first.setStillRunning(false);
            return false;
        };
        stop.start(1);
        first.run();
        if (NS_PLAT::signal(SIGINT, &NS_KERN::Kernel::signalHandler) != &NS_KERN::Kernel::signalHandler) return 3;
    }
    if (NS_PLAT::signal(SIGINT, SIG_DFL) != &myHandler) return 4;
    if (NS_PLAT::signal(SIGTERM, SIG_DFL) != SIG_IGN) return 5;
    if (NS_PLAT::signal(NS_PLAT::BREAK_SIGNAL, SIG_DFL) != SIG_DFL) return 6;
    say("handlers restored\n");
    return 0;
}

// No handler recorded: the signal ends the process before the sleep does.
int scenarioNoKernel()
{
    say("ready\n");
    NS_PLAT::raiseSignal(SIGINT);
    std::this_thread::sleep_for(std::chrono::seconds(20));
    return 1;
}

int scenarioOptions()
{
    NS_CORE::MasterLogger::setConsole(NS_CORE::WARN, true);
    char prog[] = "prog", d1[] = "d", tcpio[] = "TCPIO", d2[] = "d", nope[] = "NOPE", nc[] = "no_crash_on_gassert",
         d3[] = "d";
    char* argv[] = {prog, d1, tcpio, d2, nope, nc, d3};
    NS_KERN::StdKernel kernel(7, argv);
    NS_CORE::LogTypeRecord r{};
    NS_CORE::MasterLogger::logTypeInfo(NS_CORE::LibraryLogTypes::TCPIO, r);
    say(std::string("TCPIO console=") + ((r.flags & 4) ? "on" : "off") + "\n");
    say(std::string("abort=") +
        ((NS_CORE::TestInterface::instance().actions() & NS_CORE::TestInterface::Abort) ? "on" : "off") + "\n");
    return 0;
}

int scenarioWatchdog(const std::string& dir, bool healthy)
{
    if (!dir.empty() && NS_PLAT::changeFolder(dir.c_str()) != 0) return 2;
    NS_KERN::StdKernel kernel(0, nullptr);
    kernel.setCatchSignals(false);
    NS_KERN::KernelWatchdog watchdog(healthy ? 50 : 100, healthy ? 1000 : 300);
    int calls = 0;
    NS_KERN::RepeatTimer work("work");
    work.d_callback = [&] {
        ++calls;
        if (!healthy) {
            say("blocking\n");
            std::this_thread::sleep_for(std::chrono::seconds(10));
        }
        if (calls >= 60) kernel.setStillRunning(false);
        return true;
    };
    work.start(20);
    kernel.run();
    say("healthy end\n");
    return 0;
}

// The number after "text" in out, -1 when text is not there.
long long numberAfter(const std::string& out, const std::string& text)
{
    const size_t at = out.find(text);
    return at == std::string::npos ? -1 : std::atoll(out.c_str() + at + text.size());
}

} // namespace

TEST(KernelProcess, ConsoleSignalStopsTheLoop)
{
    for (const int sig : {SIGINT, SIGTERM}) {
        const kerntest::ChildResult c = kerntest::runChild([sig] { return scenarioLoop(sig); });
        EXPECT_TRUE(c.exitedWith(0)) << c.out;
        const long long pid = numberAfter(c.out, "ready pid=");
        ASSERT_GT(pid, 0) << c.out;
        // A wait lasts under 2 s (the watchdog's 10 s timer gives 1.999 s), and
        // the signal is taken at the top of the next pass; the slack covers
        // process scheduling on a loaded machine.
        const long long took = numberAfter(c.out, "loop returned after ");
        ASSERT_GE(took, 0) << c.out;
        EXPECT_LT(took, 2500) << c.out;
        const std::string line = "[CRIT] KERN::Kernel::handleArrivedSignals - setStillRunning(false) - (" +
                                 std::to_string(sig) + " for pid=" + std::to_string(pid) + ")\n";
        EXPECT_NE(c.out.find(line), std::string::npos) << c.out;
    }
}

TEST(KernelProcess, LastKernelRestoresTheEarlierHandlers)
{
    const kerntest::ChildResult c = kerntest::runChild(&scenarioRestore);
    EXPECT_TRUE(c.exitedWith(0)) << c.status << ": " << c.out;
    EXPECT_NE(c.out.find("handlers restored"), std::string::npos) << c.out;
}

TEST(KernelProcess, ProcessWithoutKernelExitsZeroOnSigint)
{
    const auto start = std::chrono::steady_clock::now();
    const kerntest::ChildResult c = kerntest::runChild(&scenarioNoKernel);
    EXPECT_TRUE(c.exitedWith(0)) << c.status << ": " << c.out;
    EXPECT_NE(c.out.find("ready"), std::string::npos) << c.out;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
}

TEST(KernelProcess, KernelOptions)
{
    const kerntest::ChildResult c = kerntest::runChild(&scenarioOptions);
    EXPECT_TRUE(c.exitedWith(0)) << c.out;
    EXPECT_NE(c.out.find("TCPIO console=on\n"), std::string::npos) << c.out;
    EXPECT_NE(c.out.find("[WARN] KERN::Kernel::parseArguments - no log type 'NOPE'\n"), std::string::npos) << c.out;
    EXPECT_NE(c.out.find("[CRIT] no_crash_on_gassert\n"), std::string::npos) << c.out;
    EXPECT_NE(c.out.find("abort=off\n"), std::string::npos) << c.out;
}

TEST(KernelProcess, WatchdogAbortsAStuckLoopWithADump)
{
    const std::string dir = pwtest::sharedTempDir("KERN_WATCHDOG_DIR", "kern_watchdog_");
    ASSERT_FALSE(dir.empty());
    const kerntest::ChildResult c = kerntest::runChild([&] { return scenarioWatchdog(dir, false); });
    EXPECT_TRUE(NS_PLAT::childAborted(c.run)) << c.status << ": " << c.out;
    EXPECT_NE(c.out.find("dump then abort"), std::string::npos) << c.out;
    int files = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(dir) / "dumps", ec))
        if (e.path().extension() == ".dmp") ++files;
    EXPECT_EQ(files, 1) << c.out;
}

TEST(KernelProcess, HealthyLoopIsNeverAborted)
{
    const kerntest::ChildResult c = kerntest::runChild([] { return scenarioWatchdog(std::string(), true); });
    EXPECT_TRUE(c.exitedWith(0)) << c.out;
    EXPECT_NE(c.out.find("healthy end"), std::string::npos) << c.out;
}
