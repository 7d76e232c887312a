// Minidumps on Windows: a dump on request and a dump with an exception's
// details, read back from the file.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <windows.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "core_readfile.h"
#include "core_tempdir.h"
#include "plat_dumpfile.h"
#include "plat_fault.h"
#include "plat_file.h"
#include "plat_process.h"

namespace {

constexpr DWORD k_code = 0xE0504F57; // a software exception of the test's own

struct Written {
    std::string path;
    int error = -1;
};

Written s_written;

// Writes the dump for the exception while it is dispatched, as the guard's
// filter does, and lets the program go on after the raise.
LONG CALLBACK writeOnException(EXCEPTION_POINTERS* pointers)
{
    if (pointers->ExceptionRecord->ExceptionCode != k_code) return EXCEPTION_CONTINUE_SEARCH;
    NS_PLAT::FaultInfo info;
    info.signal = static_cast<int>(pointers->ExceptionRecord->ExceptionCode);
    info.address = pointers->ExceptionRecord->ExceptionAddress;
    info.context = pointers;
    int error = 0;
    const int fd = NS_PLAT::createDumpFile((s_written.path + "/dumps").c_str(),
                                           (s_written.path + "/dumps/exception.dmp").c_str(), error);
    if (fd >= 0) {
        error = NS_PLAT::writeDumpReport(fd, &info, "test");
        NS_PLAT::closeFile(fd);
    }
    s_written.error = error;
    return EXCEPTION_CONTINUE_EXECUTION;
}

class MiniDumpTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        d_dir = coretest::makeTempDir(::testing::TempDir() + "/pw-minidump-");
        ASSERT_FALSE(d_dir.empty());
    }
    std::string d_dir;
};

TEST_F(MiniDumpTest, OnRequestWithoutException)
{
    int error = -1;
    const int fd = NS_PLAT::createDumpFile((d_dir + "/dumps").c_str(), (d_dir + "/dumps/a.dmp").c_str(), error);
    ASSERT_GE(fd, 0) << NS_PLAT::errorText(error);
    EXPECT_EQ(NS_PLAT::writeDumpReport(fd, nullptr, "test"), 0);
    NS_PLAT::closeFile(fd);
    const pwtest::DumpFacts facts = pwtest::readDump(coretest::readFile(d_dir + "/dumps/a.dmp"));
    EXPECT_TRUE(facts.valid);
    EXPECT_EQ(facts.dumps, 1);
    EXPECT_FALSE(facts.fault);
}

TEST_F(MiniDumpTest, ExceptionDetailsAreInTheDump)
{
    s_written = Written{d_dir, -1};
    PVOID handler = ::AddVectoredExceptionHandler(1, &writeOnException);
    ASSERT_NE(handler, nullptr);
    ::RaiseException(k_code, 0, 0, nullptr);
    ::RemoveVectoredExceptionHandler(handler);
    ASSERT_EQ(s_written.error, 0) << NS_PLAT::errorText(s_written.error);
    const pwtest::DumpFacts facts = pwtest::readDump(coretest::readFile(d_dir + "/dumps/exception.dmp"));
    EXPECT_TRUE(facts.valid);
    EXPECT_TRUE(facts.fault);
    EXPECT_EQ(facts.faultCode, k_code);
}

TEST_F(MiniDumpTest, FolderInTheWayIsTheSystemsError)
{
    // A file where the folder should be.
    const int blocker = NS_PLAT::openFile((d_dir + "/dumps").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(blocker, 0);
    NS_PLAT::closeFile(blocker);
    int error = 0;
    EXPECT_LT(NS_PLAT::createDumpFile((d_dir + "/dumps").c_str(), (d_dir + "/dumps/a.dmp").c_str(), error), 0);
    EXPECT_NE(error, 0);
    EXPECT_FALSE(NS_PLAT::errorText(error).empty()) << error;
}

TEST(MiniDumpPath, ExecutablePathRawIsTheExecutablesPath)
{
    char raw[4096];
    const size_t n = NS_PLAT::executablePathRaw(raw, sizeof(raw));
    EXPECT_GT(n, 0u);
    EXPECT_EQ(std::string(raw, n), NS_PLAT::executablePath());
    char small[4];
    EXPECT_EQ(NS_PLAT::executablePathRaw(small, sizeof(small)), 0u);
    EXPECT_EQ(small[0], 0);
}

TEST(MiniDumpPath, ExecutablePathIntoABufferIsCutToItsSizeLessOne)
{
    const std::string full = NS_PLAT::executablePath();
    ASSERT_GT(full.size(), 5u);
    EXPECT_EQ(NS_PLAT::executablePathInto(full.size() + 1), full);
    EXPECT_EQ(NS_PLAT::executablePathInto(4096), full);
    // The system leaves a cut path unterminated under wine; cut either way.
    EXPECT_EQ(NS_PLAT::executablePathInto(full.size()), full.substr(0, full.size() - 1));
    EXPECT_EQ(NS_PLAT::executablePathInto(5), full.substr(0, 4));
    EXPECT_EQ(NS_PLAT::executablePathInto(1), "");
    EXPECT_EQ(NS_PLAT::executablePathInto(0), "");
}

std::atomic<int> s_invalidParameters{0};
std::atomic<unsigned> s_invalidLine{1};

void onInvalidParameter(const wchar_t*, const wchar_t*, const wchar_t*, unsigned int line, uintptr_t)
{
    s_invalidLine = line;
    ++s_invalidParameters;
}

TEST(InvalidParameter, TheRuntimeCallsTheHandlerAndTheFunctionFailsWithItsError)
{
    const bool runtimeCalls = NS_PLAT::setInvalidParameterHandler(&onInvalidParameter);
    EXPECT_EQ(::_get_invalid_parameter_handler(), &onInvalidParameter);
    // A runtime function that checks its arguments, given no target, fails
    // with its error after the handler has returned.
    char* volatile target = nullptr;
    const int before = s_invalidParameters.load();
    EXPECT_EQ(::strcpy_s(target, 4, "abc"), EINVAL);
    EXPECT_EQ(s_invalidParameters.load(), before + (runtimeCalls ? 1 : 0));
    if (runtimeCalls) {
        // A release runtime passes no texts and line 0.
        EXPECT_EQ(s_invalidLine.load(), 0u);
    }
}

} // namespace
