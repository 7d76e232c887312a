// Local control sockets on Linux: Unix stream sockets in a private folder.
#include "plat_localsocket.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "plat_process.h"
#include "plat_startup.h"

PLAT_LINK_STARTUP()

namespace NS_PLAT {
namespace {

std::string folderOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// The folder must be a folder (not a link to one) of this user that nobody
// else may enter; a missing one is made so.
bool checkFolder(const std::string& dir, std::string* error)
{
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) {
        if (errno != ENOENT || ::mkdir(dir.c_str(), 0700) != 0 || ::lstat(dir.c_str(), &st) != 0) {
            *error = "cannot create the folder '" + dir + "': " + errorText(errno);
            return false;
        }
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
        *error = "the folder '" + dir + "' must be a folder of this user with mode 0700";
        return false;
    }
    return true;
}

bool makeAddress(const std::string& path, sockaddr_un* addr, std::string* error)
{
    *addr = sockaddr_un{};
    addr->sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof addr->sun_path) {
        *error = "the socket path '" + path + "' is empty or too long";
        return false;
    }
    std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
    return true;
}

} // namespace

std::string localAddressFor(const std::string& folder, const std::string& name)
{
    return folder + "/" + name;
}

SOCKET listenLocal(const std::string& address, int backlog, std::string* bound, std::string* error)
{
    std::string ignored;
    if (error == nullptr) error = &ignored;
    sockaddr_un addr;
    if (!makeAddress(address, &addr, error) || !checkFolder(folderOf(address), error)) return INVALID_SOCKET;
    const SOCKET s = openSocket(AF_UNIX, SOCK_STREAM, 0);
    if (s == INVALID_SOCKET) {
        *error = "cannot open a socket for '" + address + "': " + errorText(errno);
        return INVALID_SOCKET;
    }
    // A socket that an earlier run left behind is replaced; anything else at
    // the path stays and makes the bind fail.
    struct stat st {};
    if (::lstat(address.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(address.c_str());
    if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::chmod(address.c_str(), 0600) != 0 ||
        ::listen(s, backlog) != 0) {
        *error = "cannot listen on '" + address + "': " + errorText(errno);
        closesocket(s);
        return INVALID_SOCKET;
    }
    if (bound) *bound = address;
    return s;
}

SOCKET connectLocal(const std::string& address, std::string* error)
{
    std::string ignored;
    if (error == nullptr) error = &ignored;
    sockaddr_un addr;
    if (!makeAddress(address, &addr, error)) return INVALID_SOCKET;
    const SOCKET s = openSocket(AF_UNIX, SOCK_STREAM, 0);
    if (s == INVALID_SOCKET || connectSocket(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        *error = errorText(errno);
        if (s != INVALID_SOCKET) closesocket(s);
        return INVALID_SOCKET;
    }
    return s;
}

} // namespace NS_PLAT
