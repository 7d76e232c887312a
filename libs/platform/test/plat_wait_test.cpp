/*
 * Checks the descriptor set and the select replacement built on it, using socket pairs, loopback
 * TCP and real timeouts. The pattern is to fill the sets, call select, then look at both the
 * returned total and the sets, which select cuts down to their ready members. A set must therefore
 * be filled again before the next wait. The test of the closed descriptor runs in a forked child
 * and reports through its exit code, since assertions made there would not reach the parent.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <limits>
#include <thread>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <memory>
#include <vector>

#include "plat_diagnostics.h"
#include "plat_process.h"
#include "plat_wait.h"

using namespace NS_PLAT;

namespace {

// Owns both ends of a connected stream pair and closes them on destruction. A test that closes an
// end itself must set that member to -1, or the destructor would close a number that may since
// belong to something else.
struct Pair {
    int a = -1, b = -1;
    Pair()
    {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        a = fds[0];
        b = fds[1];
    }
    ~Pair()
    {
        if (a >= 0) ::close(a);
        if (b >= 0) ::close(b);
    }
};

timeval tv(long sec, long usec)
{
    return timeval{sec, usec};
}

TEST(PlatFdSet, AddRemoveContains)
{
    // The sets in these tests are static and keep their content between uses, so each is cleared
    // before it is filled.
    static FdSet s;
    s.clear();
    EXPECT_TRUE(s.empty());
    for (int fd : {5, 7, 3000, 9}) EXPECT_TRUE(s.add(fd));
    EXPECT_TRUE(s.add(7)); // present: no second entry
    EXPECT_EQ(s.count(), 4u);
    EXPECT_TRUE(s.contains(3000));
    EXPECT_TRUE(s.remove(7));
    EXPECT_FALSE(s.remove(7));
    ASSERT_EQ(s.count(), 3u);
    // Removing 7 from 5, 7, 3000, 9 closes the gap and keeps the order of the rest; the last entry
    // is not moved into the hole.
    EXPECT_EQ(s.d_fds[0], 5);
    EXPECT_EQ(s.d_fds[1], 3000);
    EXPECT_EQ(s.d_fds[2], 9);
    s.clear();
    for (uint32_t i = 0; i < FDSET_CAPACITY; ++i) ASSERT_TRUE(s.add(static_cast<int>(i)));
    // With all slots taken a new descriptor is refused and the count stays as it was.
    EXPECT_FALSE(s.add(100000));
    EXPECT_EQ(s.count(), FDSET_CAPACITY);
}

TEST(PlatWait, EmptySetsWaitForTheTimeout)
{
    static FdSet r, w, e;
    r.clear();
    w.clear();
    e.clear();
    timeval t = tv(1, 400000);
    uint64_t start = tickCountMs();
    EXPECT_EQ(NS_PLAT::select(&r, &w, &e, &t), 0);
    // 1 s and 400000 us make 1400 ms; the bound leaves 10 ms for clock granularity. A wait that
    // dropped either field would fall short of it.
    EXPECT_GE(tickCountMs() - start, 1390u);
    timeval t2 = tv(0, 50000);
    start = tickCountMs();
    EXPECT_EQ(NS_PLAT::select(nullptr, nullptr, nullptr, &t2), 0);
    EXPECT_GE(tickCountMs() - start, 49u);
}

TEST(PlatWait, ReadWriteAndExceptionReadiness)
{
    Pair quiet, talking;
    ASSERT_EQ(::write(talking.b, "x", 1), 1);
    static FdSet r, w;
    r.clear();
    w.clear();
    r.add(quiet.a);
    r.add(talking.a);
    w.add(quiet.a);
    timeval t = tv(2, 0);
    // talking.a readable, quiet.a writable: one entry in each set.
    EXPECT_EQ(NS_PLAT::select(&r, &w, nullptr, &t), 2);
    ASSERT_EQ(r.count(), 1u);
    EXPECT_EQ(r.d_fds[0], talking.a);
    ASSERT_EQ(w.count(), 1u);
    EXPECT_EQ(w.d_fds[0], quiet.a);

    // A peer that closed reads as readable (the read returns 0 at once).
    ::close(quiet.b);
    quiet.b = -1;
    r.clear();
    r.add(quiet.a);
    EXPECT_EQ(NS_PLAT::select(&r, nullptr, nullptr, &t), 1);

    // Out-of-band data on TCP is an exceptional condition.
    int l = openSocket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    ASSERT_EQ(::listen(l, 1), 0);
    socklen_t len = sizeof(a);
    ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
    int c = openSocket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    static FdSet lr;
    lr.clear();
    lr.add(l);
    EXPECT_EQ(NS_PLAT::select(&lr, nullptr, nullptr, &t), 1); // connection waiting
    int s = acceptSocket(l, nullptr, nullptr);
    ASSERT_GE(s, 0);
    static FdSet e;
    e.clear();
    e.add(s);
    timeval shortWait = tv(0, 100000);
    EXPECT_EQ(NS_PLAT::select(nullptr, nullptr, &e, &shortWait), 0);
    ASSERT_EQ(::send(c, "!", 1, MSG_OOB), 1);
    // The wait that timed out removed s from the set, so it has to be added again.
    e.clear();
    e.add(s);
    EXPECT_EQ(NS_PLAT::select(nullptr, nullptr, &e, &t), 1);
    ::close(s);
    ::close(c);
    ::close(l);
}

// Few descriptors are matched by a walk, many through a hash table: either
// way a descriptor in two sets is polled once and each set keeps exactly its
// ready members, in order.
TEST(PlatWait, SetsOfEverySizeKeepExactlyTheirReadyMembers)
{
    for (size_t n : {1u, 3u, 16u, 17u, 40u, 300u}) {
        SCOPED_TRACE(n);
        // Held by pointer because a copied Pair would close the same descriptors twice when the
        // vector grows.
        std::vector<std::unique_ptr<Pair>> pairs;
        static FdSet r, w;
        r.clear();
        w.clear();
        for (size_t i = 0; i < n; ++i) {
            pairs.push_back(std::make_unique<Pair>());
            if (i % 2 == 0) {
                ASSERT_EQ(::write(pairs.back()->b, "x", 1), 1);
            }
            ASSERT_TRUE(r.add(pairs.back()->a));
            ASSERT_TRUE(w.add(pairs.back()->a));
        }
        timeval t = tv(2, 0);
        // Pairs with an even index were given a byte. For n = 3 these are pairs 0 and 2, so (3 +
        // 1) / 2 = 2 are readable while all 3 are writable, and select returns 5: a descriptor
        // ready in both sets counts twice.
        const size_t readable = (n + 1) / 2;
        EXPECT_EQ(NS_PLAT::select(&r, &w, nullptr, &t), static_cast<int>(readable + n));
        ASSERT_EQ(r.count(), readable);
        for (size_t i = 0; i < readable; ++i) EXPECT_EQ(r.d_fds[i], pairs[2 * i]->a);
        ASSERT_EQ(w.count(), n);
        for (size_t i = 0; i < n; ++i) EXPECT_EQ(w.d_fds[i], pairs[i]->a);
    }
}

TEST(PlatWait, DescriptorsAbove1024)
{
    rlimit rl{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
    // The fillers, the pair and what is already open must fit below 1300. The soft limit can be
    // raised only up to the hard one without privileges, hence the skip.
    if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < 1300) GTEST_SKIP() << "descriptor limit " << rl.rlim_max;
    rlimit saved = rl;
    if (rl.rlim_cur < 1300) {
        rl.rlim_cur = 1300;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &rl), 0);
    }
    std::vector<int> fillers;
    // open returns the lowest free number, so 1100 fillers push the pair to 1100 or higher, beyond
    // the 1024 that a system fd_set can hold.
    while (fillers.size() < 1100) {
        int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        fillers.push_back(fd);
    }
    {
        Pair p;
        ASSERT_GE(p.a, 1100);
        static FdSet r;
        r.clear();
        r.add(p.a);
        timeval t = tv(0, 100000);
        EXPECT_EQ(NS_PLAT::select(&r, nullptr, nullptr, &t), 0);
        EXPECT_EQ(r.count(), 0u);
        ASSERT_EQ(::write(p.b, "hello", 5), 5);
        r.add(p.a);
        t = tv(5, 0);
        EXPECT_EQ(NS_PLAT::select(&r, nullptr, nullptr, &t), 1);
        ASSERT_EQ(r.count(), 1u);
        EXPECT_EQ(r.d_fds[0], p.a);
    }
    for (int fd : fillers) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved);
}

std::atomic<int> g_lines{0};
std::string g_lastLine;
// Counts warnings and keeps the text of the latest; messages of other levels do not disturb the
// count.
void countLines(int level, const char* text)
{
    if (level == DIAG_WARN) {
        g_lastLine = text;
        g_lines.fetch_add(1);
    }
}

// In a child process: the rate limit of the report is process-wide.
TEST(PlatWait, ClosedDescriptorIsReportedOnceAndHidesNothing)
{
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Each failed check sets its own bit, so the exit status names them: 12 means a wrong
        // write set (4) and a wrong number of warnings (8).
        int rc = 0;
        setDiagnosticHandler(&countLines);
        Pair ready, other;
        if (::write(ready.b, "x", 1) != 1) ::_exit(10);
        // Yields a number that is known to be closed, as long as nothing opens a descriptor before
        // the wait.
        int closed = ::open("/dev/null", O_RDONLY);
        ::close(closed);
        static FdSet r, w;
        r.clear();
        w.clear();
        r.add(closed);
        r.add(ready.a);
        w.add(closed);
        w.add(other.a);
        timeval t = tv(2, 0);
        // The two are ready.a for reading and other.a for writing. The closed descriptor adds
        // nothing to the total, and being in both sets it still causes one warning.
        if (NS_PLAT::select(&r, &w, nullptr, &t) != 2) rc |= 1;
        if (r.count() != 1 || r.d_fds[0] != ready.a) rc |= 2;
        if (w.count() != 1 || w.d_fds[0] != other.a) rc |= 4;
        if (g_lines.load() != 1) rc |= 8;
        if (g_lastLine.find(std::to_string(closed)) == std::string::npos) rc |= 16;
        // Only the closed descriptor: the wait still runs to its timeout,
        // and within the minute nothing more is reported.
        r.clear();
        r.add(closed);
        t = tv(0, 200000);
        uint64_t start = tickCountMs();
        if (NS_PLAT::select(&r, nullptr, nullptr, &t) != 0 || r.count() != 0) rc |= 32;
        if (tickCountMs() - start < 190) rc |= 64;
        if (g_lines.load() != 1) rc |= 128;
        ::_exit(rc);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(PlatWait, HugeTimeoutWaitsForTheDescriptor)
{
    // A timeout near the limit of its type must not wrap into one that has
    // already passed: the wait ends when the peer writes, not at once.
    Pair p;
    std::atomic<bool> waiting{false};
    // The flag and the short sleep make it likely that select is already waiting when the byte
    // arrives.
    std::thread writer([&] {
        while (!waiting.load()) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(::write(p.b, "x", 1), 1);
    });
    static FdSet r;
    r.clear();
    r.add(p.a);
    // Converting these seconds to milliseconds, or adding them to the current time, would overflow
    // a long.
    timeval t = tv(std::numeric_limits<long>::max(), 999999);
    waiting.store(true);
    EXPECT_EQ(NS_PLAT::select(&r, nullptr, nullptr, &t), 1);
    writer.join();
    EXPECT_EQ(r.count(), 1u);
}

} // namespace
