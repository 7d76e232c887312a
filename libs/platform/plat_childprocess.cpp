#include "plat_childprocess.h"

#include <csignal>
#include <cstdio>
#include <sys/wait.h>
#include <unistd.h>

#include "plat_startup.h"

PLAT_LINK_STARTUP()

namespace NS_PLAT {
namespace {

std::string readAll(FILE* f)
{
    std::string s;
    std::rewind(f);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) s.append(buf, n);
    std::fclose(f);
    return s;
}

} // namespace

bool childExitedWith(const ChildRun& run, int code)
{
    return run.ran && WIFEXITED(run.status) && WEXITSTATUS(run.status) == code;
}

bool childEndedAbnormally(const ChildRun& run)
{
    return run.ran && WIFSIGNALED(run.status);
}

bool childAborted(const ChildRun& run)
{
    return childEndedAbnormally(run) && WTERMSIG(run.status) == SIGABRT;
}

ChildRun runInChild(const std::function<int()>& body, const std::string&, const std::vector<std::string>&,
                    bool oneStream)
{
    std::fflush(nullptr);
    FILE* out = std::tmpfile();
    FILE* err = oneStream ? nullptr : std::tmpfile();
    ChildRun r;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fileno(out), 1);
        ::dup2(fileno(err ? err : out), 2);
        int code = body();
        std::fflush(nullptr);
        ::_exit(code);
    }
    ::waitpid(pid, &r.status, 0);
    r.ran = true;
    r.out = readAll(out);
    if (err) r.err = readAll(err);
    return r;
}

bool runHostCommand(const std::string& command, std::string& out, int& exitCode)
{
    out.clear();
    exitCode = -1;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return true;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    const int status = ::pclose(p);
    exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return true;
}

bool isChildRun()
{
    return false;
}

} // namespace NS_PLAT
