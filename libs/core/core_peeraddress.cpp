#include "core_peeraddress.h"

#include "core_socketfunctions.h"

namespace NS_CORE {

PeerAddress::PeerAddress(const sockaddr_in& address) : d_ipPort(AddrToString(address).c_str(), ntohs(address.sin_port))
{}

} // namespace NS_CORE
