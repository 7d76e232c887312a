#pragma once
// Runs a piece of a test in a child process, so that process-wide state
// (logger configuration, assert level, handlers, exit paths) stays out of the
// test program itself. The child's standard output and error are collected.
// Where the system has no fork, the child is the test program started again
// with a filter that selects the running test; that run goes through the test
// again up to the same call and runs only the body there (see
// plat_childprocess.h).

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "core_tempdir.h"
#include "plat_childprocess.h"
#include "plat_file.h"
#include "plat_process.h"

namespace pwtest {

struct ChildResult {
    NS_PLAT::ChildRun run;
    int status = -1; // the system's status: a raw wait status on Linux, the exit code on Windows
    std::string out;
    std::string err;
    bool exitedWith(int code) const { return NS_PLAT::childExitedWith(run, code); }
    bool signalled() const { return NS_PLAT::childEndedAbnormally(run); }
    bool aborted() const { return NS_PLAT::childAborted(run); }
};

// The running test's name and the number of this child within it, which
// name the same call in the program started again.
inline std::string childKey(std::string& filter)
{
    static std::string s_test;
    static int s_count = 0;
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string test = info ? std::string(info->test_suite_name()) + "." + info->name() : std::string();
    if (test != s_test) {
        s_test = test;
        s_count = 0;
    }
    filter = "--gtest_filter=" + test;
    return test + "#" + std::to_string(++s_count);
}

// body's result is the child's exit code; the child leaves without the test
// program's own exit steps.
inline ChildResult runChild(const std::function<int()>& body)
{
    std::string filter;
    const std::string key = childKey(filter);
    ChildResult r;
    r.run = NS_PLAT::runInChild(body, key, {filter, "--gtest_also_run_disabled_tests"});
    r.status = r.run.status;
    r.out = r.run.out;
    r.err = r.run.err;
    return r;
}

// A temporary folder that a test and its children share: made by the test;
// a child that is the test program started again (Windows) finds the
// parent's folder through the environment variable instead of making one.
// "" when it cannot be made.
inline std::string sharedTempDir(const char* variable, const std::string& prefix)
{
    if (NS_PLAT::isChildRun()) {
        const char* named = std::getenv(variable);
        return named ? named : "";
    }
    const std::string made = coretest::makeTempDir(::testing::TempDir() + prefix);
    if (!made.empty() && !NS_PLAT::setEnvironment(variable, made)) return "";
    return made;
}

// Makes a folder for a test; in a child started again the parent made it.
inline bool makeTestFolder(const std::string& path)
{
    return NS_PLAT::makeFolder(path.c_str(), 0700) == 0 || (NS_PLAT::isChildRun() && NS_PLAT::pathExists(path.c_str()));
}

} // namespace pwtest
