// The service-manager calls over systemd: a service is its unit file in the
// unit folder, enabled through a link in the folder the multi-user target
// wants; installing and removing one has the manager reload when systemd runs.

#include "plat_systemdmanager.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "plat_diagnostics.h"
#include "plat_startup.h"

PLAT_LINK_STARTUP()

extern char** environ;

namespace NS_PLAT {

namespace systemd {

using detail::asHandle;
using detail::diagText;
using detail::fail;
using detail::fromErrno;
using detail::Handle;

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
std::string quoteExecutable(const std::string& s)
{
    return "\"" + escapeSpecifiers(s) + "\"";
}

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

bool reloadWanted(const std::string& unitFolder, const std::string& runFolder)
{
    struct stat st {};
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

std::string unitPath(const std::string& dir, const std::string& name)
{
    return dir + "/" + name + ".service";
}
std::string linkPath(const std::string& dir, const std::string& name)
{
    return dir + "/" + WantsDirName + "/" + name + ".service";
}

bool pathExists(const std::string& path)
{
    struct stat st {};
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

} // namespace

namespace detail {

SC_HANDLE SystemdManager::openManager(DWORD)
{
    const std::string dir = unitDir();
    struct stat st {};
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

SC_HANDLE SystemdManager::createService(SC_HANDLE manager, const std::string& name, const std::string& displayName,
                                        DWORD, DWORD startType, DWORD, const std::string& commandLine,
                                        const char* account)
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
            diagnostic(
                DIAG_WARN,
                diagText("the service account '%s' is not a valid user name of this machine", printable(user)).c_str());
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

SC_HANDLE SystemdManager::openService(SC_HANDLE manager, const std::string& name)
{
    Handle* m = managerFor(manager, name);
    if (m == nullptr) return nullptr;
    const std::string unit = unitPath(m->unitDir, name);
    struct stat st {};
    if (::lstat(unit.c_str(), &st) != 0) {
        fail(errno == ENOENT ? ERROR_SERVICE_DOES_NOT_EXIST : fromErrno(errno));
        return nullptr;
    }
    return new Handle(Handle::Service, m->unitDir, name);
}

bool SystemdManager::deleteService(SC_HANDLE service)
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

} // namespace detail

} // namespace systemd

} // namespace NS_PLAT
