#pragma once
// Udp4Socket: a UDP socket that sends datagrams and leaves the multicast groups
// it is a member of when it is destroyed.

#include <cstdint>
#include <string>
#include <vector>

#include "core_gbufview.h"
#include "core_socket.h"
#include "plat_socket.h"

namespace NS_CORE {

class Udp4Socket : public Socket {
public:
    Udp4Socket() = default;
    ~Udp4Socket();
    Udp4Socket(Udp4Socket&&) = default;
    Udp4Socket& operator=(Udp4Socket&&) = default;

    // One datagram of the whole data to the address.
    bool send(const GBufView& data, const sockaddr_in& to);
    bool send(const GBufView& data, const std::string& ip, uint16_t port);

    // Joins group on the local interface (both network order) and records the
    // membership; false when the system refuses it.
    bool joinMulticastGroup(const uint32_t& group, const uint32_t& localInterface);
    // Drops the memberships of group; group 0.0.0.0 drops all of them.
    void leaveMulticastGroup(const uint32_t& group);
    void leaveAllGroups();

    const std::vector<ip_mreq>& memberships() const { return d_memberships; }

private:
    std::vector<ip_mreq> d_memberships;
};

} // namespace NS_CORE
