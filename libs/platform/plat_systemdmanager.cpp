// The service-manager calls over systemd: unit files in the unit folder, the
// dispatcher under the service manager, status reports as notification
// datagrams.

#include "plat_servicemanager.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <pwd.h>
#include <spawn.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "plat_diagnostics.h"
#include "plat_signal.h"
#include "plat_startup.h"

PLAT_LINK_STARTUP()

extern char** environ;

namespace NS_PLAT {

namespace {
DWORD fromErrno(int err)
{
    if (err == EACCES || err == EPERM || err == EROFS) return ERROR_ACCESS_DENIED;
    return ERROR_SYSTEM_BASE | static_cast<DWORD>(err);
}

bool fail(DWORD code)
{
    SetLastError(code);
    return false;
}

std::string diagText(const char* format, const std::string& a)
{
    char buf[1024];
    std::snprintf(buf, sizeof(buf), format, a.c_str());
    return buf;
}
} // namespace

namespace systemd {

std::string unitDir()
{
    const char* dir = std::getenv("PORTWELL_UNIT_DIR");
    if (dir != nullptr && *dir != '\0') return dir;
    return DefaultUnitDir;
}

namespace {

bool hasControl(const std::string& s)
{
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

// The text with control characters written as "\xNN", for messages.
std::string printable(const std::string& s)
{
    std::string out;
    for (unsigned char c : s) {
        if (c < 0x20 || c == 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof(buf), "\\x%02x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Specifiers ("%n") are expanded in every setting: a literal percent is "%%".
std::string escapeSpecifiers(const std::string& s)
{
    std::string out;
    for (char c : s) {
        if (c == '%') out += '%';
        out += c;
    }
    return out;
}

// The executable of a command line, double-quoted. Specifiers are expanded
// in it ("%%" is a percent); environment references are not (a "$" stays).
std::string quoteExecutable(const std::string& s) { return "\"" + escapeSpecifiers(s) + "\""; }

} // namespace

bool unitFileText(const std::string& displayName, const std::string& commandLine, const std::string& account,
                  std::string& out, std::string& error)
{
    // The command line is the executable's path, in double quotes.
    std::string path = commandLine;
    if (path.size() >= 2 && path.front() == '"' && path.back() == '"') path = path.substr(1, path.size() - 2);
    if (path.empty()) {
        error = "the executable path is empty";
        return false;
    }
    if (hasControl(path)) {
        error = "the executable path '" + printable(path) +
                "' holds a control character or a line end, which a unit file cannot hold";
        return false;
    }
    // The service manager refuses to run an executable whose name holds a
    // quote or a backslash.
    if (path.find_first_of("\"'\\") != std::string::npos) {
        error = "the executable path '" + path + "' holds a quote or a backslash, which the service manager cannot run";
        return false;
    }
    if (path.front() != '/') {
        error = "the executable path '" + path + "' is not absolute";
        return false;
    }
    // The service runs in the installation folder, the parent of the
    // executable's folder, where a fault's dump and the log belong. The
    // setting takes the path as it is (no quotes), less trailing blanks.
    std::string folder = path.substr(0, path.rfind('/'));
    folder.resize(folder.empty() ? 0 : folder.rfind('/'));
    if (folder.empty()) folder = "/";
    if (folder.back() == ' ') {
        error = "the installation folder '" + folder + "' ends in a blank, which a unit file cannot hold";
        return false;
    }
    if (hasControl(displayName)) {
        error = "the display name holds a control character or a line end";
        return false;
    }
    if (hasControl(account)) {
        error = "the account name holds a control character or a line end";
        return false;
    }
    out = "[Unit]\n";
    out += "Description=" + escapeSpecifiers(displayName) + "\n";
    out += "\n[Service]\n";
    out += "Type=notify\n";
    out += "WorkingDirectory=" + escapeSpecifiers(folder) + "\n";
    out += "ExecStart=" + quoteExecutable(path) + "\n";
    if (!account.empty()) out += "User=" + escapeSpecifiers(account) + "\n";
    out += "\n[Install]\n";
    out += "WantedBy=multi-user.target\n";
    return true;
}

std::string notifyText(const SERVICE_STATUS& status)
{
    std::string text;
    switch (status.dwCurrentState) {
    case SERVICE_RUNNING: text = "READY=1\n"; break;
    case SERVICE_STOP_PENDING: text = "STOPPING=1\n"; break;
    default: break;
    }
    const char* name = serviceStateName(status.dwCurrentState);
    text += "STATUS=";
    text += *name ? std::string(name) : std::to_string(status.dwCurrentState);
    if (status.dwCurrentState == SERVICE_STOPPED && status.dwServiceSpecificExitCode != 0)
        text += "\nEXIT_STATUS=" + std::to_string(static_cast<int32_t>(status.dwServiceSpecificExitCode));
    return text;
}

int sendNotify(const std::string& socketAddress, const std::string& text)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (socketAddress.empty() || (socketAddress[0] != '/' && socketAddress[0] != '@')) return EAFNOSUPPORT;
    if (socketAddress.size() >= sizeof(addr.sun_path)) return ENAMETOOLONG;
    std::memcpy(addr.sun_path, socketAddress.data(), socketAddress.size());
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socketAddress.size());
    if (socketAddress[0] == '@')
        addr.sun_path[0] = '\0';  // abstract name, not terminated
    else
        len += 1;  // the terminating NUL of a path
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    int rc = 0;
    if (::sendto(fd, text.data(), text.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr), len) < 0)
        rc = errno;
    ::close(fd);
    return rc;
}

bool reloadWanted(const std::string& unitFolder, const std::string& runFolder)
{
    struct stat st{};
    return unitFolder == DefaultUnitDir && ::stat(runFolder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool daemonReload()
{
    posix_spawnattr_t attr;
    ::posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    ::posix_spawnattr_setsigmask(&attr, &none);
    ::posix_spawnattr_setsigdefault(&attr, &defaults);
    ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    char arg0[] = "systemctl";
    char arg1[] = "daemon-reload";
    char* argv[] = {arg0, arg1, nullptr};
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, "systemctl", nullptr, &attr, argv, environ);
    ::posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        diagnostic(DIAG_WARN, diagText("systemctl daemon-reload could not be run: %s", std::strerror(rc)).c_str());
        return false;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
    const std::string how = WIFEXITED(status) ? "exit code " + std::to_string(WEXITSTATUS(status))
                                              : "signal " + std::to_string(WTERMSIG(status));
    diagnostic(DIAG_WARN, diagText("systemctl daemon-reload failed with %s", how).c_str());
    return false;
}


namespace {

struct Handle : ServiceHandleRec {
    enum Kind { Manager, Service, Status } kind;
    std::string unitDir;
    std::string name;
    Handle(Kind k, std::string dir, std::string n) : kind(k), unitDir(std::move(dir)), name(std::move(n)) {}
};

Handle* asHandle(ServiceHandleRec* h, Handle::Kind kind)
{
    Handle* handle = dynamic_cast<Handle*>(h);
    return handle != nullptr && handle->kind == kind ? handle : nullptr;
}

bool validServiceName(const std::string& name)
{
    if (name.empty() || name.size() > 200) return false;
    for (unsigned char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '-' || c == '.' || c == ':' || c == '@';
        if (!ok) return false;
    }
    return true;
}

// The manager behind handle when it is one and name is a valid service name;
// otherwise nullptr with the error set.
Handle* managerFor(ServiceHandleRec* handle, const std::string& name)
{
    Handle* m = asHandle(handle, Handle::Manager);
    if (m == nullptr) {
        fail(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (!validServiceName(name)) {
        fail(ERROR_INVALID_NAME);
        return nullptr;
    }
    return m;
}

bool validAccountName(const std::string& name)
{
    if (name.empty() || name.size() > 256 || name[0] == '-') return false;
    for (unsigned char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '-' || c == '.';
        if (!ok) return false;
    }
    return true;
}

std::string unitPath(const std::string& dir, const std::string& name) { return dir + "/" + name + ".service"; }
std::string linkPath(const std::string& dir, const std::string& name)
{
    return dir + "/" + WantsDirName + "/" + name + ".service";
}

bool pathExists(const std::string& path)
{
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0;
}

// The manager learns of a changed unit folder at once, as it would on
// Windows, when the folder is the system's and systemd runs. A failure is
// only reported: the files are in place and a later reload finds them.
void reloadIfWanted(const std::string& dir)
{
    if (reloadWanted(dir)) daemonReload();
}

// Writes the file under a temporary name and moves it into place only when
// the target does not exist. Returns 0, EEXIST or another errno value.
int writeNewFile(const std::string& path, const std::string& text)
{
    std::string tmp = path + ".tmpXXXXXX";
    const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return errno;
    int rc = 0;
    if (::fchmod(fd, 0644) != 0) rc = errno;
    size_t done = 0;
    while (rc == 0 && done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            rc = errno;
        } else {
            done += static_cast<size_t>(n);
        }
    }
    if (rc == 0 && ::fsync(fd) != 0) rc = errno;
    if (::close(fd) != 0 && rc == 0) rc = errno;
    if (rc == 0 && ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
        rc = errno;
        // A file system without the no-replace move: a hard link fails just
        // the same on an existing target.
        if (rc == EINVAL || rc == ENOSYS) rc = ::link(tmp.c_str(), path.c_str()) == 0 ? 0 : errno;
    }
    ::unlink(tmp.c_str());
    return rc;
}

// Points the enable link at the unit, replacing a stale link of that name.
int writeLink(const std::string& link, const std::string& target)
{
    std::string tmp = link + ".tmp" + std::to_string(::getpid());
    ::unlink(tmp.c_str());
    if (::symlink(target.c_str(), tmp.c_str()) != 0) return errno;
    if (::rename(tmp.c_str(), link.c_str()) != 0) {
        const int rc = errno;
        ::unlink(tmp.c_str());
        return rc;
    }
    return 0;
}

// The dispatcher's state. Controls reach the dispatching thread through one
// pipe that lives as long as the process, so that a signal arriving late
// never writes to a closed descriptor.
enum : char {
    MsgStop = 'S',
    MsgInterrogate = 'I',
    MsgRegistered = 'R',
    MsgStopped = 'X',
    MsgThreadEnded = 'E',
};

std::mutex s_mutex;
int s_pipe[2] = {-1, -1};
std::atomic<int> s_pipeWrite{-1};
bool s_dispatching = false;  // under s_mutex
std::string s_serviceName;   // under s_mutex
LPHANDLER_FUNCTION s_handler = nullptr;  // under s_mutex
Handle* s_statusHandle = nullptr;

void post(char msg)
{
    const int fd = s_pipeWrite.load();
    if (fd < 0) return;
    const int saved = errno;
    ssize_t n;
    do {
        n = ::write(fd, &msg, 1);
    } while (n < 0 && errno == EINTR);
    errno = saved;
}

void onTerminate(int) { post(MsgStop); }
void onHangUp(int) { post(MsgInterrogate); }

class SystemdManager : public ServiceManager {
public:
    SC_HANDLE openManager(DWORD) override
    {
        const std::string dir = unitDir();
        struct stat st{};
        if (::stat(dir.c_str(), &st) != 0) {
            fail(fromErrno(errno));
            return nullptr;
        }
        if (!S_ISDIR(st.st_mode)) {
            fail(fromErrno(ENOTDIR));
            return nullptr;
        }
        if (::access(dir.c_str(), W_OK | X_OK) != 0) {
            fail(fromErrno(errno));
            return nullptr;
        }
        return new Handle(Handle::Manager, dir, std::string());
    }

    SC_HANDLE createService(SC_HANDLE manager, const std::string& name, const std::string& displayName, DWORD,
                            DWORD startType, DWORD, const std::string& commandLine, const char* account) override
    {
        Handle* m = managerFor(manager, name);
        if (m == nullptr) return nullptr;
        // The default account is root; PORTWELL_SERVICE_USER names another.
        std::string user;
        if (account != nullptr) {
            user = account;
        } else if (const char* env = std::getenv("PORTWELL_SERVICE_USER")) {
            user = env;
        }
        if (!user.empty()) {
            if (!validAccountName(user) || ::getpwnam(user.c_str()) == nullptr) {
                diagnostic(DIAG_WARN,
                           diagText("the service account '%s' is not a valid user name of this machine",
                                    printable(user))
                               .c_str());
                fail(ERROR_INVALID_SERVICE_ACCOUNT);
                return nullptr;
            }
        }
        std::string text, error;
        if (!unitFileText(displayName, commandLine, user, text, error)) {
            diagnostic(DIAG_WARN, error.c_str());
            fail(hasControl(displayName) ? ERROR_INVALID_PARAMETER : ERROR_BAD_PATHNAME);
            return nullptr;
        }
        const std::string unit = unitPath(m->unitDir, name);
        if (pathExists(unit)) {
            fail(ERROR_SERVICE_EXISTS);
            return nullptr;
        }
        const int rc = writeNewFile(unit, text);
        if (rc != 0) {
            fail(rc == EEXIST ? ERROR_SERVICE_EXISTS : fromErrno(rc));
            return nullptr;
        }
        if (startType == SERVICE_AUTO_START) {
            const std::string wants = m->unitDir + "/" + WantsDirName;
            int lrc = 0;
            if (::mkdir(wants.c_str(), 0755) != 0 && errno != EEXIST) lrc = errno;
            if (lrc == 0) lrc = writeLink(linkPath(m->unitDir, name), unit);
            if (lrc != 0) {
                // Without its link the service would not start with the
                // machine: take the unit back and report the failure.
                ::unlink(unit.c_str());
                fail(fromErrno(lrc));
                return nullptr;
            }
        }
        reloadIfWanted(m->unitDir);
        return new Handle(Handle::Service, m->unitDir, name);
    }

    SC_HANDLE openService(SC_HANDLE manager, const std::string& name) override
    {
        Handle* m = managerFor(manager, name);
        if (m == nullptr) return nullptr;
        const std::string unit = unitPath(m->unitDir, name);
        struct stat st{};
        if (::lstat(unit.c_str(), &st) != 0) {
            fail(errno == ENOENT ? ERROR_SERVICE_DOES_NOT_EXIST : fromErrno(errno));
            return nullptr;
        }
        return new Handle(Handle::Service, m->unitDir, name);
    }

    bool deleteService(SC_HANDLE service) override
    {
        Handle* s = asHandle(service, Handle::Service);
        if (s == nullptr) return fail(ERROR_INVALID_HANDLE);
        const std::string link = linkPath(s->unitDir, s->name);
        if (::unlink(link.c_str()) != 0 && errno != ENOENT) return fail(fromErrno(errno));
        if (::unlink(unitPath(s->unitDir, s->name).c_str()) != 0)
            return fail(errno == ENOENT ? ERROR_SERVICE_DOES_NOT_EXIST : fromErrno(errno));
        reloadIfWanted(s->unitDir);
        return true;
    }

    bool closeHandle(SC_HANDLE handle) override
    {
        Handle* h = dynamic_cast<Handle*>(handle);
        if (h == nullptr || h->kind == Handle::Status) return fail(ERROR_INVALID_HANDLE);
        delete h;
        return true;
    }

    bool startDispatcher(const std::string& name, LPSERVICE_MAIN_FUNCTIONA serviceMain) override
    {
        const char* notify = std::getenv("NOTIFY_SOCKET");
        const char* invocation = std::getenv("INVOCATION_ID");
        const bool managed = (notify != nullptr && *notify != '\0') || (invocation != nullptr && *invocation != '\0');
        if (!managed) return fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
        if (serviceMain == nullptr) return fail(ERROR_INVALID_PARAMETER);
        {
            std::lock_guard<std::mutex> lock(s_mutex);
            if (s_dispatching) return fail(ERROR_SERVICE_ALREADY_RUNNING);
            if (s_pipe[0] < 0) {
                if (::pipe2(s_pipe, O_CLOEXEC) != 0) return fail(fromErrno(errno));
                // A burst of signals must never block a writer.
                ::fcntl(s_pipe[1], F_SETFL, ::fcntl(s_pipe[1], F_GETFL) | O_NONBLOCK);
            }
            s_dispatching = true;
            s_serviceName = name;
            s_handler = nullptr;
            if (s_statusHandle == nullptr) s_statusHandle = new Handle(Handle::Status, std::string(), std::string());
        }
        drainPipe();
        s_pipeWrite.store(s_pipe[1]);

        // SIGTERM is the manager's stop request and SIGHUP asks for the
        // status; neither ends the process while the service runs.
        const SignalHandler previousRoute = setSignalRoute(SIGTERM, &onTerminate);
        struct sigaction hup{}, previousHup{};
        hup.sa_handler = &onHangUp;
        sigemptyset(&hup.sa_mask);
        hup.sa_flags = SA_RESTART;
        ::sigaction(SIGHUP, &hup, &previousHup);

        std::vector<char> nameCopy(name.begin(), name.end());
        nameCopy.push_back('\0');
        std::thread serviceThread([serviceMain, &nameCopy]() {
            char* argv[] = {nameCopy.data(), nullptr};
            // An exception escaping the service main ends the process, as
            // it would on Windows: the service must not look stopped cleanly.
            serviceMain(1, argv);
            post(MsgThreadEnded);
        });

        // Controls that arrive before the handler is registered wait for it.
        std::vector<DWORD> waiting;
        bool done = false;
        while (!done) {
            char msg = 0;
            const ssize_t n = ::read(s_pipe[0], &msg, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            switch (msg) {
            case MsgStop: waiting.push_back(SERVICE_CONTROL_STOP); break;
            case MsgInterrogate: waiting.push_back(SERVICE_CONTROL_INTERROGATE); break;
            case MsgRegistered: break;
            default: done = true; break;
            }
            LPHANDLER_FUNCTION handler;
            {
                std::lock_guard<std::mutex> lock(s_mutex);
                handler = s_handler;
            }
            if (done || handler == nullptr) continue;
            for (DWORD control : waiting) {
                handler(control);
            }
            waiting.clear();
        }
        serviceThread.join();

        ::sigaction(SIGHUP, &previousHup, nullptr);
        setSignalRoute(SIGTERM, previousRoute);
        s_pipeWrite.store(-1);
        {
            std::lock_guard<std::mutex> lock(s_mutex);
            s_dispatching = false;
            s_handler = nullptr;
        }
        return true;
    }

    SERVICE_STATUS_HANDLE registerHandler(const std::string& name, LPHANDLER_FUNCTION handler) override
    {
        {
            std::lock_guard<std::mutex> lock(s_mutex);
            if (!s_dispatching) {
                fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
                return nullptr;
            }
            if (name != s_serviceName) {
                fail(ERROR_SERVICE_DOES_NOT_EXIST);
                return nullptr;
            }
            if (handler == nullptr) {
                fail(ERROR_INVALID_PARAMETER);
                return nullptr;
            }
            s_handler = handler;
        }
        post(MsgRegistered);
        return s_statusHandle;
    }

    bool setStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS& status) override
    {
        if (handle == nullptr || handle != s_statusHandle) return fail(ERROR_INVALID_HANDLE);
        const char* notify = std::getenv("NOTIFY_SOCKET");
        const int rc = notify != nullptr && *notify != '\0' ? sendNotify(notify, notifyText(status)) : 0;
        // STOPPED ends the dispatcher whether or not the report got through.
        if (status.dwCurrentState == SERVICE_STOPPED) post(MsgStopped);
        return rc == 0 || fail(fromErrno(rc));
    }

private:
    static void drainPipe()
    {
        const int flags = ::fcntl(s_pipe[0], F_GETFL);
        ::fcntl(s_pipe[0], F_SETFL, flags | O_NONBLOCK);
        char buf[64];
        while (::read(s_pipe[0], buf, sizeof(buf)) > 0) {
        }
        ::fcntl(s_pipe[0], F_SETFL, flags);
    }
};

} // namespace

ServiceManager& manager()
{
    static ServiceManager* s_systemd = new SystemdManager();
    return *s_systemd;
}

} // namespace systemd


} // namespace NS_PLAT
