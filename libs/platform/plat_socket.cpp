/*
 * Gives Linux descriptors the Winsock-shaped calls. The wrappers leave a failure in errno, and it
 * becomes a Winsock code only when WSAGetLastError or pendingSocketError asks, so the error must
 * be read before another system call overwrites errno. One table serves both directions of the
 * translation. Close-on-exec is set in the call that creates a descriptor, which leaves no moment
 * in which another thread's fork and exec could leak it.
 */
#include "plat_socket.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "plat_process.h"
#include "plat_startup.h"

PLAT_LINK_STARTUP()

namespace NS_PLAT {
namespace {

// One row of the translation. Both lookups take the first row that matches, so where two errno
// values share a code the earlier row decides the inverse: EPERM becomes 10013, which turns back
// into EACCES. Keep the preferred errno first when adding rows.
struct ErrnoPair {
    int err;
    int code;
};

// EAGAIN and EWOULDBLOCK are one value on Linux; EPIPE is listed after
// ECONNRESET so that the inverse mapping gives ECONNRESET.
constexpr ErrnoPair k_errnoTable[] = {
    {EINTR, WSAEINTR},
    {EBADF, WSAEBADF},
    {EACCES, WSAEACCES},
    {EPERM, WSAEACCES},
    {EFAULT, WSAEFAULT},
    {EINVAL, WSAEINVAL},
    {EMFILE, WSAEMFILE},
    {ENFILE, WSAEMFILE},
    {EWOULDBLOCK, WSAEWOULDBLOCK},
    {EINPROGRESS, WSAEINPROGRESS},
    {EALREADY, WSAEALREADY},
    {ENOTSOCK, WSAENOTSOCK},
    {EDESTADDRREQ, WSAEDESTADDRREQ},
    {EMSGSIZE, WSAEMSGSIZE},
    {EPROTOTYPE, WSAEPROTOTYPE},
    {ENOPROTOOPT, WSAENOPROTOOPT},
    {EPROTONOSUPPORT, WSAEPROTONOSUPPORT},
    {ESOCKTNOSUPPORT, WSAESOCKTNOSUPPORT},
    {EOPNOTSUPP, WSAEOPNOTSUPP},
    {EPFNOSUPPORT, WSAEPFNOSUPPORT},
    {EAFNOSUPPORT, WSAEAFNOSUPPORT},
    {EADDRINUSE, WSAEADDRINUSE},
    {EADDRNOTAVAIL, WSAEADDRNOTAVAIL},
    {ENETDOWN, WSAENETDOWN},
    {ENETUNREACH, WSAENETUNREACH},
    {ENETRESET, WSAENETRESET},
    {ECONNABORTED, WSAECONNABORTED},
    {ECONNRESET, WSAECONNRESET},
    {EPIPE, WSAECONNRESET},
    {ENOBUFS, WSAENOBUFS},
    {ENOMEM, WSAENOBUFS},
    {EISCONN, WSAEISCONN},
    {ENOTCONN, WSAENOTCONN},
    {ESHUTDOWN, WSAESHUTDOWN},
    {ETOOMANYREFS, WSAETOOMANYREFS},
    {ETIMEDOUT, WSAETIMEDOUT},
    {ECONNREFUSED, WSAECONNREFUSED},
    {ELOOP, WSAELOOP},
    {ENAMETOOLONG, WSAENAMETOOLONG},
    {EHOSTDOWN, WSAEHOSTDOWN},
    {EHOSTUNREACH, WSAEHOSTUNREACH},
    {ENOTEMPTY, WSAENOTEMPTY},
    {EUSERS, WSAEUSERS},
    {EDQUOT, WSAEDQUOT},
    {ESTALE, WSAESTALE},
    {EREMOTE, WSAEREMOTE},
};

} // namespace

int winsockErrorFromErrno(int err)
{
    if (err == 0) return 0;
    for (const ErrnoPair& p : k_errnoTable)
        if (p.err == err) return p.code;
    return err;
}

int errnoFromWinsockError(int code)
{
    if (code == 0) return 0;
    for (const ErrnoPair& p : k_errnoTable)
        if (p.code == code) return p.err;
    return code;
}

int WSAGetLastError()
{
    return winsockErrorFromErrno(errno);
}

void WSASetLastError(int code)
{
    errno = errnoFromWinsockError(code);
}

int startSockets(uint16_t* offered)
{
    if (offered) *offered = 0x0202;
    return 0;
}

void stopSockets() {}

SOCKET openSocket(int domain, int type, int protocol)
{
    return ::socket(domain, type | SOCK_CLOEXEC, protocol);
}

int closesocket(SOCKET s)
{
    // A failed close must not be repeated: Linux has released the descriptor even when it reports
    // EINTR, and a second call could close one that another thread has just received.
    return ::close(s) == 0 ? 0 : SOCKET_ERROR;
}

SOCKET acceptSocket(SOCKET listener, sockaddr* addr, socklen_t* len)
{
    int flags = SOCK_CLOEXEC;
    // Linux does not pass O_NONBLOCK on to accepted sockets, so the mode is copied here. With a
    // bad listener the query just yields false, and accept4 then reports the error.
    if (isSocketNonBlocking(listener)) flags |= SOCK_NONBLOCK;
    return ::accept4(listener, addr, len, flags);
}

ssize_t sendSocket(SOCKET s, const void* buf, size_t len, int flags)
{
    // Without MSG_NOSIGNAL, a stream send after the peer has closed raises SIGPIPE, which by
    // default ends the process. With it the call fails with EPIPE, read by callers as
    // WSAECONNRESET.
    return ::send(s, buf, len, flags | MSG_NOSIGNAL);
}

ssize_t sendToSocket(SOCKET s, const void* buf, size_t len, int flags, const sockaddr* to, socklen_t tolen)
{
    return ::sendto(s, buf, len, flags | MSG_NOSIGNAL, to, tolen);
}

ssize_t recvSocket(SOCKET s, void* buf, size_t len, int flags)
{
    return ::recv(s, buf, len, flags);
}

int setSocketNonBlocking(SOCKET s, bool on)
{
    int flags = ::fcntl(s, F_GETFL);
    if (flags < 0) return SOCKET_ERROR;
    // F_SETFL replaces the status flags as a whole, so the new value is built from the current
    // ones; O_APPEND, for one, would otherwise be lost.
    int wanted = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (wanted != flags && ::fcntl(s, F_SETFL, wanted) < 0) return SOCKET_ERROR;
    return 0;
}

bool isSocketNonBlocking(SOCKET s)
{
    int flags = ::fcntl(s, F_GETFL);
    return flags >= 0 && (flags & O_NONBLOCK) != 0;
}

int setSocketOption(SOCKET s, int level, int name, const void* value, socklen_t len)
{
    return ::setsockopt(s, level, name, value, len);
}

int getSocketOption(SOCKET s, int level, int name, void* value, socklen_t* len)
{
    return ::getsockopt(s, level, name, value, len);
}

std::string socketErrorText(int code)
{
    return errorText(errnoFromWinsockError(code));
}

int connectSocket(SOCKET s, const sockaddr* to, socklen_t len)
{
    // EINPROGRESS counts as success, so 0 does not prove a connection. Once the socket turns
    // writable, pendingSocketError gives the outcome.
    if (::connect(s, to, len) == 0 || errno == EINPROGRESS) return 0;
    return SOCKET_ERROR;
}

bool pendingSocketError(SOCKET s, int* code)
{
    int err = 0;
    socklen_t len = sizeof(err);
    // The return value tells only whether the option was read; the socket's own error goes to
    // code, with 0 for none. On false, code is left untouched.
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return false;
    *code = winsockErrorFromErrno(err);
    return true;
}

bool isOpenSocket(SOCKET s)
{
    return ::fcntl(s, F_GETFD) != -1;
}

int receivedBytesWaiting(SOCKET s)
{
    int n = 0;
    return ::ioctl(s, FIONREAD, &n) == 0 ? n : -1;
}

bool isSocketInherited(SOCKET s)
{
    const int flags = ::fcntl(s, F_GETFD);
    return flags != -1 && (flags & FD_CLOEXEC) == 0;
}

int socketPair(SOCKET out[2])
{
    return ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, out) == 0 ? 0 : SOCKET_ERROR;
}

} // namespace NS_PLAT
