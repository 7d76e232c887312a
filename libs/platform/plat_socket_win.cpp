// Sockets over Winsock. Handles are created without inheritance; the
// non-blocking mode, which Winsock cannot report, is remembered per socket.
#include "plat_socket.h"

#include <mutex>
#include <unordered_set>

#include "plat_process.h"
#include "plat_startup.h"

PLAT_LINK_STARTUP()

namespace NS_PLAT {
namespace {

// The sockets that are in non-blocking mode. A closed socket leaves the set
// when it is closed through the layer; a handle value that Winsock hands out
// again after a close elsewhere starts blocking, as every new socket does.
std::mutex s_nonBlockingMutex;
// Callers must hold s_nonBlockingMutex while they use the returned set. It is allocated once and
// never deleted, so threads that still run during static destruction do not meet a destroyed
// container.
std::unordered_set<SOCKET>& nonBlockingSet()
{
    static auto* set = new std::unordered_set<SOCKET>();
    return *set;
}

// Takes the mutex itself, so it must not be called with the mutex held: std::mutex is not
// recursive. Erasing a socket that is not in the set does nothing.
void rememberMode(SOCKET s, bool on)
{
    std::lock_guard<std::mutex> lock(s_nonBlockingMutex);
    if (on)
        nonBlockingSet().insert(s);
    else
        nonBlockingSet().erase(s);
}

} // namespace

int startSockets(uint16_t* offered)
{
    WSADATA data{};
    // WSAStartup returns its error directly; WSAGetLastError cannot be relied on before the start
    // has succeeded. On failure offered stays unwritten, and no stopSockets call is due.
    const int rc = ::WSAStartup(MAKEWORD(2, 2), &data);
    if (rc != 0) return rc;
    if (offered) *offered = data.wVersion;
    return 0;
}

void stopSockets()
{
    ::WSACleanup();
}

SOCKET openSocket(int domain, int type, int protocol)
{
    // The no-inherit flag acts at creation, so a process started by another thread at that moment
    // cannot receive the handle. The overlapped flag matches what plain socket() sets.
    SOCKET s = ::WSASocketW(domain, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    // Winsock may reuse a handle value whose former socket was still recorded as non-blocking.
    // Clearing the entry keeps the new, blocking socket from being reported wrongly.
    if (s != INVALID_SOCKET) rememberMode(s, false);
    return s;
}

SOCKET acceptSocket(SOCKET listener, sockaddr* addr, socklen_t* len)
{
    SOCKET s = ::accept(listener, addr, len);
    if (s == INVALID_SOCKET) return s;
    // An accepted socket takes the listener's properties; inheritance is
    // switched off explicitly all the same.
    ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    // Only the record needs copying, since the accepted socket already has the listener's mode. It
    // is written for false too, which removes an entry left under the same handle value.
    const bool nonBlocking = isSocketNonBlocking(listener);
    rememberMode(s, nonBlocking);
    return s;
}

ssize_t sendSocket(SOCKET s, const void* buf, size_t len, int flags)
{
    // Winsock takes the length as an int. A length of 3000000000 would turn negative in a plain
    // cast, so it is cut to 2147483647; the caller sees a short count and sends the rest.
    const int n = len > 0x7fffffff ? 0x7fffffff : static_cast<int>(len);
    return ::send(s, static_cast<const char*>(buf), n, flags);
}

ssize_t sendToSocket(SOCKET s, const void* buf, size_t len, int flags, const sockaddr* to, socklen_t tolen)
{
    const int n = len > 0x7fffffff ? 0x7fffffff : static_cast<int>(len);
    return ::sendto(s, static_cast<const char*>(buf), n, flags, to, tolen);
}

ssize_t recvSocket(SOCKET s, void* buf, size_t len, int flags)
{
    const int n = len > 0x7fffffff ? 0x7fffffff : static_cast<int>(len);
    return ::recv(s, static_cast<char*>(buf), n, flags);
}

int setSocketOption(SOCKET s, int level, int name, const void* value, socklen_t len)
{
    return ::setsockopt(s, level, name, static_cast<const char*>(value), len);
}

int getSocketOption(SOCKET s, int level, int name, void* value, socklen_t* len)
{
    return ::getsockopt(s, level, name, static_cast<char*>(value), len);
}

std::string socketErrorText(int code)
{
    return errorText(code);
}

int connectSocket(SOCKET s, const sockaddr* to, socklen_t len)
{
    // Winsock reports a non-blocking connect under way as WSAEWOULDBLOCK, where Linux uses
    // EINPROGRESS.
    if (::connect(s, to, len) == 0 || ::WSAGetLastError() == WSAEWOULDBLOCK) return 0;
    return SOCKET_ERROR;
}

bool pendingSocketError(SOCKET s, int* code)
{
    int err = 0;
    int len = sizeof(err);
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0) return false;
    *code = err;
    return true;
}

int setSocketNonBlocking(SOCKET s, bool on)
{
    u_long mode = on ? 1 : 0;
    // The record changes only after Winsock has accepted the mode, so a failed call leaves the two
    // in agreement.
    if (::ioctlsocket(s, FIONBIO, &mode) != 0) return SOCKET_ERROR;
    rememberMode(s, on);
    return 0;
}

bool isSocketNonBlocking(SOCKET s)
{
    std::lock_guard<std::mutex> lock(s_nonBlockingMutex);
    return nonBlockingSet().count(s) != 0;
}

bool isOpenSocket(SOCKET s)
{
    int type = 0;
    int len = sizeof(type);
    // SO_TYPE can be read in any connection state and, unlike SO_ERROR, reading it does not clear
    // a pending error.
    return ::getsockopt(s, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &len) == 0;
}

int receivedBytesWaiting(SOCKET s)
{
    u_long n = 0;
    if (::ioctlsocket(s, FIONREAD, &n) != 0) return -1;
    // Capped so that a large count cannot become negative: 0xffffffff would cast to -1, the
    // failure value.
    return n > 0x7fffffff ? 0x7fffffff : static_cast<int>(n);
}

bool isSocketInherited(SOCKET s)
{
    DWORD flags = 0;
    return ::GetHandleInformation(reinterpret_cast<HANDLE>(s), &flags) && (flags & HANDLE_FLAG_INHERIT) != 0;
}

// Builds the pair from a temporary loopback listener. The system completes the connect from the
// listener's backlog before accept is called, so one blocking thread can do both ends in turn. The
// listener is closed on success and failure alike.
int socketPair(SOCKET out[2])
{
    out[0] = out[1] = INVALID_SOCKET;
    SOCKET listener = openSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (listener == INVALID_SOCKET) return SOCKET_ERROR;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free port. getsockname then writes the chosen port into
    // addr, which the connect below uses.
    addr.sin_port = 0;
    int len = sizeof(addr);
    int error = 0;
    SOCKET a = INVALID_SOCKET;
    SOCKET b = INVALID_SOCKET;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || ::listen(listener, 1) != 0) {
        // Saved at once because the closesocket calls below can replace the thread's last error;
        // it is put back before returning.
        error = ::WSAGetLastError();
    } else if ((a = openSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP)) == INVALID_SOCKET ||
               ::connect(a, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
               (b = acceptSocket(listener, nullptr, nullptr)) == INVALID_SOCKET) {
        error = ::WSAGetLastError();
    }
    ::closesocket(listener);
    if (error != 0) {
        if (a != INVALID_SOCKET) ::closesocket(a);
        if (b != INVALID_SOCKET) ::closesocket(b);
        ::WSASetLastError(error);
        return SOCKET_ERROR;
    }
    out[0] = a;
    out[1] = b;
    return 0;
}

} // namespace NS_PLAT
