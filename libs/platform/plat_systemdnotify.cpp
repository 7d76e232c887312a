// The service-manager calls over systemd: notification datagrams to the
// manager's socket, written by hand.

#include "plat_systemdmanager.h"

#include <cerrno>
#include <cstring>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "plat_startup.h"

PLAT_LINK_STARTUP()

namespace NS_PLAT {
namespace systemd {

int sendNotify(const std::string& socketAddress, const std::string& text)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (socketAddress.empty() || (socketAddress[0] != '/' && socketAddress[0] != '@')) return EAFNOSUPPORT;
    if (socketAddress.size() >= sizeof(addr.sun_path)) return ENAMETOOLONG;
    std::memcpy(addr.sun_path, socketAddress.data(), socketAddress.size());
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socketAddress.size());
    if (socketAddress[0] == '@')
        addr.sun_path[0] = '\0'; // abstract name, not terminated
    else
        len += 1; // the terminating NUL of a path
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    int rc = 0;
    if (::sendto(fd, text.data(), text.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr), len) < 0)
        rc = errno;
    ::close(fd);
    return rc;
}

} // namespace systemd
} // namespace NS_PLAT
