#include "plat_childprocess.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "plat_startup.h"

PLAT_LINK_STARTUP()

extern char** environ;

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

// Moves the calling process into a network namespace of its own and brings
// its loopback adapter up; where either step is refused the process keeps the
// network it had. Only system calls: it runs between fork and exec.
bool joinPrivateNetwork()
{
    const int original = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (original < 0) return false;
    bool up = false;
    if (::unshare(CLONE_NEWNET) == 0) {
        const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (s >= 0) {
            ifreq req{};
            std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
            if (::ioctl(s, SIOCGIFFLAGS, &req) == 0) {
                req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
                up = ::ioctl(s, SIOCSIFFLAGS, &req) == 0;
            }
            ::close(s);
        }
        if (!up) ::setns(original, CLONE_NEWNET);
    }
    ::close(original);
    return up;
}

} // namespace

bool joinOwnNetwork()
{
    return joinPrivateNetwork();
}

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

ChildRun runProgram(const ProgramStart& start)
{
    ChildRun r;
    // Everything the child needs is made before the fork: after it, the
    // child calls only system functions until exec.
    std::vector<std::string> argText;
    argText.push_back(start.program);
    argText.insert(argText.end(), start.args.begin(), start.args.end());
    std::vector<char*> argv;
    for (std::string& a : argText) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envText;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        bool replaced = false;
        for (const auto& [name, value] : start.environment)
            replaced = replaced || entry.compare(0, name.size() + 1, name + "=") == 0;
        if (!replaced) envText.push_back(entry);
    }
    for (const auto& [name, value] : start.environment) envText.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (std::string& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);

    std::fflush(nullptr);
    FILE* out = std::tmpfile();
    if (!out) return r;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fileno(out), 1);
        ::dup2(fileno(out), 2);
        if (!start.folder.empty() && ::chdir(start.folder.c_str()) != 0) ::_exit(126);
        if (start.ownNetwork) joinPrivateNetwork();
        ::execve(start.program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    if (pid > 0 && ::waitpid(pid, &r.status, 0) == pid) r.ran = true;
    r.out = readAll(out);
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
