#include "core_smartsocket.h"

#include <algorithm>
#include <cstring>

#include "core_assert.h"
#include "core_v2masterlogger.h"

namespace NS_CORE {

SmartSocket& SmartSocket::operator=(SmartSocket&& other) noexcept
{
    // Without this test, self-assignment would close the socket it is meant to keep.
    if (this != &other) {
        close();
        d_socket = other.d_socket;
        other.d_socket = INVALID_SOCKET;
    }
    return *this;
}

bool SmartSocket::create(int type, uint32_t flags)
{
    close();
    SOCKET s = NS_PLAT::openSocket(AF_INET, type, 0);
    if (s == INVALID_SOCKET) {
        LOGF(WARN, "(%d,%d,%d) - failed to open socket", 2, type, 0);
        return false;
    }
    // Stored before the options are set, because the option methods work on d_socket and the
    // failure paths close it through close().
    d_socket = s;
    if ((flags & REUSE_ADDRESS) && !setReuseAddr()) {
        LOGAT();
        close();
        return false;
    }
    if ((flags & NON_BLOCKING) && !setNonBlocking()) {
        LOGAT();
        close();
        return false;
    }
    return true;
}

bool SmartSocket::setReuseAddr()
{
    if (!CHECKF(isValid())) return false;
    int one = 1;
    if (NS_PLAT::setSocketOption(d_socket, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0) {
        LOG(WARN, "failed to set REUSEADDR");
        return false;
    }
    return true;
}

bool SmartSocket::setReuseAddr(const int* value)
{
    if (!value || !isValid()) return false;
    return NS_PLAT::setSocketOption(d_socket, SOL_SOCKET, SO_REUSEADDR, value, sizeof(*value)) == 0;
}

bool SmartSocket::setNonBlocking()
{
    if (!CHECKF(isValid())) return false;
    NS_PLAT::setSocketNonBlocking(d_socket, true);
    return true;
}

bool SmartSocket::handleBindToPort(int port, uint32_t address)
{
    if (!CHECKF(isValid())) return false;
    // Port 0 passes: the system then picks a free port, which localPort() can report.
    if (!CHECKF(port >= 0)) return false;
    // A port above 65535 would be cut to another port by the conversion.
    if (!CHECKF(port <= 65535, "port=%d", port)) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = address;
    if (::bind(d_socket, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) == 0) return true;
    LOGF(WARN, "failed to bind port %u to %s", static_cast<unsigned>(port), IpToString(address));
    return false;
}

int SmartSocket::localPort() const
{
    if (!isValid()) return -1;
    sockaddr_in a{};
    if (!getSockName(reinterpret_cast<sockaddr*>(&a))) return -1;
    return ntohs(a.sin_port);
}

bool SmartSocket::getSockName(sockaddr* out) const
{
    if (!out || !isValid()) return false;
    // out must have room for a sockaddr_in, although its type is the generic sockaddr.
    socklen_t len = sizeof(sockaddr_in);
    return ::getsockname(d_socket, out, &len) == 0;
}

bool SmartSocket::getError(char* value, int* len) const
{
    if (!value || !len || *len < 0 || !isValid()) return false;
    // The pending error reads as a Winsock code, as callers map it with MapSocketError.
    int code = 0;
    if (!NS_PLAT::pendingSocketError(d_socket, &code)) return false;
    size_t n = std::min(static_cast<size_t>(*len), sizeof(code));
    std::memcpy(value, &code, n);
    *len = static_cast<int>(n);
    return true;
}

int SmartSocket::recv(char* buf, int len, int flags)
{
    return Recv(d_socket, buf, len, flags);
}

int SmartSocket::send(const char* buf, int len)
{
    return Send(d_socket, buf, len);
}

SOCKET SmartSocket::release()
{
    SOCKET s = d_socket;
    // From here the caller must close the handle; the destructor finds nothing to close.
    d_socket = INVALID_SOCKET;
    return s;
}

void SmartSocket::close()
{
    if (d_socket != INVALID_SOCKET) {
        NS_PLAT::closesocket(d_socket);
        // Makes a repeated close, such as the destructor's after an explicit one, do nothing.
        d_socket = INVALID_SOCKET;
    }
}

std::string SmartSocket::toString() const
{
    return std::to_string(d_socket);
}

} // namespace NS_CORE
