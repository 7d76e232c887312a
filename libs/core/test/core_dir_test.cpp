// Folder table and working folder. The working-folder cases run a copy of this
// program placed in the folder under test.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "core_checkcapture.h"
#include "core_childprocess.h"
#include "core_dir.h"
#include "core_paths.h"
#include "core_tempdir.h"

namespace {

using NS_CORE::Dir;
using NS_CORE::Paths;

std::string selfPath()
{
    char exe[4096];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n <= 0) return std::string();
    exe[n] = 0;
    return exe;
}

std::string currentDir()
{
    char buf[4096];
    return ::getcwd(buf, sizeof(buf)) ? std::string(buf) : std::string();
}

// Prints every log line on standard output.
class StdoutSink : public NS_CORE::LogImpl {
public:
    void log(NS_CORE::LogType, uint32_t, const char*, uint8_t, std::string_view text) override
    {
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }
};

// Run by the tests below in a copy of this program.
TEST(DirHelper, DISABLED_SetWorkingFolder)
{
    const char* rel = std::getenv("PW_DIR_REL");
    ASSERT_NE(rel, nullptr);
    NS_CORE::MasterLogger::setLogImpl(new StdoutSink);
    std::string installation;
    const bool found = Dir::getInstallationDir(rel, installation);
    const bool ok = Dir::setCurrentDirRelativeToModuleDir(rel);
    std::printf("result=%d\ncwd=%s\n", ok ? 1 : 0, currentDir().c_str());
    std::printf("installation=%d:%s\n", found ? 1 : 0, installation.c_str());
}

struct CopyRun {
    int status;
    std::string out;
};

CopyRun runCopy(const std::string& folder, const std::string& rel, const std::string& startDir)
{
    const std::string copy = folder + "/prog";
    std::system(("mkdir -p '" + folder + "' && cp '" + selfPath() + "' '" + copy + "'").c_str());
    const std::string cmd = "cd '" + startDir + "' && PW_DIR_REL='" + rel + "' '" + copy +
                            "' --gtest_also_run_disabled_tests --gtest_filter=DirHelper.DISABLED_SetWorkingFolder";
    CopyRun r{-1, {}};
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) r.out.append(buf, n);
    r.status = ::pclose(p);
    return r;
}

class DirTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string tmpl = coretest::makeTempDir("/tmp/pw-dir-");
        ASSERT_FALSE(tmpl.empty());
        char real[4096];
        ASSERT_NE(::realpath(tmpl.c_str(), real), nullptr);
        d_root = real;
        d_x = d_root + "/x";
        ASSERT_EQ(::mkdir(d_x.c_str(), 0700), 0);
    }
    std::string d_root, d_x;
};

TEST_F(DirTest, BinMakesItsParentTheWorkingFolder)
{
    const CopyRun r = runCopy(d_x + "/bin", "bin", d_root);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("result=1\ncwd=" + d_x + "\n"), std::string::npos) << r.out;
}

TEST_F(DirTest, OtherFolderIsLoggedAndKept)
{
    const CopyRun r = runCopy(d_x + "/tools", "bin", d_root);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("'bin' not in '" + d_x + "/tools'\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("result=0\ncwd=" + d_root + "\n"), std::string::npos) << r.out;
}

TEST_F(DirTest, TrailingNameIsCutWhereverItEnds)
{
    ASSERT_EQ(::mkdir((d_x + "/ca").c_str(), 0700), 0);
    const CopyRun r = runCopy(d_x + "/cabin", "bin", d_root);
    EXPECT_NE(r.out.find("result=1\ncwd=" + d_x + "/ca\n"), std::string::npos) << r.out;
}

TEST_F(DirTest, NameLongerThanTheFolderIsLoggedNotThrown)
{
    const std::string rel = std::string(5000, 'n') + "/bin";
    const CopyRun r = runCopy(d_x + "/bin", rel, d_root);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("'" + rel + "' not in '" + d_x + "/bin'"), std::string::npos) << r.out.substr(0, 300);
    EXPECT_NE(r.out.find("result=0\ncwd=" + d_root + "\n"), std::string::npos);
}

TEST_F(DirTest, InstallationFolderIsTheWorkingFolderOrTheParentOfTheExecutables)
{
    ASSERT_EQ(::mkdir((d_x + "/ca").c_str(), 0700), 0);
    struct Case {
        std::string folder, rel, installation;
    };
    const std::vector<Case> cases = {
        {d_x + "/bin", "bin", d_x},
        {d_x + "/cabin", "bin", d_x + "/ca"},
        {d_x + "/tools", "bin", d_x},
        {d_x + "/bin", "", d_x},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder + " " + c.rel);
        const CopyRun r = runCopy(c.folder, c.rel, d_root);
        EXPECT_NE(r.out.find("installation=1:" + c.installation + "\n"), std::string::npos) << r.out;
    }
}

class DirInProcess : public pwtest::CheckCapture {};

TEST_F(DirInProcess, ModuleFileAndFolder)
{
    std::string file, folder;
    ASSERT_TRUE(Dir::getModuleFilename(file));
    EXPECT_EQ(file, selfPath());
    ASSERT_TRUE(Dir::getModuleDir(folder));
    EXPECT_EQ(folder + "/core_dir_test", file);
    EXPECT_EQ(Dir::separator(), '/');
}

// A file name is cut from a path at its last separator of either system.
TEST(DirPathCut, BothSeparatorsEndTheFolder)
{
    struct Case {
        const char* path;
        size_t separator;
        const char* name;
    };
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
    static_assert(Dir::fileName("x\\y/z") == "z");
}

TEST_F(DirInProcess, FailedChangeIsLoggedWithTheSystemText)
{
    const std::string before = currentDir();
    EXPECT_FALSE(Dir::setCurrentDir("/no/such/folder"));
    EXPECT_EQ(currentDir(), before);
    ASSERT_EQ(pwtest::logLines().size(), 1u);
    EXPECT_EQ(pwtest::logLines()[0],
              "[WARN] Dir::setCurrentDir: Failed to set working to '/no/such/folder': No such file or directory");
}

TEST_F(DirInProcess, WriteToDescriptor)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    EXPECT_EQ(Dir::write(fds[1], "abc", 3), 3);
    char buf[4] = {};
    EXPECT_EQ(::read(fds[0], buf, 3), 3);
    EXPECT_STREQ(buf, "abc");
    ::close(fds[0]);
    ::close(fds[1]);
}

class PathsTest : public pwtest::CheckCapture {};

TEST_F(PathsTest, UnsetFolderIsACheckFailure)
{
    auto r = pwtest::runChild([] {
        NS_CORE::Assert::setFailureHandler(&pwtest::captureHandler);
        const std::string logs = Paths::logs();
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
    EXPECT_EQ(Paths::get(Paths::Logs, "."), "work/logs/.");
    EXPECT_STREQ(Paths::name(Paths::Logs), "Logs");
    Paths::set(Paths::Logs, "var/log");
    EXPECT_EQ(Paths::get(Paths::Logs, "service.log"), "var/log/service.log");
    EXPECT_THROW(Paths::set(static_cast<Paths::Id>(5), "x"), std::out_of_range);
    EXPECT_THROW(Paths::set(static_cast<Paths::Id>(-1), "x"), std::out_of_range);
    EXPECT_EQ(pwtest::reports().size(), 0u);
    Paths::setDefaults();
}

} // namespace
