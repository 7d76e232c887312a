#include "core_udp4socket.h"

#include "core_assert.h"
#include "core_v2masterlogger.h"

namespace NS_CORE {

Udp4Socket::~Udp4Socket()
{
    // Leaving needs a valid handle, so it has to come before close().
    if (isValid() && !d_memberships.empty()) leaveAllGroups();
    d_memberships.clear();
    d_handle.close();
}

bool Udp4Socket::send(const GBufView& data, const sockaddr_in& to)
{
    if (!CHECKF(isValid())) return false;
    if (!CHECKF(data.size() != 0)) return false;
    ssize_t rc = NS_PLAT::sendToSocket(d_handle.get(), data.data(), data.size(), 0,
                                       reinterpret_cast<const sockaddr*>(&to), sizeof(sockaddr_in));
    if (rc >= 0) return true;
    int err = GetSocketError();
    LOGF(WARN, "(%u,%u,%s) - failed in sendto (%u: %s)", static_cast<unsigned>(data.size()),
         static_cast<unsigned>(ntohs(to.sin_port)), AddrToString(to), static_cast<unsigned>(err), SocketErrorText(err));
    return false;
}

bool Udp4Socket::send(const GBufView& data, const std::string& ip, uint16_t port)
{
    sockaddr_in to{};
    if (!SetSockAddr(ip, port, &to)) {
        LOGF(WARN, "(%u,%u,%s) - failed to set sockaddr", static_cast<unsigned>(data.size()),
             static_cast<unsigned>(port), ip);
        return false;
    }
    return send(data, to);
}

bool Udp4Socket::joinMulticastGroup(const uint32_t& group, const uint32_t& localInterface)
{
    if (!CHECKF(isValid())) return false;
    ip_mreq m{};
    m.imr_multiaddr.s_addr = group;
    m.imr_interface.s_addr = localInterface;
    if (NS_PLAT::setSocketOption(d_handle.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof(m)) != 0) return false;
    d_memberships.push_back(m);
    return true;
}

void Udp4Socket::leaveMulticastGroup(const uint32_t& group)
{
    if (!CHECKF(isValid())) return;
    if (d_memberships.empty()) {
        LOGAT();
        return;
    }
    std::vector<ip_mreq> kept;
    for (const ip_mreq& m : d_memberships) {
        if (group != 0 && group != m.imr_multiaddr.s_addr) {
            kept.push_back(m);
            continue;
        }
        if (NS_PLAT::setSocketOption(d_handle.get(), IPPROTO_IP, IP_DROP_MEMBERSHIP, &m, sizeof(m)) != 0)
            LOGF(WARN, "(%s) - failed dropping membership for interface %s", IpToString(m.imr_multiaddr.s_addr),
                 IpToString(m.imr_interface.s_addr));
    }
    d_memberships.swap(kept);
}

void Udp4Socket::leaveAllGroups()
{
    leaveMulticastGroup(0);
}

} // namespace NS_CORE
