// Folder table and working folder. The working-folder cases run a copy of this
// program placed in the folder under test.

#include <gtest/gtest.h>

#include <fcntl.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "core_checkcapture.h"
#include "core_childprocess.h"
#include "core_dir.h"
#include "core_paths.h"
#include "core_readfile.h"
#include "core_tempdir.h"
#include "plat_file.h"
#include "plat_process.h"

namespace {

namespace fs = std::filesystem;
using NS_CORE::Dir;
using NS_CORE::Paths;

// This test program's path, as the build wrote it.
std::string builtPath()
{
    // canonical() resolves symbolic links, so the result can be compared with the path of the
    // running program; it throws when the file does not exist.
    return fs::canonical(PORTWELL_BINARY_DIR "/tests/core_dir_test" PORTWELL_EXE_SUFFIX).string();
}

std::string currentDir()
{
    // The error_code form gives "" instead of throwing when the working folder cannot be read.
    std::error_code ec;
    const fs::path p = fs::current_path(ec);
    return ec ? std::string() : p.string();
}

// A folder and a name joined by the system's separator.
std::string join(const std::string& folder, const std::string& name)
{
    return folder + Dir::separator() + name;
}

// Prints every log line on standard output.
class StdoutSink : public NS_CORE::LogImpl {
public:
    void log(NS_CORE::LogType, uint32_t, const char*, uint8_t, std::string_view text) override
    {
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fputc('\n', stdout);
        // Flushed line by line, so the text reaches the parent even if the process ends abruptly.
        std::fflush(stdout);
    }
};

// Run by the tests below in a copy of this program.
TEST(DirHelper, DISABLED_SetWorkingFolder)
{
    // The name comes through the environment because the arguments belong to the test framework.
    // Without the variable the helper fails, so it has to be started by runCopy.
    const char* rel = std::getenv("PW_DIR_REL");
    ASSERT_NE(rel, nullptr);
    NS_CORE::MasterLogger::setLogImpl(new StdoutSink);
    std::string installation;
    // Asked before the working folder changes, so the answer reflects the folder the program was
    // started in.
    const bool found = Dir::getInstallationDir(rel, installation);
    const bool ok = Dir::setCurrentDirRelativeToModuleDir(rel);
    // The two values are printed back to back because the tests search for "result=...\ncwd=..."
    // as one piece.
    std::printf("result=%d\ncwd=%s\n", ok ? 1 : 0, currentDir().c_str());
    std::printf("installation=%d:%s\n", found ? 1 : 0, installation.c_str());
}

// Copies this program into folder and runs the helper there, started in startDir.
NS_PLAT::ChildRun runCopy(const std::string& folder, const std::string& rel, const std::string& startDir)
{
    const std::string copy = join(folder, "prog" PORTWELL_EXE_SUFFIX);
    // Errors go into ec instead of being thrown. If the copy cannot be made, the helper's output
    // is missing and the caller's search for its text fails.
    std::error_code ec;
    fs::create_directories(folder, ec);
    fs::copy_file(NS_PLAT::executablePath(), copy, fs::copy_options::overwrite_existing, ec);
    NS_PLAT::ProgramStart start;
    start.program = copy;
    start.args = {"--gtest_also_run_disabled_tests", "--gtest_filter=DirHelper.DISABLED_SetWorkingFolder"};
    start.folder = startDir;
    start.environment = {{"PW_DIR_REL", rel}};
    return NS_PLAT::runProgram(start);
}

class DirTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string tmpl = coretest::makeTempDir("/tmp/pw-dir-");
        ASSERT_FALSE(tmpl.empty());
        std::error_code ec;
        // Resolves a temporary folder that is a symbolic link. The child reports its real working
        // folder, which would otherwise differ from the expected text.
        d_root = fs::canonical(tmpl, ec).string();
        ASSERT_FALSE(ec) << ec.message();
        // One level below the root, so that the parent of the program's folder differs from
        // d_root, where the child starts. A change of folder can then be told from none.
        d_x = join(d_root, "x");
        ASSERT_TRUE(fs::create_directory(d_x, ec)) << ec.message();
    }
    std::string d_root, d_x;
};

TEST_F(DirTest, BinMakesItsParentTheWorkingFolder)
{
    // The program sits in x/bin and starts in the root; cutting "bin" must move it to x.
    const NS_PLAT::ChildRun r = runCopy(join(d_x, "bin"), "bin", d_root);
    EXPECT_TRUE(NS_PLAT::childExitedWith(r, 0)) << r.out;
    EXPECT_NE(r.out.find("result=1\ncwd=" + d_x + "\n"), std::string::npos) << r.out;
}

TEST_F(DirTest, OtherFolderIsLoggedAndKept)
{
    // "tools" does not end in "bin", so the working folder stays at the root. The helper prints
    // that result without asserting it, so its exit code is still 0.
    const NS_PLAT::ChildRun r = runCopy(join(d_x, "tools"), "bin", d_root);
    EXPECT_TRUE(NS_PLAT::childExitedWith(r, 0)) << r.out;
    EXPECT_NE(r.out.find("'bin' not in '" + join(d_x, "tools") + "'\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("result=0\ncwd=" + d_root + "\n"), std::string::npos) << r.out;
}

TEST_F(DirTest, TrailingNameIsCutWhereverItEnds)
{
    // The name is matched as text, not as a whole path component: "cabin" minus "bin" leaves "ca",
    // which must exist for the change of folder to succeed.
    ASSERT_TRUE(fs::create_directory(join(d_x, "ca")));
    const NS_PLAT::ChildRun r = runCopy(join(d_x, "cabin"), "bin", d_root);
    EXPECT_NE(r.out.find("result=1\ncwd=" + join(d_x, "ca") + "\n"), std::string::npos) << r.out;
}

TEST_F(DirTest, NameLongerThanTheFolderIsLoggedNotThrown)
{
    // 5004 characters, far more than the program's folder. A comparison that starts at the
    // folder's length minus this length would go below zero, so the lengths have to be compared
    // first.
    const std::string rel = join(std::string(5000, 'n'), "bin");
    const NS_PLAT::ChildRun r = runCopy(join(d_x, "bin"), rel, d_root);
    EXPECT_TRUE(NS_PLAT::childExitedWith(r, 0)) << r.out;
    // The name is huge, so a failure prints just the first 300 characters.
    EXPECT_NE(r.out.find("'" + rel + "' not in '" + join(d_x, "bin") + "'"), std::string::npos) << r.out.substr(0, 300);
    EXPECT_NE(r.out.find("result=0\ncwd=" + d_root + "\n"), std::string::npos);
}

TEST_F(DirTest, InstallationFolderIsTheWorkingFolderOrTheParentOfTheExecutables)
{
    ASSERT_TRUE(fs::create_directory(join(d_x, "ca")));
    struct Case {
        std::string folder, rel, installation;
    };
    // A folder that ends in the name loses it; any other folder gives its parent, so x/tools
    // yields x although the working folder would not change there. The empty name also gives the
    // parent, x, and not x/bin itself.
    const std::vector<Case> cases = {
        {join(d_x, "bin"), "bin", d_x},
        {join(d_x, "cabin"), "bin", join(d_x, "ca")},
        {join(d_x, "tools"), "bin", d_x},
        {join(d_x, "bin"), "", d_x},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder + " " + c.rel);
        const NS_PLAT::ChildRun r = runCopy(c.folder, c.rel, d_root);
        EXPECT_NE(r.out.find("installation=1:" + c.installation + "\n"), std::string::npos) << r.out;
    }
}

// These cases run in the test program itself, where the fixture can look at the log lines
// directly.
class DirInProcess : public pwtest::CheckCapture {};

TEST_F(DirInProcess, ModuleFileAndFolder)
{
    std::string file, folder;
    ASSERT_TRUE(Dir::getModuleFilename(file));
    EXPECT_EQ(file, builtPath());
    ASSERT_TRUE(Dir::getModuleDir(folder));
    // Joining must give the file name back exactly, so the folder carries no separator at its end.
    EXPECT_EQ(join(folder, "core_dir_test" PORTWELL_EXE_SUFFIX), file);
}

// A file name is cut from a path at its last separator of either system.
TEST(DirPathCut, BothSeparatorsEndTheFolder)
{
    struct Case {
        const char* path;
        size_t separator;
        const char* name;
    };
    // The later of the two kinds wins in a mixed path: index 19 is a slash behind a backslash at
    // 13, and the row below ends its folder at the backslash. Without a separator the result is
    // npos and the whole text is the name; a separator at the end leaves an empty name.
    const Case cases[] = {
        {"/opt/pw/bin/vel_portwell", 11, "vel_portwell"},
        {"C:\\pw\\bin\\vel_portwell.exe", 9, "vel_portwell.exe"},
        {"Z:\\work/build\\tests/core_dir_test.exe", 19, "core_dir_test.exe"},
        {"Z:/work/build\\core_dir_test", 13, "core_dir_test"},
        {"plain.txt", std::string::npos, "plain.txt"},
        {"", std::string::npos, ""},
        {"/", 0, ""},
        {"\\", 0, ""},
        {"folder\\", 6, ""},
        {"a/b\\", 3, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(Dir::lastSeparator(c.path), c.separator);
        EXPECT_EQ(Dir::fileName(c.path), c.name);
    }
    // Also requires fileName to be usable at compile time.
    static_assert(Dir::fileName("x\\y/z") == "z");
}

TEST_F(DirInProcess, FailedChangeIsLoggedWithTheSystemText)
{
    const std::string before = currentDir();
    EXPECT_FALSE(Dir::setCurrentDir("/no/such/folder"));
    EXPECT_EQ(currentDir(), before);
    // Exactly one line: a failed change must not be logged twice, and the system's reason belongs
    // to the same line.
    ASSERT_EQ(pwtest::logLines().size(), 1u);
    EXPECT_EQ(pwtest::logLines()[0],
              "[WARN] Dir::setCurrentDir: Failed to set working to '/no/such/folder': No such file or directory");
}

TEST_F(DirInProcess, WriteToDescriptor)
{
    const std::string dir = coretest::makeTempDir("/tmp/pw-dir-write-");
    ASSERT_FALSE(dir.empty());
    const std::string path = dir + "/out.bin";
    const int fd = NS_PLAT::openFile(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    // The return value is the number of bytes written. The second write continues where this one
    // stopped, so the file holds six bytes.
    EXPECT_EQ(Dir::write(fd, "abc", 3), 3);
    EXPECT_EQ(Dir::write(fd, "\n\r\n", 3), 3); // bytes, not text: no line ends added
    NS_PLAT::closeFile(fd);
    EXPECT_EQ(coretest::readFile(path), "abc\n\r\n");
}

class PathsTest : public pwtest::CheckCapture {};

TEST_F(PathsTest, UnsetFolderIsACheckFailure)
{
    // Needs a table in which Logs is still unset, so it stands ahead of SetGetAndNames, which
    // fills it: a forked child inherits what the test program has set.
    auto r = pwtest::runChild([] {
        NS_CORE::Assert::setFailureHandler(&pwtest::captureHandler);
        const std::string logs = Paths::logs();
        // Exit code 1 means a path came back or the number of reports was wrong; 2 means the
        // single report had other contents.
        if (!logs.empty() || pwtest::reports().size() != 1) return 1;
        const pwtest::Report& rep = pwtest::reports()[0];
        return rep.condition == "pi.is_set" && rep.message == "Logs" && rep.file == "core_paths" ? 0 : 2;
    });
    EXPECT_TRUE(r.exitedWith(0)) << r.out << r.err;
}

TEST_F(PathsTest, SetGetAndNames)
{
    Paths::setDefaults();
    EXPECT_EQ(Paths::get(Paths::Assets), "assets");
    EXPECT_EQ(Paths::get(Paths::Settings), "settings");
    EXPECT_EQ(Paths::get(Paths::Work), "work");
    EXPECT_EQ(Paths::get(Paths::Temp), "work/tmp");
    EXPECT_EQ(Paths::logs(), "work/logs");
    // The name is appended behind a slash as it stands; "." is not folded away.
    EXPECT_EQ(Paths::get(Paths::Logs, "."), "work/logs/.");
    EXPECT_STREQ(Paths::name(Paths::Logs), "Logs");
    Paths::set(Paths::Logs, "var/log");
    EXPECT_EQ(Paths::get(Paths::Logs, "service.log"), "var/log/service.log");
    // 5 and -1 lie just outside the valid ids. Both throw instead of failing a check, which is why
    // the report count below is 0.
    EXPECT_THROW(Paths::set(static_cast<Paths::Id>(5), "x"), std::out_of_range);
    EXPECT_THROW(Paths::set(static_cast<Paths::Id>(-1), "x"), std::out_of_range);
    EXPECT_EQ(pwtest::reports().size(), 0u);
    // The table is process-wide, so "var/log" would otherwise remain for later tests.
    Paths::setDefaults();
}

} // namespace
