#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "plat_process.h"

using namespace NS_PLAT;

TEST(PlatProcess, ExecutablePathIsThisProgram)
{
    std::string path = executablePath();
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(path.front(), '/');
    EXPECT_NE(path.find("plat_process_test"), std::string::npos);
    EXPECT_EQ(::access(path.c_str(), X_OK), 0);
}

TEST(PlatProcess, TickCountIsMonotonicMilliseconds)
{
    uint64_t a = tickCountMs();
    ::usleep(20000);
    uint64_t b = tickCountMs();
    // One millisecond of slack below the 20 ms slept.
    EXPECT_GE(b - a, 19u);
    // Read after b, so it may be later but not earlier.
    EXPECT_GE(tickCountNs() / 1000000u, b);
}

TEST(PlatProcess, IdsNameAndErrorTexts)
{
    EXPECT_EQ(processId(), static_cast<uint32_t>(::getpid()));
    EXPECT_EQ(threadId(), processId()); // the main thread
    uint32_t other = 0;
    std::thread([&]() { other = threadId(); }).join();
    EXPECT_NE(other, threadId());
    char host[HOST_NAME_MAX + 1] = {};
    ::gethostname(host, sizeof(host) - 1);
    EXPECT_EQ(computerName(), host);
    EXPECT_EQ(errorText(ECONNRESET), std::strerror(ECONNRESET));
    errno = EPIPE;
    EXPECT_EQ(lastError(), EPIPE);
    EXPECT_EQ(lastErrorText(), std::strerror(EPIPE));
}

namespace {

uint32_t systemThreadId()
{
    return static_cast<uint32_t>(::syscall(SYS_gettid));
}

// Forks; the child's exit status is 0 when its thread id, asked after the
// fork, is its own (the child's process id) and not the parent's thread's.
int threadIdInForkedChild(uint32_t parentThread)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        const uint32_t id = threadId();
        const bool own = id == static_cast<uint32_t>(::getpid()) && id == systemThreadId() && id != parentThread;
        ::_exit(own && threadId() == id ? 0 : 1);
    }
    if (pid < 0) return -1;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

} // namespace

// The id is kept per thread: each thread sees its own, on every call, and a
// forked child sees its own even though the forking thread had its id cached.
TEST(PlatProcess, ThreadIdIsEachThreadsOwnAndTheForkedChilds)
{
    const uint32_t main = threadId();
    EXPECT_EQ(main, systemThreadId());
    EXPECT_EQ(threadId(), main);

    uint32_t first = 0, again = 0, system = 0;
    std::thread([&]() {
        first = threadId();
        again = threadId();
        system = systemThreadId();
    }).join();
    EXPECT_EQ(first, system);
    EXPECT_EQ(again, system);
    EXPECT_NE(first, main);
    EXPECT_EQ(threadId(), main);

    EXPECT_EQ(threadIdInForkedChild(main), 0);
    EXPECT_EQ(threadId(), main); // the parent's cache is untouched

    // A fork from another thread: the child's one thread is that thread's
    // copy, with the child's id.
    int fromThread = -1;
    std::thread([&]() {
        const uint32_t self = threadId();
        fromThread = threadIdInForkedChild(self);
    }).join();
    EXPECT_EQ(fromThread, 0);
}
