// Local control sockets on Windows: loopback TCP ports.
#include "plat_localsocket.h"

#include <cstdlib>

#include "plat_process.h"
#include "plat_startup.h"

PLAT_LINK_STARTUP()

namespace NS_PLAT {
namespace {

// "HOST:PORT" with a loopback HOST; the port may be 0 only where allowZero.
bool parseAddress(const std::string& address, bool allowZero, sockaddr_in* addr, std::string* error)
{
    *addr = sockaddr_in{};
    addr->sin_family = AF_INET;
    const size_t colon = address.rfind(':');
    const std::string host = colon == std::string::npos ? std::string() : address.substr(0, colon);
    const std::string port = colon == std::string::npos ? std::string() : address.substr(colon + 1);
    bool good = !port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos;
    const long number = good ? std::strtol(port.c_str(), nullptr, 10) : -1;
    good = good && number <= 65535 && (number > 0 || allowZero);
    if (good) {
        if (host == "localhost") {
            addr->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        } else {
            good =
                ::inet_pton(AF_INET, host.c_str(), &addr->sin_addr) == 1 && (ntohl(addr->sin_addr.s_addr) >> 24) == 127;
        }
    }
    if (!good) {
        *error = "the address '" + address +
                 "' is not a loopback address and port (such as 127.0.0.1:" + (allowZero ? "0" : "34600") + ")";
        return false;
    }
    addr->sin_port = htons(static_cast<u_short>(number));
    return true;
}

} // namespace

std::string localAddressFor(const std::string&, const std::string&)
{
    return "127.0.0.1:0";
}

SOCKET listenLocal(const std::string& address, int backlog, std::string* bound, std::string* error)
{
    std::string ignored;
    if (error == nullptr) error = &ignored;
    sockaddr_in addr;
    if (!parseAddress(address, true, &addr, error)) return INVALID_SOCKET;
    const SOCKET s = openSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) {
        *error = "cannot open a socket for '" + address + "': " + errorText(WSAGetLastError());
        return INVALID_SOCKET;
    }
    // No other program may bind the same port while this one listens there.
    const int exclusive = 1;
    int len = sizeof addr;
    if (setSocketOption(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, &exclusive, sizeof exclusive) != 0 ||
        ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, backlog) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        *error = "cannot listen on '" + address + "': " + errorText(WSAGetLastError());
        closesocket(s);
        return INVALID_SOCKET;
    }
    if (bound) {
        char host[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &addr.sin_addr, host, sizeof host);
        *bound = std::string(host) + ":" + std::to_string(ntohs(addr.sin_port));
    }
    return s;
}

SOCKET connectLocal(const std::string& address, std::string* error)
{
    std::string ignored;
    if (error == nullptr) error = &ignored;
    sockaddr_in addr;
    if (!parseAddress(address, false, &addr, error)) return INVALID_SOCKET;
    const SOCKET s = openSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET || connectSocket(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        *error = errorText(WSAGetLastError());
        if (s != INVALID_SOCKET) closesocket(s);
        return INVALID_SOCKET;
    }
    return s;
}

} // namespace NS_PLAT
