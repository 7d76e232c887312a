#pragma once
// SmartSocket: the owner of one socket handle. Move-only; the destructor
// closes the handle it holds.

#include <cstdint>
#include <string>

#include "core_socketfunctions.h"
#include "plat_socket.h"

namespace NS_CORE {

class SmartSocket {
public:
    // Creation flags.
    enum : uint32_t { NON_BLOCKING = 1, REUSE_ADDRESS = 2 };

    SmartSocket() noexcept = default;
    explicit SmartSocket(SOCKET s) noexcept : d_socket(s) {}
    SmartSocket(SmartSocket&& other) noexcept : d_socket(other.d_socket) { other.d_socket = INVALID_SOCKET; }
    SmartSocket& operator=(SmartSocket&& other) noexcept;
    SmartSocket(const SmartSocket&) = delete;
    SmartSocket& operator=(const SmartSocket&) = delete;
    ~SmartSocket() { close(); }

    // Opens an IPv4 socket of type (closing a held one first) with the
    // creation flags above; other bits are ignored.
    bool create(int type, uint32_t flags);
    bool setReuseAddr();
    bool setReuseAddr(const int* value);
    bool setNonBlocking();
    // Binds to (address, port); address in network order.
    bool handleBindToPort(int port, uint32_t address);
    // The bound local port, -1 when empty or when the query fails.
    int localPort() const;
    bool getSockName(sockaddr* out) const;
    // The pending socket error (SO_ERROR) as a Winsock code.
    bool getError(char* value, int* len) const;
    int recv(char* buf, int len, int flags);
    int send(const char* buf, int len);

    bool isValid() const { return d_socket != INVALID_SOCKET; }
    SOCKET get() const { return d_socket; }
    SOCKET release();
    void close();
    std::string toString() const;

private:
    SOCKET d_socket = INVALID_SOCKET;
};

} // namespace NS_CORE
