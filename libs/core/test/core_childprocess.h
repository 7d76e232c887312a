#pragma once
// Runs a piece of a test in a forked child process, so that process-wide state
// (logger configuration, assert level, handlers, exit paths) stays out of the
// test program itself. The child's standard output and error are collected.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

namespace pwtest {

struct ChildResult {
    int status = -1;  // raw wait status
    std::string out;
    std::string err;
    bool exitedWith(int code) const { return WIFEXITED(status) && WEXITSTATUS(status) == code; }
    bool signalled() const { return WIFSIGNALED(status); }
};

inline std::string readAll(FILE* f)
{
    std::string s;
    std::rewind(f);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) s.append(buf, n);
    std::fclose(f);
    return s;
}

// body's result is the child's exit code; the child leaves through _exit so that
// the test program's own exit steps do not run twice.
inline ChildResult runChild(const std::function<int()>& body)
{
    std::fflush(nullptr);
    FILE* out = std::tmpfile();
    FILE* err = std::tmpfile();
    ChildResult r;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fileno(out), 1);
        ::dup2(fileno(err), 2);
        int code = body();
        std::fflush(nullptr);
        ::_exit(code);
    }
    ::waitpid(pid, &r.status, 0);
    r.out = readAll(out);
    r.err = readAll(err);
    return r;
}

} // namespace pwtest
