// File logger, File and FileUtils::renameFile.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core_readfile.h"
#include "core_checkcapture.h"
#include "core_childprocess.h"
#include "core_tempdir.h"
#include "core_clock.h"
#include "plat_file.h"
#include "plat_process.h"
#include "utl_file.h"
#include "utl_filelogger.h"
#include "utl_fileutils.h"
#include "utl_testsupport.h"

namespace {

using coretest::readFile;
using utltest::exists;
using utltest::logText;
using utltest::makeTempDir;
using utltest::splitLines;

int64_t fileSize(const std::string& path)
{
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    return ec ? -1 : static_cast<int64_t>(size);
}

int makeFolder(const std::string& path)
{
    return NS_PLAT::makeFolder(path.c_str(), 0700);
}

int removeFolder(const std::string& path)
{
    std::error_code ec;
    return std::filesystem::remove(path, ec) ? 0 : -1;
}

int renameFolder(const std::string& from, const std::string& to)
{
    std::error_code ec;
    std::filesystem::rename(from, to, ec);
    return ec ? -1 : 0;
}

// 2021-03-05 07:08:09 UTC
void fixedWall(timespec* out)
{
    out->tv_sec = 1614928089;
    out->tv_nsec = 0;
}

bool onWindows()
{
    return NS_PLAT::platformName().rfind("win", 0) == 0;
}

// The system's text of the error that moving from onto to gives, as the code
// under test reports it.
std::string moveErrorText(const std::string& from, const std::string& to)
{
    return NS_PLAT::errorText(NS_PLAT::moveFile(from.c_str(), to.c_str()));
}

// The folder is the one that the test's children share.
class FileLoggerTest : public pwtest::CheckCapture {
protected:
    void SetUp() override
    {
        CheckCapture::SetUp();
        d_dir = pwtest::sharedTempDir("PW_FILELOGGER_TEST_DIR", "pw-filelogger-");
        ASSERT_FALSE(d_dir.empty());
    }
    std::string d_dir;
};

TEST_F(FileLoggerTest, LinesCarryTheStampWithTheDayTwice)
{
    const std::string dir = d_dir;
    auto r = pwtest::runChild([&] {
        NS_PLAT::setTimeZone("UTC");
        NS_UTL::FileLogger logger(dir, "service.log");
        logText(logger, "first line");
        NS_CORE::SetWallSource(&fixedWall);
        logText(logger, "two\nlines");
        logText(logger, std::string_view("nul\0inside", 10));
        NS_CORE::SetWallSource(nullptr);
        return 0;
    });
    ASSERT_TRUE(r.exitedWith(0)) << r.out << r.err;

    const std::string content = readFile(dir + "/service.log");
    const std::vector<std::string> lines = splitLines(content);
    ASSERT_EQ(lines.size(), 4u) << content;
    const std::regex stamp(R"(^\d{4}-\d\d-(\d\d) \1 \d\d:\d\d:\d\d .*$)");
    EXPECT_TRUE(std::regex_match(lines[0], stamp)) << lines[0];
    EXPECT_TRUE(std::regex_match(lines[0].substr(0, 23) + "x", stamp)) << lines[0];
    EXPECT_EQ(lines[0].substr(23), "first line");
    // The line end inside a message stays as it is.
    EXPECT_EQ(lines[1], "2021-03-05 05 07:08:09 two");
    EXPECT_EQ(lines[2], "lines");
    EXPECT_EQ(lines[3], std::string("2021-03-05 05 07:08:09 nul\0inside", 33));
    EXPECT_EQ(content.back(), '\n');
}

TEST_F(FileLoggerTest, RotatesOnlyPastTheLimit)
{
    const std::string path = d_dir + "/service.log";
    const std::string text = "line that reaches the limit";
    const size_t lineSize = 22 + 1 + text.size() + 1;
    {
        std::ofstream out(path, std::ios::binary);
        out << std::string(5000000 - lineSize, 'a');
    }
    // An older backup is replaced.
    {
        std::ofstream(path + ".old") << "stale";
    }

    NS_UTL::FileLogger logger(d_dir, "service.log");
    logText(logger, text);
    EXPECT_EQ(fileSize(path), 5000000);
    EXPECT_EQ(readFile(path + ".old"), "stale");

    logText(logger, "one more");
    EXPECT_FALSE(exists(path));
    EXPECT_EQ(fileSize(path + ".old"), static_cast<int64_t>(5000000 + lineSize - text.size() + 8));

    logText(logger, "fresh");
    const std::string fresh = readFile(path);
    EXPECT_EQ(fresh.size(), 22 + 1 + 5 + 1u);
    EXPECT_EQ(fresh.substr(23), "fresh\n");
    EXPECT_EQ(pwtest::reports().size(), 0u);
}

TEST_F(FileLoggerTest, NumberedBackupsShiftAndTheOldestGoes)
{
    NS_UTL::FileLogger logger(d_dir, "app.log", 10, 2);
    for (int i = 0; i < 5; ++i) logText(logger, "line " + std::to_string(i));
    // Every line exceeds the limit: each call rotates, keeping .0 to .2.
    EXPECT_FALSE(exists(d_dir + "/app.log"));
    EXPECT_NE(readFile(d_dir + "/app.log.0").find("line 4"), std::string::npos);
    EXPECT_NE(readFile(d_dir + "/app.log.1").find("line 3"), std::string::npos);
    EXPECT_NE(readFile(d_dir + "/app.log.2").find("line 2"), std::string::npos);
    EXPECT_FALSE(exists(d_dir + "/app.log.3"));
    EXPECT_EQ(pwtest::reports().size(), 0u) << lastMessage();
}

TEST_F(FileLoggerTest, MissingFolderLosesTheLineWithOneNoteOnStandardError)
{
    // The sink logs nothing through the logger: no check report, no line.
    const std::string dir = d_dir;
    const std::string file = d_dir + "/missing/service.log";
    const auto r = pwtest::runChild([&] {
        NS_UTL::FileLogger logger(dir + "/missing", "service.log");
        logText(logger, "lost");
        logText(logger, "lost again");
        if (exists(dir + "/missing")) return 2;
        // Once the file opens, lines are written, and a later failure is noted again.
        if (makeFolder(dir + "/missing") != 0) return 3;
        logText(logger, "written");
        if (renameFolder(dir + "/missing", dir + "/moved") != 0) return 4;
        logText(logger, "lost later");
        return pwtest::reports().empty() && pwtest::logLines().empty() ? 0 : 5;
    });
    EXPECT_TRUE(r.exitedWith(0)) << r.status << r.out << r.err;
    const std::string note =
        "UTL::FileLogger::log - cannot open '" + file + "': No such file or directory; lines are lost until it opens\n";
    EXPECT_EQ(r.err, note + note);
    EXPECT_EQ(splitLines(readFile(d_dir + "/moved/service.log")).size(), 1u);
}

TEST_F(FileLoggerTest, FailedRotationIsReportedAndRetried)
{
    const std::string dir = d_dir;
    const auto r = pwtest::runChild([&] {
        NS_UTL::FileLogger logger(dir, "service.log", 10);
        // A folder in the way of the backup makes the move fail.
        if (makeFolder(dir + "/service.log.old") != 0) return 2;
        if (makeFolder(dir + "/service.log.old/x") != 0) return 3;
        logText(logger, "first line");
        logText(logger, "second line");
        if (splitLines(readFile(dir + "/service.log")).size() != 2u) return 4;
        // Without it the next line's move goes through.
        if (removeFolder(dir + "/service.log.old/x") != 0 || removeFolder(dir + "/service.log.old") != 0) return 5;
        logText(logger, "third line");
        return pwtest::reports().empty() && pwtest::logLines().empty() ? 0 : 6;
    });
    EXPECT_TRUE(r.exitedWith(0)) << r.status << r.out << r.err;
    // The system's text of a move onto a folder.
    std::ofstream(d_dir + "/probe") << "x";
    ASSERT_EQ(makeFolder(d_dir + "/probe.old"), 0);
    ASSERT_EQ(makeFolder(d_dir + "/probe.old/x"), 0);
    const std::string why = moveErrorText(d_dir + "/probe", d_dir + "/probe.old");
    if (!onWindows()) {
        EXPECT_EQ(why, "Is a directory");
    }
    EXPECT_EQ(r.err, "UTL::FileLogger::log - failed renaming " + d_dir + "/service.log to " + d_dir +
                         "/service.log.old: " + why + "; the file keeps growing until it can\n");
    EXPECT_EQ(splitLines(readFile(d_dir + "/service.log.old")).size(), 3u);
    EXPECT_FALSE(exists(d_dir + "/service.log"));
}

TEST_F(FileLoggerTest, AsASinkThatCannotWriteItNeverCallsTheLoggerAgain)
{
    const std::string dir = d_dir;
    const auto r = pwtest::runChild([&] {
        NS_CORE::MasterLogger::setLogImpl(new NS_UTL::FileLogger(dir + "/missing", "service.log"));
        LOGW(NS_CORE::WARN, "lost");
        LOGW(NS_CORE::CRIT, "lost, and on standard output");
        return 0;
    });
    ASSERT_TRUE(r.exitedWith(0)) << r.out << r.err;
    EXPECT_EQ(r.err.find("called recursively"), std::string::npos) << r.err;
    EXPECT_EQ(r.err, "UTL::FileLogger::log - cannot open '" + d_dir +
                         "/missing/service.log': No such file or directory; lines are lost until it opens\n");
    EXPECT_EQ(r.out, "[CRIT] lost, and on standard output\n");
}

TEST_F(FileLoggerTest, AsTheLoggerSink)
{
    const std::string dir = d_dir;
    // The sink is set for the whole process, so this happens in a child and the test program keeps
    // its own.
    auto r = pwtest::runChild([&] {
        // The logger takes ownership of its sink.
        NS_CORE::MasterLogger::setLogImpl(new NS_UTL::FileLogger(dir, "service.log"));
        LOGW(NS_CORE::WARN, "through the logger");
        return 0;
    });
    ASSERT_TRUE(r.exitedWith(0)) << r.out << r.err;
    // The blank before the text and the line end after it show that the message follows a stamp
    // and closes its line.
    EXPECT_NE(readFile(dir + "/service.log").find(" through the logger\n"), std::string::npos);
}

class FileTest : public pwtest::CheckCapture {
protected:
    void SetUp() override
    {
        CheckCapture::SetUp();
        d_dir = makeTempDir();
    }
    std::string d_dir;
};

TEST_F(FileTest, OpenWriteSizeClose)
{
    NS_UTL::File f;
    EXPECT_FALSE(f.isOpen());
    EXPECT_TRUE(f.name().empty());
    ASSERT_TRUE(f.open(d_dir + "/a"));
    // These are the values used when open() gets just a path. 384 is 0600 in octal: read and write
    // for the owner alone.
    EXPECT_EQ(f.flags(), 167u);
    EXPECT_EQ(f.mode(), 384u);
    EXPECT_EQ(f.write("hello", 5), 5);
    EXPECT_EQ(f.write("!", 1), 1);
    // written() adds up the bytes since the open, 5 + 1, while size() tells the length of the
    // file.
    EXPECT_EQ(f.written(), 6u);
    EXPECT_EQ(f.size(), 6);
    // Closing clears the flags, the counter and the name, so the object can be opened again.
    f.close();
    EXPECT_FALSE(f.isOpen());
    EXPECT_EQ(f.flags(), 0u);
    EXPECT_EQ(f.written(), 0u);
    EXPECT_TRUE(f.name().empty());
    // Reopening appends.
    ASSERT_TRUE(f.open(d_dir + "/a"));
    // The six bytes from before are still there, so one more makes seven.
    f.write("x", 1);
    EXPECT_EQ(f.size(), 7);
    EXPECT_EQ(pwtest::reports().size(), 0u);
}

TEST_F(FileTest, SecondOpenIsRefusedAndKeepsTheFirst)
{
    NS_UTL::File f;
    ASSERT_TRUE(f.open(d_dir + "/a"));
    // The refusal comes before the file system is touched: /b must not exist afterwards, and the
    // first file stays open under its name.
    EXPECT_FALSE(f.open(d_dir + "/b"));
    ASSERT_EQ(pwtest::reports().size(), 1u);
    EXPECT_EQ(pwtest::reports()[0].message, "can't open '" + d_dir + "/b', '" + d_dir + "/a' already open");
    EXPECT_EQ(f.name(), d_dir + "/a");
    EXPECT_TRUE(f.isOpen());
    EXPECT_FALSE(exists(d_dir + "/b"));
}

TEST_F(FileTest, ClosedFileRefusesWriteAndSize)
{
    NS_UTL::File f;
    // Each call on a closed file returns -1 and files a report, hence two.
    EXPECT_EQ(f.write("x", 1), -1);
    EXPECT_EQ(f.size(), -1);
    EXPECT_EQ(pwtest::reports().size(), 2u);
    EXPECT_EQ(NS_UTL::File::fileSize(-1), -1);
}

TEST_F(FileTest, FailedOpenIsLoggedUnlessSwitchedOff)
{
    NS_UTL::File f;
    EXPECT_FALSE(f.open(d_dir + "/no/such"));
    ASSERT_EQ(pwtest::logLines().size(), 1u);
    EXPECT_NE(pwtest::logLines()[0].find("File:openFile(" + d_dir + "/no/such,167,384) - failed opening"),
              std::string::npos);
    // The open still fails, but the number of log lines stays at one.
    f.setLogErrors(false);
    EXPECT_FALSE(f.open(d_dir + "/no/such"));
    EXPECT_EQ(pwtest::logLines().size(), 1u);
}

TEST_F(FileTest, RenameReplacesAnExistingTarget)
{
    {
        std::ofstream(d_dir + "/from") << "new";
    }
    {
        std::ofstream(d_dir + "/to") << "old content";
    }
    EXPECT_TRUE(NS_UTL::FileUtils::renameFile(d_dir + "/from", d_dir + "/to"));
    EXPECT_EQ(readFile(d_dir + "/to"), "new");
    EXPECT_FALSE(exists(d_dir + "/from"));
}

TEST_F(FileTest, RenameOfAMissingFileLogsAtInfo)
{
    EXPECT_FALSE(NS_UTL::FileUtils::renameFile(d_dir + "/none", d_dir + "/to"));
    ASSERT_EQ(pwtest::logLines().size(), 1u);
    // The system's text of a move of a missing file.
    const std::string why = moveErrorText(d_dir + "/none", d_dir + "/to");
    if (!onWindows()) {
        EXPECT_EQ(why, "No such file or directory");
    }
    EXPECT_NE(pwtest::logLines()[0].find("'" + d_dir + "/none'=>'" + d_dir + "/to' failed : " + why), std::string::npos)
        << pwtest::logLines()[0];
}

} // namespace
