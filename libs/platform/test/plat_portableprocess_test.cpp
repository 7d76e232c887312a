// Programs started beside the caller through the layer's own interface, so
// that the same tests run against each backend (Linux, and Windows under
// wine): their standard streams in files, their exit code, a Ctrl-C sent to
// one of them, and a program that outlives its wait.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "plat_childprocess.h"
#include "plat_process.h"
#include "plat_signal.h"

using namespace NS_PLAT;

namespace {

constexpr const char* k_roleVariable = "PLAT_PROCESS_TEST_ROLE";

std::string readAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void onInterrupt(int sig)
{
    std::printf("interrupted by %d\n", sig);
    std::fflush(stdout);
    std::_Exit(0);
}

class StartedPrograms : public ::testing::Test {
protected:
    void SetUp() override
    {
        d_dir =
            std::filesystem::temp_directory_path() / ("plat-process-" + std::to_string(processId()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(d_dir);
    }
    void TearDown() override
    {
        std::error_code ec;
        std::filesystem::remove_all(d_dir, ec);
    }
    // This test program again, playing the role named.
    bool start(const std::string& role, StartedProgram& program)
    {
        ProgramStart s;
        s.program = executablePath();
        s.args = {"--gtest_filter=StartedProgramRole.DISABLED_Play", "--gtest_also_run_disabled_tests"};
        s.environment = {{k_roleVariable, role}};
        return startProgram(s, out(), err(), program);
    }
    std::string out() const { return (d_dir / "out.txt").string(); }
    std::string err() const { return (d_dir / "err.txt").string(); }
    // Waits up to ms for text in the standard output file.
    bool waitForOutput(const std::string& text, int ms) const
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (readAll(out()).find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }
    std::filesystem::path d_dir;
};

} // namespace

// The roles of the started program.
TEST(StartedProgramRole, DISABLED_Play)
{
    const char* role = std::getenv(k_roleVariable);
    if (!role) GTEST_SKIP();
    const std::string r = role;
    if (r == "streams") {
        std::fputs("to standard output\n", stdout);
        std::fputs("to standard error\n", stderr);
        std::fflush(nullptr);
        std::_Exit(5);
    }
    if (r == "interruptible") {
        NS_PLAT::signal(SIGINT, &onInterrupt);
        std::printf("ready\n");
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::seconds(20));
        std::_Exit(9);
    }
    if (r == "sleeper") {
        std::this_thread::sleep_for(std::chrono::seconds(20));
        std::_Exit(9);
    }
    std::_Exit(99);
}

TEST_F(StartedPrograms, StreamsGoToTheirFilesAndTheExitCodeIsRead)
{
    StartedProgram p;
    ASSERT_TRUE(start("streams", p));
    EXPECT_NE(p.processId, 0u);
    const ChildRun r = waitForProgram(p, 30000);
    EXPECT_EQ(childExitCode(r), 5);
    EXPECT_TRUE(childExitedWith(r, 5));
    EXPECT_NE(readAll(out()).find("to standard output"), std::string::npos) << readAll(out());
    EXPECT_EQ(readAll(out()).find("to standard error"), std::string::npos) << readAll(out());
    EXPECT_NE(readAll(err()).find("to standard error"), std::string::npos) << readAll(err());
}

TEST_F(StartedPrograms, CtrlCReachesTheProgramsHandler)
{
    StartedProgram p;
    ASSERT_TRUE(start("interruptible", p));
    ASSERT_TRUE(waitForOutput("ready", 20000)) << readAll(out()) << readAll(err());
    EXPECT_TRUE(sendConsoleSignal(p, SIGINT));
    const ChildRun r = waitForProgram(p, 15000);
    EXPECT_EQ(childExitCode(r), 0) << readAll(out()) << readAll(err());
    EXPECT_NE(readAll(out()).find("interrupted by " + std::to_string(SIGINT)), std::string::npos) << readAll(out());
    // The caller goes on here, untouched by the signal; a program that was
    // never started takes none.
    EXPECT_FALSE(sendConsoleSignal(StartedProgram(), SIGINT));
}

TEST_F(StartedPrograms, AProgramThatOutlivesItsWaitIsEnded)
{
    StartedProgram p;
    ASSERT_TRUE(start("sleeper", p));
    const auto begin = std::chrono::steady_clock::now();
    const ChildRun r = waitForProgram(p, 300);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10));
    EXPECT_TRUE(r.ran);
    EXPECT_EQ(childExitCode(r), -1);
    EXPECT_TRUE(childEndedAbnormally(r));
}

TEST_F(StartedPrograms, AMissingProgramDoesNotStartOrEndsAsUnexecutable)
{
    ProgramStart s;
    s.program = (d_dir / "no-such-program").string();
    StartedProgram p;
    // Linux forks before it finds out: the child ends with 127.
    if (startProgram(s, out(), err(), p)) {
        EXPECT_EQ(childExitCode(waitForProgram(p, 30000)), 127);
    }
}
