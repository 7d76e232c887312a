#include "plat_childprocess.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "plat_signal.h"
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

// This process's environment with the variables set (replaced or added).
std::vector<std::string> environmentWith(const std::vector<std::pair<std::string, std::string>>& variables)
{
    std::vector<std::string> envText;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        bool replaced = false;
        for (const auto& [name, value] : variables)
            replaced = replaced || entry.compare(0, name.size() + 1, name + "=") == 0;
        if (!replaced) envText.push_back(entry);
    }
    for (const auto& [name, value] : variables) envText.push_back(name + "=" + value);
    return envText;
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
    std::vector<std::string> envText = environmentWith(start.environment);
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

bool startProgram(const ProgramStart& start, const std::string& outFile, const std::string& errFile,
                  StartedProgram& program)
{
    program = StartedProgram();
    // Everything the child needs is made before the fork: after it, the
    // child calls only system functions until exec.
    std::vector<std::string> argText;
    argText.push_back(start.program);
    argText.insert(argText.end(), start.args.begin(), start.args.end());
    std::vector<char*> argv;
    for (std::string& a : argText) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envText = environmentWith(start.environment);
    std::vector<char*> envp;
    for (std::string& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_t pid = -1;
    if (out >= 0 && err >= 0) {
        std::fflush(nullptr);
        pid = ::fork();
        if (pid == 0) {
            resetSignalsForExec();
            ::dup2(out, 1);
            ::dup2(err, 2);
            if (!start.folder.empty() && ::chdir(start.folder.c_str()) != 0) ::_exit(126);
            ::execve(start.program.c_str(), argv.data(), envp.data());
            ::_exit(127);
        }
    }
    if (out >= 0) ::close(out);
    if (err >= 0) ::close(err);
    if (pid <= 0) return false;
    program.handle = pid;
    program.processId = static_cast<uint32_t>(pid);
    return true;
}

bool sendConsoleSignal(const StartedProgram& program, int sig)
{
    if (program.handle <= 0 || !isConsoleSignal(sig)) return false;
    return ::kill(static_cast<pid_t>(program.handle), sig) == 0;
}

ChildRun waitForProgram(StartedProgram& program, int ms)
{
    ChildRun r;
    if (program.handle <= 0) return r;
    const pid_t pid = static_cast<pid_t>(program.handle);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    pid_t ended = 0;
    while ((ended = ::waitpid(pid, &r.status, ms < 0 ? 0 : WNOHANG)) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ended = ::waitpid(pid, &r.status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    r.ran = ended == pid;
    program = StartedProgram();
    return r;
}

int childExitCode(const ChildRun& run)
{
    return run.ran && WIFEXITED(run.status) ? WEXITSTATUS(run.status) : -1;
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
