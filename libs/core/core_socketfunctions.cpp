#include "core_socketfunctions.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core_assert.h"
#include "core_smartsocket.h"
#include "core_v2masterlogger.h"
#include "plat_process.h"

namespace NS_CORE {

unsigned char g_winsockStarted = 0;
// Any value but 1 makes WinsockCleanup leave g_winsockStarted as it is.
unsigned char g_winsockExitCleanup = 1;

namespace {

struct ErrorRow {
    int winsock;
    int number; // the error number callers compare against
    int err;    // this system's errno of the same meaning, for its text
};

constexpr ErrorRow k_errors[] = {
    {WSAEINTR, CRT_EINTR, EINTR},
    {WSAEBADF, CRT_EBADF, EBADF},
    {WSAEACCES, CRT_EACCES, EACCES},
    {WSAEFAULT, CRT_EFAULT, EFAULT},
    {WSAEINVAL, CRT_EINVAL, EINVAL},
    {WSAEMFILE, CRT_EMFILE, EMFILE},
    {WSAEWOULDBLOCK, CRT_EWOULDBLOCK, EWOULDBLOCK},
    {WSAEINPROGRESS, CRT_EINPROGRESS, EINPROGRESS},
    {WSAEALREADY, CRT_EALREADY, EALREADY},
    {WSAENOTSOCK, CRT_ENOTSOCK, ENOTSOCK},
    {WSAEDESTADDRREQ, CRT_EDESTADDRREQ, EDESTADDRREQ},
    {WSAEMSGSIZE, CRT_EMSGSIZE, EMSGSIZE},
    {WSAEPROTOTYPE, CRT_EPROTOTYPE, EPROTOTYPE},
    {WSAENOPROTOOPT, CRT_ENOPROTOOPT, ENOPROTOOPT},
    {WSAEPROTONOSUPPORT, CRT_EPROTONOSUPPORT, EPROTONOSUPPORT},
    {WSAEOPNOTSUPP, CRT_EOPNOTSUPP, EOPNOTSUPP},
    {WSAEAFNOSUPPORT, CRT_EAFNOSUPPORT, EAFNOSUPPORT},
    {WSAEADDRINUSE, CRT_EADDRINUSE, EADDRINUSE},
    {WSAEADDRNOTAVAIL, CRT_EADDRNOTAVAIL, EADDRNOTAVAIL},
    {WSAENETDOWN, CRT_ENETDOWN, ENETDOWN},
    {WSAENETUNREACH, CRT_ENETUNREACH, ENETUNREACH},
    {WSAENETRESET, CRT_ENETRESET, ENETRESET},
    {WSAECONNABORTED, CRT_ECONNABORTED, ECONNABORTED},
    {WSAECONNRESET, CRT_ECONNRESET, ECONNRESET},
    {WSAENOBUFS, CRT_ENOBUFS, ENOBUFS},
    {WSAEISCONN, CRT_EISCONN, EISCONN},
    {WSAENOTCONN, CRT_ENOTCONN, ENOTCONN},
    {WSAETIMEDOUT, CRT_ETIMEDOUT, ETIMEDOUT},
    {WSAECONNREFUSED, CRT_ECONNREFUSED, ECONNREFUSED},
    {WSAELOOP, CRT_ELOOP, ELOOP},
    {WSAENAMETOOLONG, CRT_ENAMETOOLONG, ENAMETOOLONG},
    {WSAEHOSTUNREACH, CRT_EHOSTUNREACH, EHOSTUNREACH},
    {WSAENOTEMPTY, CRT_ENOTEMPTY, ENOTEMPTY},
};

} // namespace

void WinsockInit()
{
    uint16_t offered = 0;
    const int rc = NS_PLAT::startSockets(&offered);
    if (rc != 0) {
        LOGF(CRIT, "WSAStartup failed, err=%d", rc);
        return;
    }
    const int major = offered & 0xff;
    const int minor = (offered >> 8) & 0xff;
    if (major != 2 || minor != 2) {
        LOGF(CRIT, "no suitable WinSock DLL (%d.%d)", (offered >> 8) & 0xff, offered & 0xff);
        NS_PLAT::stopSockets();
        return;
    }
    g_winsockStarted = 1;
}

void WinsockCleanup()
{
    if (g_winsockExitCleanup == 1 && g_winsockStarted == 1) {
        NS_PLAT::stopSockets();
        g_winsockStarted = 0;
    }
}

int MapSocketError(int code)
{
    // Zero means no error and has no row; without this return it would be logged as unhandled and
    // become CRT_EFAULT.
    if (code == 0) return 0;
    for (const ErrorRow& row : k_errors)
        if (row.winsock == code) return row.number;
    LOGF(WARN, "unhandled Winsock error %d", code);
    // Callers cannot tell this from a real WSAEFAULT; the log line is what keeps the original
    // code.
    return CRT_EFAULT;
}

int GetSocketError()
{
    return MapSocketError(NS_PLAT::WSAGetLastError());
}

std::string SocketErrorText(int number)
{
    for (const ErrorRow& row : k_errors)
        if (row.number == number) return NS_PLAT::crtErrorText(row.err);
    return NS_PLAT::crtErrorText(number);
}

bool ParseIp(const char* text, uint32_t* out)
{
    if (!text) return false;
    const uint32_t value = ::inet_addr(text);
    if (value == INADDR_NONE && std::strcmp(text, "255.255.255.255") != 0) return false;
    if (out) *out = value;
    return true;
}

bool SetSockAddr(const std::string& ip, uint16_t port, sockaddr_in* out)
{
    if (!out) return false;
    // Cleared before the text is parsed, so after a bad ip the caller's old address is gone and
    // only the family is set.
    std::memset(out, 0, sizeof(*out));
    out->sin_family = AF_INET;
    uint32_t value = 0;
    if (!ParseIp(ip.c_str(), &value)) {
        LOGF(WARN, "invalid ip '%s'", ip);
        return false;
    }
    out->sin_addr.s_addr = value;
    out->sin_port = htons(port);
    return true;
}

std::string IpToString(uint32_t address)
{
    in_addr a{};
    a.s_addr = address;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a, text, sizeof(text));
    return std::string(text);
}

std::string AddrToString(const sockaddr_in& address)
{
    return IpToString(address.sin_addr.s_addr);
}

int Recv(SOCKET s, char* buf, int len, int flags)
{
    // Cast to size_t, a length of -1 would become the largest size there is; errno is set so that
    // the refusal looks like a failed system call.
    if (len < 0) {
        errno = EINVAL;
        return -1;
    }
    return static_cast<int>(NS_PLAT::recvSocket(s, buf, static_cast<size_t>(len), flags));
}

int Send(SOCKET s, const char* buf, int len)
{
    if (len < 0) {
        errno = EINVAL;
        return -1;
    }
    return static_cast<int>(NS_PLAT::sendSocket(s, buf, static_cast<size_t>(len), 0));
}

int SendTo(SOCKET s, const char* buf, int len, const sockaddr_in* to)
{
    if (len < 0) {
        errno = EINVAL;
        return -1;
    }
    return static_cast<int>(NS_PLAT::sendToSocket(s, buf, static_cast<size_t>(len), 0,
                                                  reinterpret_cast<const sockaddr*>(to), sizeof(sockaddr_in)));
}

void CloseSocket(SOCKET& s)
{
    if (s != INVALID_SOCKET) NS_PLAT::closesocket(s);
    // Clearing the caller's variable makes a second call on it do nothing.
    s = INVALID_SOCKET;
}

SmartSocket OpenUdpSocket()
{
    return SmartSocket(NS_PLAT::openSocket(AF_INET, SOCK_DGRAM, 0));
}

SmartSocket Accept(SOCKET listener, sockaddr* addr, int* len)
{
    // A length of zero or less is passed as 0, since a negative one would turn into a huge
    // unsigned size.
    socklen_t l = len && *len > 0 ? static_cast<socklen_t>(*len) : 0;
    SOCKET s = NS_PLAT::acceptSocket(listener, addr, len ? &l : nullptr);
    // The caller's length changes only when a connection was accepted.
    if (s != INVALID_SOCKET && len) *len = static_cast<int>(l);
    // A failed accept gives an empty SmartSocket, so callers test isValid().
    return SmartSocket(s);
}

} // namespace NS_CORE
