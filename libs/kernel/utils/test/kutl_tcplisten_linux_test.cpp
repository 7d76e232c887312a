// The TCP listener on Linux: out of descriptors under a lowered descriptor
// limit, and port 34500 itself in a private network namespace.

#include <arpa/inet.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "kern_repeattimer.h"
#include "kutl_testsupport.h"
#include "plat_process.h"
#include "plat_socket.h"

using kerntest::countLines;
using kerntest::FakeClock;
using kerntest::reports;
using kutltest::connectTo;
using kutltest::holdPort;
using kutltest::ListenTest;
using kutltest::Owner;
using kutltest::portOf;
using NS_KERN::SOCKET;

// Out of descriptors: accept fails with EMFILE while the connection waits in
// the queue. The loop must not spin on the readable socket meanwhile, and once
// a descriptor frees the waiting connection is accepted normally.
TEST_F(ListenTest, OutOfDescriptorsTheLoopIdlesAndAcceptsOnceOneFrees)
{
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers' run-time checks open descriptors of their own (a pipe
    // to probe memory), which the lowered limit refuses.
    GTEST_SKIP() << "needs descriptors that the sanitizers' checks take";
#endif
    Owner owner;
    NS_KUTL::TcpListen listener(&owner);
    listener.listen(0, htonl(INADDR_LOOPBACK));
    ASSERT_TRUE(listener.isListening());
    const uint16_t port = static_cast<uint16_t>(listener.boundPort());

    // The client runs in a child forked before the limit drops, so that it
    // can still make its socket.
    int go[2], ready[2], done[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(done), 0);
    std::fflush(nullptr);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only the parent writes: should it end early, the reads see the end.
        ::close(go[1]);
        ::close(ready[0]);
        ::close(done[1]);
        char c;
        if (::read(go[0], &c, 1) != 1) ::_exit(1);
        const int s = connectTo(port, false);
        const uint16_t local = s >= 0 ? portOf(s) : 0;
        (void)!::write(ready[1], &local, sizeof(local));
        (void)!::read(done[0], &c, 1);
        ::_exit(0);
    }

    ::close(go[0]);
    ::close(ready[1]);
    ::close(done[0]);
    // Whatever happens below: the limit comes back, the child ends.
    rlimit original{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
    struct Restore {
        rlimit limit;
        pid_t child;
        int go, ready, done;
        ~Restore()
        {
            ::setrlimit(RLIMIT_NOFILE, &limit);
            for (int fd : {go, ready, done}) ::close(fd);
            int status = 0;
            ::waitpid(child, &status, 0);
        }
    } restore{original, child, go[1], ready[0], done[1]};

    // Every descriptor below the limit in use: the next one the process asks
    // for fails with EMFILE.
    const int lowestFree = ::dup(0);
    ASSERT_GE(lowestFree, 0);
    ::close(lowestFree);
    rlimit lowered = original;
    lowered.rlim_cur = static_cast<rlim_t>(lowestFree);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    EXPECT_LT(::dup(0), 0);

    (void)!::write(go[1], "g", 1);
    uint16_t clientPort = 0;
    ASSERT_EQ(::read(ready[0], &clientPort, sizeof(clientPort)), static_cast<ssize_t>(sizeof(clientPort)));
    ASSERT_NE(clientPort, 0);

    const uint64_t passesBefore = d_kernel->passCount();
    EXPECT_FALSE(runFor(1000)); // nothing can be accepted: the deadline ends the run
    const uint64_t passes = d_kernel->passCount() - passesBefore;
    EXPECT_LE(passes, 50u) << passes;
    EXPECT_TRUE(owner.got.empty());
    EXPECT_TRUE(listener.isAcceptPaused());
    EXPECT_EQ(countLines("^\\[WARN\\] error accepting socket on port 0 \\(24:Too many open files\\) \\[1 times"), 1);

    // A descriptor frees: the waiting connection is accepted as usual.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &original), 0);
    EXPECT_TRUE(runFor(10000));
    ASSERT_EQ(owner.got.size(), 1u);
    EXPECT_EQ(ntohs(owner.got[0].peer.sin_port), clientPort);
    EXPECT_FALSE(listener.isAcceptPaused());

    // And the next one too, read interest being back.
    owner.stopAt = 2;
    const int next = connectTo(port, false);
    ASSERT_GE(next, 0);
    EXPECT_TRUE(runFor(10000));
    EXPECT_EQ(owner.got.size(), 2u);
    EXPECT_TRUE(reports().empty());

    ::close(next);
}

// Port 34500 in a private network namespace -------------------------------------

namespace {

int namespaceChild()
{
    FakeClock::install();
    char prog[] = "kutl_tcplisten_test", d[] = "d", tcpio[] = "TCPIO";
    char* argv[] = {prog, d, tcpio};
    NS_KERN::StdKernel kernel(3, argv);
    kernel.setCatchSignals(false);
    auto* queue = static_cast<NS_KERN::TimerPriorityQueue*>(NS_KERN::TimerManager::timerManager());

    // Another process holds the port.
    int ready[2], release[2];
    if (::pipe(ready) != 0 || ::pipe(release) != 0) return 10;
    std::fflush(nullptr);
    const pid_t holder = ::fork();
    if (holder == 0) {
        const int s = holdPort(INADDR_ANY, 34500);
        char c = s >= 0 ? 'y' : 'n';
        (void)!::write(ready[1], &c, 1);
        (void)!::read(release[0], &c, 1);
        ::_exit(0);
    }
    char c = 0;
    if (::read(ready[0], &c, 1) != 1 || c != 'y') return 11;

    Owner owner;
    NS_KUTL::TcpListen listener(&owner);
    listener.listen(34500, 0);
    if (listener.isListening()) return 12;
    for (int retry = 1; retry <= 3; ++retry) {
        if (retry == 3) {
            (void)!::write(release[1], "x", 1);
            ::waitpid(holder, nullptr, 0);
        }
        FakeClock::advance(listener.retryTimer().handle().interval());
        queue->runAllTimers();
    }
    if (!listener.isListening()) return 13;
    FakeClock::uninstall();
    std::fflush(nullptr);
    if (std::FILE* ss = ::popen("ss -ltn", "r")) {
        char line[512];
        while (std::fgets(line, sizeof(line), ss)) std::printf("ss: %s", line);
        ::pclose(ss);
    }
    const int client = connectTo(34500, false);
    if (client < 0) return 14;
    bool timedOut = false;
    NS_KERN::RepeatTimer deadline("deadline");
    deadline.d_callback = [&] {
        timedOut = true;
        kernel.setStillRunning(false);
        return false;
    };
    deadline.start(10000);
    kernel.run();
    if (timedOut || owner.got.size() != 1 || ntohs(owner.got[0].peer.sin_port) != portOf(client)) return 15;
    std::printf("accepted from %s:%u\n", inet_ntoa(owner.got[0].peer.sin_addr), ntohs(owner.got[0].peer.sin_port));
    ::close(client);
    return 0;
}

} // namespace

TEST(ListenNamespace, DISABLED_Child)
{
    if (!std::getenv("KUTL_NAMESPACE_CHILD")) GTEST_SKIP();
    kerntest::Capture::SetUpTestSuite();
    NS_CORE::MasterLogger::setConsole(NS_CORE::INFO, true);
    const int code = namespaceChild();
    std::fflush(nullptr);
    if (code != 0) ::_exit(code);
}

TEST(ListenNamespace, Port34500ListensWithBacklogFiveAfterTheHolderLeaves)
{
    if (std::system("unshare -n true > /dev/null 2>&1") != 0) GTEST_SKIP() << "no network namespaces here";
    const std::string self = NS_PLAT::executablePath();
    const std::string cmd = "KUTL_NAMESPACE_CHILD=1 unshare -n sh -c 'ip link set lo up && exec \"$0\" "
                            "--gtest_filter=ListenNamespace.DISABLED_Child --gtest_also_run_disabled_tests' '" +
                            self + "' 2>&1";
    std::FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    const int status = ::pclose(p);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    EXPECT_TRUE(std::regex_search(out, std::regex("ss: LISTEN +0 +5 +0\\.0\\.0\\.0:34500 "))) << out;
    EXPECT_NE(out.find("[TCPIO] KUTL::TcpListen::listenImpl(34500,0.0.0.0)\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[TCPIO]  - binding\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[TCPIO]  - listening (5 concurrent)\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[CRIT] KUTL::TcpListen::listenImpl(34500,0.0.0.0) - failed binding socket\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("[INFO] KUTL::TcpListen::retry - success listening on port 34500 (0.0.0.0) after 3 retries\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("accepted from 127.0.0.1:"), std::string::npos) << out;
}
