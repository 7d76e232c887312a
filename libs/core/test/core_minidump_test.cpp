// Dumps on request: the file's name and folder, the log line, the journal.

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "core_childprocess.h"
#include "core_dir.h"
#include "core_faulttestsupport.h"
#include "core_minidump.h"
#include "core_readfile.h"
#include "plat_dumpfile.h"
#include "plat_file.h"
#include "plat_process.h"

namespace {

using coretest::readFile;

using pwtest_dump::programName;

class DumpTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        d_dir = pwtest::sharedTempDir("PW_DUMP_TEST_DIR", "pw-dump-");
        ASSERT_FALSE(d_dir.empty());
        d_name = programName();
        // The name is built from program and build tag alone, with no time or process number, so
        // repeated dumps of one build go to the same file.
        d_dump = d_dir + "/dumps/" + d_name + "-" + NS_CORE::BuildTag() + ".dmp";
    }

    std::string d_dir, d_name, d_dump;
};

// The child does the dumping, so its change of working folder doesn't touch the test process and
// its output can be searched afterwards.
TEST_F(DumpTest, OnRequestWritesDumpJournalAndLogLine)
{
    ASSERT_TRUE(pwtest::makeTestFolder(d_dir + "/files"));
    const std::string dir = d_dir;
    const pwtest::ChildResult r = pwtest::runChild([dir] {
        if (NS_PLAT::changeFolder(dir.c_str()) != 0) return 2;
        // A null argument asks for a dump without a fault. The result 1 is mapped to exit code 0,
        // and 2 or 3 tells which step failed.
        return NS_CORE::WriteMiniDump(nullptr) == 1 ? 0 : 3;
    });
    EXPECT_TRUE(r.exitedWith(0)) << r.status << r.out << r.err;

    // No root is named here, so the path is logged relative to the working folder, with a leading
    // "./".
    const std::string line = "Wrote minidump for '" + d_name + "' to './dumps/" + d_name + "-" + NS_CORE::BuildTag() +
                             ".dmp', version '" + NS_CORE::BuildTag() + "'";
    EXPECT_NE(r.out.find(line), std::string::npos) << r.out;

    const pwtest::DumpFacts facts = pwtest::readDump(readFile(d_dump));
    EXPECT_TRUE(facts.valid);
    EXPECT_EQ(facts.dumps, 1);
    // The dump must not claim an exception when none was passed in.
    EXPECT_FALSE(facts.fault);

    const std::string journal = readFile(d_dir + "/files/dumps.log");
    // The pattern has to match the entire journal, so it also proves that there is exactly one
    // entry. Dots in the build tag are escaped to match only themselves.
    const std::regex lineRe("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d: " + d_name + " " +
                            std::regex_replace(NS_CORE::BuildTag(), std::regex("[.]"), "\\.") + "\n$");
    EXPECT_TRUE(std::regex_match(journal, lineRe)) << journal;
}

TEST_F(DumpTest, SecondDumpOverwritesAndBothAreJournalled)
{
    ASSERT_TRUE(pwtest::makeTestFolder(d_dir + "/files"));
    const std::string dir = d_dir;
    const pwtest::ChildResult r = pwtest::runChild([dir] {
        if (NS_PLAT::changeFolder(dir.c_str()) != 0) return 2;
        if (NS_CORE::WriteMiniDump(nullptr) != 1) return 3;
        // Code 3 stands for a failure of the first dump and 4 for the second.
        return NS_CORE::WriteMiniDump(nullptr) == 1 ? 0 : 4;
    });
    EXPECT_TRUE(r.exitedWith(0)) << r.out << r.err;
    const pwtest::DumpFacts facts = pwtest::readDump(readFile(d_dump));
    EXPECT_TRUE(facts.valid);
    EXPECT_FALSE(facts.fault);
    EXPECT_EQ(facts.dumps, 1); // one dump, not two appended
    // Unlike the dump, the journal is appended to: two calls leave two lines, though both describe
    // the same file.
    std::istringstream journal(readFile(d_dir + "/files/dumps.log"));
    std::string l;
    int lines = 0;
    while (std::getline(journal, l)) ++lines;
    EXPECT_EQ(lines, 2);
}

// A missing journal folder is no error: the call still returns 1 and the dump is complete. The
// dumps folder is made on demand, as nothing in the test creates it, but the files folder is not.
TEST_F(DumpTest, WithoutTheFilesFolderTheDumpIsNotJournalled)
{
    const std::string dir = d_dir;
    const pwtest::ChildResult r = pwtest::runChild([dir] {
        if (NS_PLAT::changeFolder(dir.c_str()) != 0) return 2;
        return NS_CORE::WriteMiniDump(nullptr) == 1 ? 0 : 3;
    });
    EXPECT_TRUE(r.exitedWith(0)) << r.out << r.err;
    EXPECT_TRUE(pwtest::readDump(readFile(d_dump)).valid);
    EXPECT_FALSE(NS_PLAT::pathExists((d_dir + "/files").c_str()));
}

TEST_F(DumpTest, ANamedRootHoldsDumpAndJournalWhateverTheWorkingFolder)
{
    ASSERT_TRUE(pwtest::makeTestFolder(d_dir + "/files"));
    // A second folder as the working folder makes a dump written relative to it distinguishable
    // from one written under the root.
    const std::string elsewhere = pwtest::sharedTempDir("PW_DUMP_TEST_START", "pw-dump-start-");
    ASSERT_FALSE(elsewhere.empty());
    const std::string dir = d_dir;
    const pwtest::ChildResult r = pwtest::runChild([dir, elsewhere] {
        if (NS_PLAT::changeFolder(elsewhere.c_str()) != 0) return 2;
        // A trailing separator is the same folder.
        if (!NS_CORE::SetDumpRoot(dir + "/")) return 3;
        return NS_CORE::WriteMiniDump(nullptr) == 1 ? 0 : 4;
    });
    EXPECT_TRUE(r.exitedWith(0)) << r.status << r.out << r.err;
    EXPECT_TRUE(pwtest::readDump(readFile(d_dump)).valid);
    // The expected path is d_dump itself, absolute and with a single slash after the root,
    // although the root was given with a trailing one.
    EXPECT_NE(r.out.find("Wrote minidump for '" + d_name + "' to '" + d_dump + "'"), std::string::npos) << r.out;
    EXPECT_NE(readFile(d_dir + "/files/dumps.log").find(": " + d_name + " "), std::string::npos);
    // Nothing in the folder the process worked in.
    EXPECT_FALSE(NS_PLAT::pathExists((elsewhere + "/dumps").c_str()));
}

TEST_F(DumpTest, UnwritableDumpIsStillLoggedAndJournalled)
{
    ASSERT_TRUE(pwtest::makeTestFolder(d_dir + "/files"));
    // A file where the folder should be.
    {
        // The temporary stream is closed at the end of this statement, so the file is on disk
        // before the child starts. A plain file of that name keeps the folder from being created,
        // even for a user whom permission bits would not stop.
        std::ofstream(d_dir + "/dumps") << "x";
    }
    const std::string dir = d_dir;
    const pwtest::ChildResult r = pwtest::runChild([dir] {
        if (NS_PLAT::changeFolder(dir.c_str()) != 0) return 2;
        // The result is 1 even though no dump could be written, so callers can't take it as proof
        // that the file exists. Only the log line tells the difference.
        return NS_CORE::WriteMiniDump(nullptr) == 1 ? 0 : 3;
    });
    EXPECT_TRUE(r.exitedWith(0)) << r.out << r.err;
    const size_t failed = r.out.find("Failed to write minidump for '" + d_name + "' to './dumps/");
    // Must stop the test on a miss, because substr with npos as its start would throw.
    ASSERT_NE(failed, std::string::npos) << r.out;
    // The system's error text closes the line.
    const size_t eol = r.out.find('\n', failed);
    // Cuts out just this one line, or the rest of the output if no newline follows. Searching all
    // of the output for empty parentheses could hit unrelated text.
    const std::string failure = r.out.substr(failed, eol == std::string::npos ? std::string::npos : eol - failed);
    // Empty parentheses would mean that the line was logged without a reason for the failure.
    EXPECT_EQ(failure.find("()"), std::string::npos) << failure;
    // The journal records the attempt, so an entry there doesn't imply that a dump file exists.
    EXPECT_NE(readFile(d_dir + "/files/dumps.log").find(": " + d_name + " "), std::string::npos);
}

} // namespace
