// The fault guard: a fault in a guarded program writes the text dump with the
// fault's details, logs it and journals it.

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string>

#include "core_readfile.h"
#include "core_childprocess.h"
#include "core_dir.h"
#include "core_faulttestsupport.h"
#include "core_minidump.h"
#include "core_tempdir.h"
#include "plat_dumpfile.h"

namespace {

using coretest::readFile;

// Readlink writes no terminator, so one byte of the buffer is held back and the zero is put at the
// returned length. A failed call returns -1, which lands the zero at index 0 and gives an empty
// name.
std::string programName()
{
    char exe[4096];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    exe[n > 0 ? n : 0] = 0;
    const std::string path = exe;
    return std::string(NS_CORE::Dir::fileName(path));
}

// Dladdr finds only symbols in the dynamic symbol table, and it can succeed with a null dli_sname
// when the address lies in a module but matches no exported name. Both are checked, because a
// build without such names cannot be expected to show faultHere in its dump.
bool namesResolve()
{
    Dl_info info{};
    return ::dladdr(reinterpret_cast<void*>(&pwtest_dump::faultHere), &info) != 0 && info.dli_sname != nullptr;
}

// Keeps the nine permission bits only. A missing file gives 0, so a comparison with 0600 or 0700
// fails for it too.
mode_t modeOf(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

class DumpTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        d_dir = coretest::makeTempDir("/tmp/pw-dump-");
        ASSERT_FALSE(d_dir.empty());
        d_name = programName();
        // The absolute path as the parent sees it. The child reaches the same file as
        // "./dumps/..." once it has changed into d_dir.
        d_dump = d_dir + "/dumps/" + d_name + "-" + NS_CORE::BuildTag() + ".dmp";
    }

    // Exit codes 2 and 3 name the setup step that failed, and 0 means the fault did not end the
    // child. None of them can be mistaken for the guard's own 129.
    pwtest::ChildResult faultInChild(bool stackOverflow)
    {
        // A local copy lets the lambda hold the string by value instead of capturing this.
        const std::string dir = d_dir;
        return pwtest::runChild([dir, stackOverflow] {
            if (::chdir(dir.c_str()) != 0) return 2;
            if (!NS_CORE::InstallFaultGuard(-127)) return 3;
            if (stackOverflow) return pwtest_dump::overflow(0);
            // Address 16 lies in the unmapped first page, and being nonzero it proves that the
            // dump reports the real address: 16 appears as 0x...10.
            pwtest_dump::faultHere(reinterpret_cast<volatile int*>(uintptr_t{16}));
            return 0;
        });
    }

    std::string d_dir, d_name, d_dump;
};

TEST_F(DumpTest, FaultWritesDumpJournalAndLogLine)
{
    // The journal is written only where this folder already exists, so the test makes it before
    // the child starts.
    ASSERT_EQ(::mkdir((d_dir + "/files").c_str(), 0700), 0);
    // An exit status keeps the low eight bits: 256 - 127 = 129.
    const pwtest::ChildResult r = faultInChild(false);
    // -127 as the process's exit code.
    EXPECT_TRUE(r.exitedWith(129)) << r.status << r.out << r.err;

    const std::string line = "Wrote minidump for '" + d_name + "' to './dumps/" + d_name + "-" + NS_CORE::BuildTag() +
                             ".dmp', version '" + NS_CORE::BuildTag() + "'";
    EXPECT_NE(r.out.find(line), std::string::npos) << r.out;

    EXPECT_EQ(modeOf(d_dump), 0600u);
    EXPECT_EQ(modeOf(d_dir + "/dumps"), 0700u);
    const std::string dump = readFile(d_dump);
    // Signal 11 with code 1 is a fault on an address that is not mapped, as opposed to one refused
    // by page permissions.
    EXPECT_NE(dump.find("signal: 11 (SIGSEGV) code: 1 address: 0x0000000000000010"), std::string::npos) << dump;
    const pwtest::DumpFacts facts = pwtest::readDump(dump);
    EXPECT_TRUE(facts.valid);
    EXPECT_EQ(facts.dumps, 1);
    EXPECT_TRUE(facts.fault);
    EXPECT_EQ(facts.faultCode, 11u);
    EXPECT_NE(dump.find("rip 0x"), std::string::npos);
    EXPECT_NE(dump.find("build tag: " + std::string(NS_CORE::BuildTag())), std::string::npos);
    EXPECT_NE(dump.find("maps:\n"), std::string::npos);
    EXPECT_NE(dump.find("status:\n"), std::string::npos);
    EXPECT_NE(dump.find("\nPid:\t"), std::string::npos);
    if (namesResolve()) {
        EXPECT_NE(dump.find("faultHere"), std::string::npos) << dump.substr(0, 3000);
    }

    const std::string journal = readFile(d_dir + "/files/dumps.log");
    // The build tag's dots are escaped so that they match literally. Regex_match must consume the
    // whole journal, so a second entry would fail as well.
    const std::regex lineRe("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d: " + d_name + " " +
                            std::regex_replace(NS_CORE::BuildTag(), std::regex("[.]"), "\\.") + "\n$");
    EXPECT_TRUE(std::regex_match(journal, lineRe)) << journal;
    EXPECT_EQ(modeOf(d_dir + "/files/dumps.log"), 0600u);
}

// A handler on the exhausted stack would have no room to run and the kernel would kill the child
// by signal. Exit code 129 together with a dump shows that the handler had a stack of its own.
TEST_F(DumpTest, StackOverflowIsCaughtOnTheAlternateStack)
{
    const pwtest::ChildResult r = faultInChild(true);
    EXPECT_TRUE(r.exitedWith(129)) << r.status << r.out << r.err;
    EXPECT_NE(readFile(d_dump).find("(SIGSEGV)"), std::string::npos);
}

TEST_F(DumpTest, ANamedRootHoldsTheFaultsDumpWhateverTheWorkingFolder)
{
    ASSERT_EQ(::mkdir((d_dir + "/files").c_str(), 0700), 0);
    const std::string elsewhere = coretest::makeTempDir("/tmp/pw-dump-start-");
    ASSERT_FALSE(elsewhere.empty());
    const std::string dir = d_dir;
    const pwtest::ChildResult r = pwtest::runChild([dir, elsewhere] {
        if (::chdir(elsewhere.c_str()) != 0) return 2;
        // A trailing separator is the same folder.
        if (!NS_CORE::SetDumpRoot(dir + "/")) return 3;
        if (!NS_CORE::InstallFaultGuard(-127)) return 4;
        pwtest_dump::faultHere(reinterpret_cast<volatile int*>(uintptr_t{16}));
        return 0;
    });
    EXPECT_TRUE(r.exitedWith(129)) << r.status << r.out << r.err;
    EXPECT_NE(readFile(d_dump).find("(SIGSEGV)"), std::string::npos);
    // Under a named root the logged path is absolute, and the trailing separator leaves no double
    // slash in it.
    EXPECT_NE(r.out.find("Wrote minidump for '" + d_name + "' to '" + d_dump + "'"), std::string::npos) << r.out;
    EXPECT_NE(readFile(d_dir + "/files/dumps.log").find(": " + d_name + " "), std::string::npos);
    // Nothing in the folder the process worked in.
    EXPECT_NE(::access((elsewhere + "/dumps").c_str(), F_OK), 0);
    // Rmdir succeeds only on an empty folder, so this both cleans up and proves that nothing else
    // was left there.
    EXPECT_EQ(::rmdir(elsewhere.c_str()), 0);
}

} // namespace
