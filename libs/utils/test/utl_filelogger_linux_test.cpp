// File logger and FileUtils::renameFile on Linux: the file's mode whatever
// the umask, the system calls of each line (under strace), and a move across
// file systems keeping the mode.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "core_checkcapture.h"
#include "core_readfile.h"
#include "core_tempdir.h"
#include "utl_filelogger.h"
#include "utl_fileutils.h"
#include "utl_testsupport.h"

namespace {

using coretest::readFile;
using utltest::exists;
using utltest::logText;
using utltest::makeTempDir;
using utltest::splitLines;

class FileLoggerTest : public pwtest::CheckCapture {
protected:
    void SetUp() override
    {
        CheckCapture::SetUp();
        d_dir = makeTempDir();
    }
    std::string d_dir;
};

TEST_F(FileLoggerTest, FileIsCreatedOwnerOnly)
{
    const mode_t old = ::umask(0);
    NS_UTL::FileLogger logger(d_dir, "service.log");
    logText(logger, "x");
    ::umask(old);
    struct stat st {};
    ASSERT_EQ(::stat((d_dir + "/service.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Run on its own (under strace) by the test below.
TEST(FileLoggerHelper, DISABLED_WriteThreeLines)
{
    const char* dir = std::getenv("PW_FILELOGGER_DIR");
    ASSERT_NE(dir, nullptr);
    NS_UTL::FileLogger logger(dir, "service.log");
    for (int i = 0; i < 3; ++i) logText(logger, "traced line");
}

TEST_F(FileLoggerTest, EachLineIsOpenedWrittenCommittedAndClosed)
{
    if (std::system("strace -o /dev/null true >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace cannot trace here";
    char exe[4096];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    ASSERT_GT(n, 0);
    exe[n] = 0;
    const std::string trace = d_dir + "/trace.txt";
    const std::string cmd = "PW_FILELOGGER_DIR='" + d_dir + "' strace -o '" + trace +
                            "' -e trace=open,openat,write,fsync,close '" + exe +
                            "' --gtest_also_run_disabled_tests --gtest_filter=FileLoggerHelper.DISABLED_WriteThreeLines"
                            " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);

    // The calls on the log file's descriptor, in order.
    const std::string logPath = d_dir + "/service.log";
    std::vector<std::string> calls;
    int fd = -1;
    const std::regex openRe("^open(at)?\\(.*\"" + logPath + "\", [^)]*\\) = (\\d+)");
    std::smatch m;
    for (const std::string& line : splitLines(readFile(trace))) {
        if (std::regex_search(line, m, openRe)) {
            fd = std::stoi(m[2]);
            calls.push_back("open");
            continue;
        }
        if (fd < 0) continue;
        const std::string prefix = "(" + std::to_string(fd) + ",";
        const std::string closePrefix = "(" + std::to_string(fd) + ")";
        for (const char* call : {"write", "fsync", "close"}) {
            const std::string c = call;
            if (line.rfind(c + prefix, 0) == 0 || line.rfind(c + closePrefix, 0) == 0) {
                calls.push_back(c);
                if (c == "close") fd = -1;
            }
        }
    }
    const std::vector<std::string> once = {"open", "write", "fsync", "close"};
    std::vector<std::string> expected;
    for (int i = 0; i < 3; ++i) expected.insert(expected.end(), once.begin(), once.end());
    EXPECT_EQ(calls, expected);
}

class FileTest : public FileLoggerTest {};

TEST_F(FileTest, RenameAcrossFileSystemsCopies)
{
    std::string other;
    for (const char* cand : {"/dev/shm", "/run", "/var/tmp"}) {
        struct stat a {
        }, b{};
        if (::stat(cand, &a) == 0 && ::stat(d_dir.c_str(), &b) == 0 && a.st_dev != b.st_dev &&
            ::access(cand, W_OK) == 0) {
            other = cand;
            break;
        }
    }
    if (other.empty()) GTEST_SKIP() << "no second file system to move to";
    const std::string target = makeTempDir(other);
    {
        std::ofstream(d_dir + "/from") << "moved across";
    }
    ::chmod((d_dir + "/from").c_str(), 0600);
    {
        std::ofstream(target + "/to") << "older";
    }
    EXPECT_TRUE(NS_UTL::FileUtils::renameFile(d_dir + "/from", target + "/to"));
    EXPECT_EQ(readFile(target + "/to"), "moved across");
    EXPECT_FALSE(exists(d_dir + "/from"));
    struct stat st {};
    ASSERT_EQ(::stat((target + "/to").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::system(("rm -rf '" + target + "'").c_str());
}

} // namespace
