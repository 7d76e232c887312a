#pragma once
// The socket layer's free functions: start and stop of the socket service for
// the process, socket errors as error numbers, IPv4 address helpers and thin
// wrappers of the socket calls.
//
// Socket errors are reported in the error numbering that callers compare
// against (would-block is 140, connection reset 108): compare with the
// CRT_E... constants below, never with the <cerrno> macros of this system.

#include <cstdint>
#include <string>

#include "plat_socket.h"

namespace NS_CORE {

using SOCKET = NS_PLAT::SOCKET;

class SmartSocket;

// Error numbers of GetSocketError / MapSocketError.
enum CrtSocketErrno : int {
    CRT_EINTR = 4,
    CRT_EBADF = 9,
    CRT_EACCES = 13,
    CRT_EFAULT = 14,
    CRT_EINVAL = 22,
    CRT_EMFILE = 24,
    CRT_ENAMETOOLONG = 38,
    CRT_ENOTEMPTY = 41,
    CRT_EADDRINUSE = 100,
    CRT_EADDRNOTAVAIL = 101,
    CRT_EAFNOSUPPORT = 102,
    CRT_EALREADY = 103,
    CRT_ECONNABORTED = 106,
    CRT_ECONNREFUSED = 107,
    CRT_ECONNRESET = 108,
    CRT_EDESTADDRREQ = 109,
    CRT_EHOSTUNREACH = 110,
    CRT_EINPROGRESS = 112,
    CRT_EISCONN = 113,
    CRT_ELOOP = 114,
    CRT_EMSGSIZE = 115,
    CRT_ENETDOWN = 116,
    CRT_ENETRESET = 117,
    CRT_ENETUNREACH = 118,
    CRT_ENOBUFS = 119,
    CRT_ENOPROTOOPT = 123,
    CRT_ENOTCONN = 126,
    CRT_ENOTSOCK = 128,
    CRT_EOPNOTSUPP = 130,
    CRT_EPROTONOSUPPORT = 135,
    CRT_EPROTOTYPE = 136,
    CRT_ETIMEDOUT = 138,
    CRT_EWOULDBLOCK = 140,
};

// Process-wide flags: the socket service is started (0 until WinsockInit
// succeeds), and stopping it at exit is wanted (1 at load; the service runner
// clears it in service mode).
extern unsigned char g_winsockStarted;
extern unsigned char g_winsockExitCleanup;

// Starts the socket service; the started flag tells success.
void WinsockInit();
// Run at exit: stops the socket service once when both flags are set.
void WinsockCleanup();

// The calling thread's last socket error, mapped as MapSocketError does.
int GetSocketError();
// A Winsock error code as an error number; 0 gives 0, an unknown code logs
// "unhandled Winsock error %d" at WARN and gives 14.
int MapSocketError(int code);
// The text of an error number of GetSocketError / MapSocketError.
std::string SocketErrorText(int number);

// Fills out for IPv4 (zero-filled first). Logs "invalid ip '%s'" at WARN and
// answers false for a text the dotted-address parser refuses.
bool SetSockAddr(const std::string& ip, uint16_t port, sockaddr_in* out);
// Dotted text to a network-order address, the same rule as SetSockAddr, no log.
bool ParseIp(const char* text, uint32_t* out);
// Dotted text of a network-order address.
std::string IpToString(uint32_t address);
std::string AddrToString(const sockaddr_in& address);

// Thin wrappers: no logging, results passed through.
int Recv(SOCKET s, char* buf, int len, int flags);
int Send(SOCKET s, const char* buf, int len);
int SendTo(SOCKET s, const char* buf, int len, const sockaddr_in* to);
void CloseSocket(SOCKET& s);
SmartSocket OpenUdpSocket();
SmartSocket Accept(SOCKET listener, sockaddr* addr, int* len);

} // namespace NS_CORE
