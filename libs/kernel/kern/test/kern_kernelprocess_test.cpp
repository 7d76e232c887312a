// Process-wide behaviour of the kernel, each case in a fresh copy of this
// test program: console signals stopping the loop, the handlers put back
// after the last kernel, the kernel options of the command line, and the
// kernel watchdog.

#include <gtest/gtest.h>

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core_testinterface.h"
#include "core_v2masterlogger.h"
#include "kern_kernelwatchdog.h"
#include "kern_repeattimer.h"
#include "kern_stdkernel.h"
#include "plat_signal.h"
#include "core_tempdir.h"

namespace {

struct Child {
    pid_t pid = -1;
    int out = -1;
    std::string text;
    int status = -1;

    // Reads until pattern shows up or the time is over.
    bool waitFor(const std::string& pattern, int ms)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (text.find(pattern) == std::string::npos) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{out, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[4096];
            const ssize_t n = ::read(out, buf, sizeof(buf));
            if (n <= 0) return text.find(pattern) != std::string::npos;
            text.append(buf, static_cast<size_t>(n));
        }
        return true;
    }
    // Waits for the end of the process; false when it outlives ms.
    bool finish(int ms)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            waitFor("\x01never", 20);
            if (::waitpid(pid, &status, WNOHANG) == pid) break;
            if (std::chrono::steady_clock::now() > end) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                return false;
            }
        }
        waitFor("\x01never", 50);
        ::close(out);
        return true;
    }
};

Child spawn(const std::string& scenario, const std::string& dir = std::string())
{
    int p[2];
    if (::pipe(p) != 0) std::abort();
    // The child's environment and arguments are built here: between fork and
    // exec the child only makes system calls, since another thread of this
    // process may have held an allocator lock at the fork.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "KERN_CHILD_", 11) != 0) env.emplace_back(*e);
    env.push_back("KERN_CHILD_SCENARIO=" + scenario);
    env.push_back("KERN_CHILD_DIR=" + dir);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char name[] = "kern_kernelprocess_test", filter[] = "--gtest_filter=KernelChild.DISABLED_Scenario",
         disabled[] = "--gtest_also_run_disabled_tests";
    char* args[] = {name, filter, disabled, nullptr};
    std::fflush(nullptr);
    Child c;
    c.pid = ::fork();
    if (c.pid == 0) {
        NS_PLAT::resetSignalsForExec();
        ::dup2(p[1], 1);
        ::dup2(p[1], 2);
        ::close(p[0]);
        ::execve("/proc/self/exe", args, envp.data());
        ::_exit(127);
    }
    ::close(p[1]);
    c.out = p[0];
    return c;
}

bool exitedWith(int status, int code)
{
    return WIFEXITED(status) && WEXITSTATUS(status) == code;
}

void say(const std::string& s)
{
    std::fputs(s.c_str(), stdout);
    std::fflush(stdout);
}

void myHandler(int) {}

int scenarioLoop()
{
    NS_KERN::StdKernel kernel(0, nullptr);
    // Said from inside the loop, once its signal handlers are in place.
    NS_KERN::RepeatTimer ready("ready");
    ready.d_callback = [] {
        say("ready pid=" + std::to_string(::getpid()) + "\n");
        return false;
    };
    ready.start(1);
    kernel.run();
    say("loop returned\n");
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

int scenarioNoKernel()
{
    say("ready\n");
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

int scenarioWatchdog(bool healthy)
{
    const char* dir = std::getenv("KERN_CHILD_DIR");
    if (dir && *dir && ::chdir(dir) != 0) return 2;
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

} // namespace

TEST(KernelChild, DISABLED_Scenario)
{
    const char* s = std::getenv("KERN_CHILD_SCENARIO");
    if (!s) GTEST_SKIP();
    const std::string scenario(s);
    int code = 99;
    if (scenario == "loop") code = scenarioLoop();
    if (scenario == "restore") code = scenarioRestore();
    if (scenario == "nokernel") code = scenarioNoKernel();
    if (scenario == "options") code = scenarioOptions();
    if (scenario == "watchdog") code = scenarioWatchdog(false);
    if (scenario == "healthy") code = scenarioWatchdog(true);
    std::fflush(nullptr);
    if (code != 0) ::_exit(code);
}

TEST(KernelProcess, ConsoleSignalStopsTheLoop)
{
    for (const int sig : {SIGINT, SIGTERM}) {
        Child c = spawn("loop");
        ASSERT_TRUE(c.waitFor("ready pid=", 10000)) << c.text;
        const auto sent = std::chrono::steady_clock::now();
        ::kill(c.pid, sig);
        // A wait lasts under 2 s (the watchdog's 10 s timer gives 1.999 s), and
        // the signal is taken at the top of the next pass; the slack covers
        // process scheduling on a loaded machine.
        ASSERT_TRUE(c.waitFor("loop returned", 3000)) << c.text;
        EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(2500));
        ASSERT_TRUE(c.finish(5000));
        EXPECT_TRUE(exitedWith(c.status, 0)) << c.text;
        const std::string line = "[CRIT] KERN::Kernel::handleArrivedSignals - setStillRunning(false) - (" +
                                 std::to_string(sig) + " for pid=" + std::to_string(c.pid) + ")\n";
        EXPECT_NE(c.text.find(line), std::string::npos) << c.text;
    }
}

TEST(KernelProcess, LastKernelRestoresTheEarlierHandlers)
{
    Child c = spawn("restore");
    ASSERT_TRUE(c.finish(10000));
    EXPECT_TRUE(exitedWith(c.status, 0)) << c.text;
    EXPECT_NE(c.text.find("handlers restored"), std::string::npos) << c.text;
}

TEST(KernelProcess, ProcessWithoutKernelExitsZeroOnSigint)
{
    Child c = spawn("nokernel");
    ASSERT_TRUE(c.waitFor("ready", 10000)) << c.text;
    ::kill(c.pid, SIGINT);
    ASSERT_TRUE(c.finish(5000));
    EXPECT_TRUE(exitedWith(c.status, 0)) << c.text;
}

TEST(KernelProcess, KernelOptions)
{
    Child c = spawn("options");
    ASSERT_TRUE(c.finish(10000));
    EXPECT_TRUE(exitedWith(c.status, 0)) << c.text;
    EXPECT_NE(c.text.find("TCPIO console=on\n"), std::string::npos) << c.text;
    EXPECT_NE(c.text.find("[WARN] KERN::Kernel::parseArguments - no log type 'NOPE'\n"), std::string::npos) << c.text;
    EXPECT_NE(c.text.find("[CRIT] no_crash_on_gassert\n"), std::string::npos) << c.text;
    EXPECT_NE(c.text.find("abort=off\n"), std::string::npos) << c.text;
}

TEST(KernelProcess, WatchdogAbortsAStuckLoopWithADump)
{
    const std::string tmpl = coretest::makeTempDir("/tmp/kern_watchdog_");
    ASSERT_FALSE(tmpl.empty());
    Child c = spawn("watchdog", tmpl.c_str());
    ASSERT_TRUE(c.finish(30000)) << c.text;
    EXPECT_TRUE(WIFSIGNALED(c.status) && WTERMSIG(c.status) == SIGABRT) << c.text;
    EXPECT_NE(c.text.find("dump then abort"), std::string::npos) << c.text;
    const std::string dumps = std::string(tmpl) + "/dumps";
    int files = 0;
    if (DIR* d = ::opendir(dumps.c_str())) {
        while (dirent* e = ::readdir(d))
            if (std::strstr(e->d_name, ".dmp")) ++files;
        ::closedir(d);
    }
    EXPECT_EQ(files, 1) << c.text;
}

TEST(KernelProcess, HealthyLoopIsNeverAborted)
{
    Child c = spawn("healthy");
    ASSERT_TRUE(c.finish(30000)) << c.text;
    EXPECT_TRUE(exitedWith(c.status, 0)) << c.text;
    EXPECT_NE(c.text.find("healthy end"), std::string::npos) << c.text;
}
