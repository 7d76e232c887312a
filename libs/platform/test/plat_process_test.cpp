/*
 * Compares the process helpers with what the system reports for the same process: its executable
 * path, clock readings, ids, host name and error texts. No state is shared between the tests.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <sys/syscall.h>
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
    EXPECT_EQ(threadId(), processId());  // the main thread
    uint32_t other = 0;
    std::thread([&]() { other = threadId(); }).join();
    EXPECT_NE(other, threadId());
    char host[HOST_NAME_MAX + 1] = {};
    ::gethostname(host, sizeof(host) - 1);
    EXPECT_EQ(computerName(), host);
    EXPECT_EQ(errorText(ECONNRESET), std::strerror(ECONNRESET));
    // No call that may change errno belongs between here and the last check.
    errno = EPIPE;
    EXPECT_EQ(lastError(), EPIPE);
    EXPECT_EQ(lastErrorText(), std::strerror(EPIPE));
}
