#pragma once
// PeerAddress: the address of the peer of an accepted connection, as the
// listener hands it to the link protocol.

#include <cstdint>
#include <string>

#include "core_fixedstring_inline.h"
#include "plat_socket.h"

namespace NS_CORE {

class PeerAddress {
public:
    // The dotted IPv4 text and the port in host order.
    struct IpPort {
        FixedString<20> d_ip;
        uint32_t d_port = 0;

        IpPort() = default;
        IpPort(const char* ip, uint32_t port) : d_ip(ip), d_port(port) {}
    };

    PeerAddress() = default;
    explicit PeerAddress(const sockaddr_in& address);

    const char* ip() const { return d_ipPort.d_ip.c_str(); }
    uint32_t port() const { return d_ipPort.d_port; }
    const IpPort& ipPort() const { return d_ipPort; }

private:
    uint8_t d_area[100] = {}; // zero-filled, never read
    IpPort d_ipPort;
};

} // namespace NS_CORE
