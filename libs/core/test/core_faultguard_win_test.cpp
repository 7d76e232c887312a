// The fault guard on Windows: a fault or a stack overflow on the guarded
// thread writes a minidump with the exception, logs it, journals it and ends
// the process with the guard's exit code; an exception that nothing caught
// is recorded in the dump under the program's own code.

#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>

#include <cstdint>
#include <regex>
#include <string>

#include "core_childprocess.h"
#include "core_dir.h"
#include "core_faulttestsupport.h"
#include "core_minidump.h"
#include "core_readfile.h"
#include "plat_dumpfile.h"
#include "plat_fault.h"
#include "plat_process.h"

namespace {

using coretest::readFile;

constexpr uint32_t kAccessViolation = 0xC0000005;
constexpr uint32_t kStackOverflow = 0xC00000FD;

using pwtest_dump::programName;

// Wine ends a process whose main thread overflows its stack without raising
// the exception (it reports that it cannot set it up).
bool underWine()
{
    const HMODULE ntdll = ::GetModuleHandleA("ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

class FaultGuardTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        d_dir = pwtest::sharedTempDir("PW_FAULTGUARD_DIR", "/pw-guard-");
        ASSERT_FALSE(d_dir.empty());
        d_name = programName();
        d_dump = d_dir + "/dumps/" + d_name + "-" + NS_CORE::BuildTag() + ".dmp";
    }

    enum class What { Fault, Overflow, Uncaught };

    pwtest::ChildResult inChild(What what)
    {
        const std::string dir = d_dir;
        return pwtest::runChild([dir, what] {
            if (!NS_CORE::Dir::setCurrentDir(dir)) return 2;
            if (!NS_CORE::InstallFaultGuard(-127)) return 3;
            switch (what) {
            case What::Fault: pwtest_dump::faultHere(reinterpret_cast<volatile int*>(uintptr_t{16})); break;
            case What::Overflow: return pwtest_dump::overflow(0);
            case What::Uncaught: NS_CORE::WriteMiniDump(NS_PLAT::uncaughtExceptionFault()); return 5;
            }
            return 0;
        });
    }

    std::string d_dir, d_name, d_dump;
};

TEST_F(FaultGuardTest, FaultWritesTheMinidumpJournalAndLogLineAndEndsWithTheGuardsCode)
{
    ASSERT_TRUE(pwtest::makeTestFolder(d_dir + "/files"));
    const pwtest::ChildResult r = inChild(What::Fault);
    // -127 as the parent sees the exit code.
    EXPECT_TRUE(r.exitedWith(-127)) << r.status << r.out << r.err;

    const std::string line = "Wrote minidump for '" + d_name + "' to './dumps/" + d_name + "-" + NS_CORE::BuildTag() +
                             ".dmp', version '" + NS_CORE::BuildTag() + "'";
    EXPECT_NE(r.out.find(line), std::string::npos) << r.out;

    const pwtest::DumpFacts facts = pwtest::readDump(readFile(d_dump));
    EXPECT_TRUE(facts.valid);
    EXPECT_EQ(facts.dumps, 1);
    EXPECT_TRUE(facts.fault);
    EXPECT_EQ(facts.faultCode, kAccessViolation);

    const std::string journal = readFile(d_dir + "/files/dumps.log");
    const std::regex lineRe("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d: " + d_name + " " +
                            std::regex_replace(NS_CORE::BuildTag(), std::regex("[.]"), "\\.") + "\n$");
    EXPECT_TRUE(std::regex_match(journal, lineRe)) << journal;
}

TEST_F(FaultGuardTest, AStackOverflowIsCaughtToo)
{
    if (underWine()) GTEST_SKIP() << "wine raises no exception for a stack overflow of the main thread";
    const pwtest::ChildResult r = inChild(What::Overflow);
    EXPECT_TRUE(r.exitedWith(-127)) << r.status << r.out << r.err;
    const pwtest::DumpFacts facts = pwtest::readDump(readFile(d_dump));
    EXPECT_TRUE(facts.valid);
    EXPECT_TRUE(facts.fault);
    EXPECT_EQ(facts.faultCode, kStackOverflow);
}

TEST_F(FaultGuardTest, AnUncaughtExceptionIsTheDumpsExceptionUnderTheProgramsCode)
{
    const pwtest::ChildResult r = inChild(What::Uncaught);
    EXPECT_TRUE(r.exitedWith(5)) << r.status << r.out << r.err;
    const pwtest::DumpFacts facts = pwtest::readDump(readFile(d_dump));
    EXPECT_TRUE(facts.valid);
    EXPECT_TRUE(facts.fault);
    EXPECT_EQ(facts.faultCode, NS_PLAT::UNCAUGHT_EXCEPTION_CODE);
}

} // namespace
