#pragma once
// Runs a piece of a test in a child process, so that process-wide state
// (logger configuration, assert level, handlers, exit paths) stays out of the
// test program itself. The child's standard output and error are collected.
// Where the system has no fork, the child is the test program started again
// with a filter that selects the running test; that run goes through the test
// again up to the same call and runs only the body there (see
// plat_childprocess.h).

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "plat_childprocess.h"

namespace pwtest {

struct ChildResult {
    NS_PLAT::ChildRun run;
    int status = -1; // the system's status: a raw wait status on Linux, the exit code on Windows
    std::string out;
    std::string err;
    bool exitedWith(int code) const { return NS_PLAT::childExitedWith(run, code); }
    bool signalled() const { return NS_PLAT::childEndedAbnormally(run); }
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

} // namespace pwtest
