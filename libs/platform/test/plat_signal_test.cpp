#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "plat_signal.h"

using namespace NS_PLAT;

namespace {

// Helper modes: the test program re-runs itself with PW_PLAT_SIGNAL_HELPER set
// to check what a freshly started process looks like.
const char* helperMode()
{
    return std::getenv("PW_PLAT_SIGNAL_HELPER");
}

bool isDevNull(int fd)
{
    struct stat a {
    }, b{};
    return ::fstat(fd, &a) == 0 && ::stat("/dev/null", &b) == 0 && S_ISCHR(a.st_mode) && a.st_rdev == b.st_rdev;
}

int g_pipe = -1;
void recordingHandler(int sig)
{
    // sig, then 1 when called on the layer's signal thread.
    char msg[2] = {static_cast<char>(sig),
                   static_cast<char>(static_cast<unsigned long>(::syscall(SYS_gettid)) == signalThreadId())};
    ssize_t n = ::write(g_pipe, msg, 2);
    (void)n;
}

TEST(PlatSignalHelper, DISABLED_Run)
{
    const char* mode = helperMode();
    if (!mode) GTEST_SKIP() << "runs only as a helper";
    if (std::strcmp(mode, "stdfds") == 0) ::_exit(isDevNull(0) && isDevNull(1) ? 0 : 1);
    if (std::strcmp(mode, "record") == 0) {
        // Handlers recorded for SIGINT and SIGBREAK answer on the ready pipe.
        g_pipe = std::atoi(std::getenv("PW_PLAT_READY_FD"));
        if (NS_PLAT::signal(SIGINT, &recordingHandler) != SIG_DFL) ::_exit(2);
        if (NS_PLAT::signal(BREAK_SIGNAL, &recordingHandler) != SIG_DFL) ::_exit(3);
        if (::write(g_pipe, "R", 1) != 1) ::_exit(4);
        ::sleep(20);
        ::_exit(5);
    }
    if (std::strcmp(mode, "idle") == 0) {
        // No handler recorded: SIGINT must end the process with exit code 0.
        int fd = std::atoi(std::getenv("PW_PLAT_READY_FD"));
        ssize_t n = ::write(fd, "R", 1);
        (void)n;
        ::sleep(20);
        ::_exit(5);
    }
    ::_exit(6);
}

// Runs this program in a helper mode; fd 3 of the child is the write end of a
// pipe that the parent reads. closeStd closes descriptors 0 and 1 in the child.
pid_t spawnHelper(const char* mode, int readyFd, bool closeStd)
{
    pid_t pid = ::fork();
    if (pid != 0) return pid;
    resetSignalsForExec();
    if (closeStd) {
        ::close(0);
        ::close(1);
    }
    std::string fd = std::to_string(readyFd);
    ::setenv("PW_PLAT_SIGNAL_HELPER", mode, 1);
    ::setenv("PW_PLAT_READY_FD", fd.c_str(), 1);
    ::execl("/proc/self/exe", "plat_signal_test", "--gtest_also_run_disabled_tests",
            "--gtest_filter=PlatSignalHelper.DISABLED_Run", static_cast<char*>(nullptr));
    ::_exit(127);
}

int waitExit(pid_t pid)
{
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1000;
    if (WIFSIGNALED(status)) return -WTERMSIG(status);
    return WEXITSTATUS(status);
}

TEST(PlatSignal, ClosedStandardDescriptorsOpenOnDevNull)
{
    if (helperMode()) GTEST_SKIP();
    pid_t pid = spawnHelper("stdfds", -1, true);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(waitExit(pid), 0);
}

TEST(PlatSignal, SigintWithoutHandlerExitsWithZero)
{
    if (helperMode()) GTEST_SKIP();
    int p[2];
    ASSERT_EQ(::pipe(p), 0); // inherited by the helper
    pid_t pid = spawnHelper("idle", p[1], false);
    ASSERT_GT(pid, 0);
    ::close(p[1]);
    char c = 0;
    ASSERT_EQ(::read(p[0], &c, 1), 1);
    ::close(p[0]);
    ASSERT_EQ(::kill(pid, SIGINT), 0);
    EXPECT_EQ(waitExit(pid), 0);
}

// In a freshly started copy of this program, whose signal thread takes the
// signals sent to the process.
TEST(PlatSignal, RecordedHandlerRunsOnSignalThread)
{
    if (helperMode()) GTEST_SKIP();
    int p[2];
    ASSERT_EQ(::pipe(p), 0); // the write end is inherited by the helper
    pid_t pid = spawnHelper("record", p[1], false);
    ASSERT_GT(pid, 0);
    ::close(p[1]);
    char c = 0;
    ASSERT_EQ(::read(p[0], &c, 1), 1);
    for (int sig : {SIGINT, SIGQUIT}) {
        ASSERT_EQ(::kill(pid, sig), 0);
        char msg[2] = {};
        ASSERT_EQ(::read(p[0], msg, 2), 2) << "no answer to signal " << sig;
        EXPECT_EQ(msg[0], sig);
        EXPECT_EQ(msg[1], 1) << "handler ran off the signal thread";
    }
    ::kill(pid, SIGKILL);
    waitExit(pid);
    ::close(p[0]);
}

void handlerA(int) {}
void handlerB(int) {}

TEST(PlatSignal, RecordingReturnsThePreviousHandler)
{
    if (helperMode()) GTEST_SKIP();
    EXPECT_EQ(BREAK_SIGNAL, SIGQUIT);
    EXPECT_NE(BREAK_SIGNAL, 21);
    for (int sig : {SIGINT, SIGTERM, BREAK_SIGNAL}) {
        EXPECT_TRUE(isConsoleSignal(sig));
        SignalHandler before = NS_PLAT::signal(sig, &handlerA);
        EXPECT_NE(before, SIG_ERR);
        EXPECT_EQ(NS_PLAT::signal(sig, &handlerB), &handlerA);
        EXPECT_EQ(NS_PLAT::signal(sig, before), &handlerB);
        // Nothing is installed with the system: the signal stays blocked for the signal thread.
        struct sigaction sa {};
        ASSERT_EQ(::sigaction(sig, nullptr, &sa), 0);
        EXPECT_EQ(sa.sa_handler, SIG_DFL);
    }
    // The Windows number of the break signal is SIGTTIN here: refused, never installed.
    errno = 0;
    EXPECT_EQ(NS_PLAT::signal(21, &handlerA), SIG_ERR);
    EXPECT_EQ(errno, EINVAL);
    struct sigaction sa {};
    ASSERT_EQ(::sigaction(21, nullptr, &sa), 0);
    EXPECT_EQ(sa.sa_handler, SIG_DFL);
}

TEST(PlatSignal, ConsoleSignalsBlockedInEveryThread)
{
    if (helperMode()) GTEST_SKIP();
    auto blocked = []() {
        sigset_t mask;
        ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
        return sigismember(&mask, SIGINT) == 1 && sigismember(&mask, SIGTERM) == 1 && sigismember(&mask, SIGQUIT) == 1;
    };
    EXPECT_TRUE(blocked());
    bool inThread = false;
    std::thread([&]() { inThread = blocked(); }).join();
    EXPECT_TRUE(inThread);
    EXPECT_NE(signalThreadId(), 0u);
}

std::atomic<int> g_routed{0};
std::atomic<int> g_recorded{0};
void routed(int sig)
{
    g_routed = sig;
}
void recorded(int sig)
{
    g_recorded = sig;
}

TEST(PlatSignal, ARoutedSignalPassesTheRecordedHandler)
{
    if (helperMode()) GTEST_SKIP();
    g_routed = 0;
    g_recorded = 0;
    const SignalHandler before = NS_PLAT::signal(SIGTERM, &recorded);
    EXPECT_EQ(setSignalRoute(SIGTERM, &routed), nullptr);
    // A handler recorded while the route is set does not take the signal.
    EXPECT_EQ(NS_PLAT::signal(SIGTERM, &recorded), &recorded);
    raiseSignal(SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (g_routed.load() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(g_routed.load(), SIGTERM);
    EXPECT_EQ(g_recorded.load(), 0);
    EXPECT_EQ(setSignalRoute(SIGTERM, nullptr), &routed);

    EXPECT_EQ(setSignalRoute(SIGHUP, &routed), SIG_ERR);
    EXPECT_EQ(setSignalRoute(SIGTERM, SIG_IGN), SIG_ERR);
    NS_PLAT::signal(SIGTERM, before);
}

} // namespace
