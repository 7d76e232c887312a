#pragma once
// Sockets. The layer keeps the Windows Sockets shape that the rest of the
// system is written against (SOCKET, INVALID_SOCKET, SOCKET_ERROR, closesocket,
// WSAGetLastError with Winsock error codes). On Windows these are Winsock's
// own, so any file may include both this header and the system's; on Linux a
// socket is a descriptor and the layer adds what Linux needs for the same
// behaviour: every socket is close-on-exec, every send passes MSG_NOSIGNAL,
// and an accepted socket inherits the listener's non-blocking mode.
//
// The header also brings the system's socket declarations (sockaddr_in,
// inet_pton, bind, listen, connect, getsockname, ...), so that no file outside
// the layer includes them itself. Callers name INVALID_SOCKET, SOCKET_ERROR
// and the WSAE... codes without a namespace: on Windows they are macros.

#include <cstdint>
#include <cstddef>
#include <string>

#if defined(_WIN32)
// The layer's descriptor sets hold 2048 sockets (see plat_wait.h).
#ifndef FD_SETSIZE
#define FD_SETSIZE 2048
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <sys/types.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/types.h>

using SOCKET = int;
inline constexpr SOCKET INVALID_SOCKET = -1;
inline constexpr int SOCKET_ERROR = -1;

// Winsock error codes.
enum WinsockError : int {
    WSA_OK = 0,
    WSAEINTR = 10004,
    WSAEBADF = 10009,
    WSAEACCES = 10013,
    WSAEFAULT = 10014,
    WSAEINVAL = 10022,
    WSAEMFILE = 10024,
    WSAEWOULDBLOCK = 10035,
    WSAEINPROGRESS = 10036,
    WSAEALREADY = 10037,
    WSAENOTSOCK = 10038,
    WSAEDESTADDRREQ = 10039,
    WSAEMSGSIZE = 10040,
    WSAEPROTOTYPE = 10041,
    WSAENOPROTOOPT = 10042,
    WSAEPROTONOSUPPORT = 10043,
    WSAESOCKTNOSUPPORT = 10044,
    WSAEOPNOTSUPP = 10045,
    WSAEPFNOSUPPORT = 10046,
    WSAEAFNOSUPPORT = 10047,
    WSAEADDRINUSE = 10048,
    WSAEADDRNOTAVAIL = 10049,
    WSAENETDOWN = 10050,
    WSAENETUNREACH = 10051,
    WSAENETRESET = 10052,
    WSAECONNABORTED = 10053,
    WSAECONNRESET = 10054,
    WSAENOBUFS = 10055,
    WSAEISCONN = 10056,
    WSAENOTCONN = 10057,
    WSAESHUTDOWN = 10058,
    WSAETOOMANYREFS = 10059,
    WSAETIMEDOUT = 10060,
    WSAECONNREFUSED = 10061,
    WSAELOOP = 10062,
    WSAENAMETOOLONG = 10063,
    WSAEHOSTDOWN = 10064,
    WSAEHOSTUNREACH = 10065,
    WSAENOTEMPTY = 10066,
    WSAEUSERS = 10068,
    WSAEDQUOT = 10069,
    WSAESTALE = 10070,
    WSAEREMOTE = 10071,
};
#endif

namespace NS_PLAT {

using ::SOCKET;

#if defined(_WIN32)
using ::closesocket;
using ::WSAGetLastError;
using ::WSASetLastError;
#else
// The Winsock code for an errno value. EPIPE reads as a reset connection; an
// errno without a Winsock counterpart is returned unchanged (it never collides
// with a Winsock code, all of which are 10000 and above).
int winsockErrorFromErrno(int err);
// The errno value for a Winsock code (the inverse; unknown codes unchanged).
int errnoFromWinsockError(int code);

// The calling thread's last socket error as a Winsock code (from errno).
int WSAGetLastError();
// Sets the calling thread's last socket error from a Winsock code.
void WSASetLastError(int code);
// closesocket(): 0 or SOCKET_ERROR.
int closesocket(SOCKET s);
#endif

// Starts the socket service of the process, asking for version 2.2 (Windows
// Sockets; Linux needs no start and offers 2.2). 0 with the offered version
// (high byte major, low byte minor) in offered, else the start-up's error.
int startSockets(uint16_t* offered);
// Stops the socket service once per successful start.
void stopSockets();

// socket(), always not inherited by child processes (close-on-exec on Linux,
// no handle inheritance on Windows).
SOCKET openSocket(int domain, int type, int protocol);
// accept(): not inherited; non-blocking when the listener is.
SOCKET acceptSocket(SOCKET listener, sockaddr* addr, socklen_t* len);
// send() and sendto(); on Linux with MSG_NOSIGNAL added to flags.
ssize_t sendSocket(SOCKET s, const void* buf, size_t len, int flags);
ssize_t sendToSocket(SOCKET s, const void* buf, size_t len, int flags, const sockaddr* to, socklen_t tolen);
ssize_t recvSocket(SOCKET s, void* buf, size_t len, int flags);
// setsockopt() and getsockopt() with untyped values (Winsock takes char*).
int setSocketOption(SOCKET s, int level, int name, const void* value, socklen_t len);
int getSocketOption(SOCKET s, int level, int name, void* value, socklen_t* len);
// The system's text of a Winsock error code.
std::string socketErrorText(int code);
// connect(): 0 when the connection is made or, on a non-blocking socket, under
// way (the socket turns writable when it is done); else SOCKET_ERROR with the
// error in WSAGetLastError.
int connectSocket(SOCKET s, const sockaddr* to, socklen_t len);
// The socket's pending error (SO_ERROR, cleared by the read) as a Winsock
// code into code. False when the option cannot be read.
bool pendingSocketError(SOCKET s, int* code);
// The FIONBIO control: non-blocking mode on or off. 0 or SOCKET_ERROR.
// Winsock cannot report the mode, so the layer remembers what was set for
// each socket it opened or accepted.
int setSocketNonBlocking(SOCKET s, bool on);
// True when the socket is in non-blocking mode.
bool isSocketNonBlocking(SOCKET s);
// True while s names an open socket.
bool isOpenSocket(SOCKET s);
// The count of received bytes that a read would take at once (the FIONREAD
// control), or -1 when it cannot be read.
int receivedBytesWaiting(SOCKET s);
// True when child processes would inherit s (the layer's sockets never are).
bool isSocketInherited(SOCKET s);
// A connected pair of stream sockets (AF_UNIX on Linux, loopback TCP on
// Windows), both not inherited. 0, or SOCKET_ERROR with the error set.
int socketPair(SOCKET out[2]);
// The stream shutdown directions.
#if defined(_WIN32)
inline constexpr int SHUTDOWN_READ = SD_RECEIVE;
inline constexpr int SHUTDOWN_WRITE = SD_SEND;
inline constexpr int SHUTDOWN_BOTH = SD_BOTH;
#else
inline constexpr int SHUTDOWN_READ = SHUT_RD;
inline constexpr int SHUTDOWN_WRITE = SHUT_WR;
inline constexpr int SHUTDOWN_BOTH = SHUT_RDWR;
#endif

} // namespace NS_PLAT
