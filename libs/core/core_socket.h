#pragma once
// Socket: a UDP socket record, the handle with the parameters it was made with.

#include <cstdint>

#include "core_smartsocket.h"

namespace NS_CORE {

class Socket {
public:
    Socket() = default;
    Socket(Socket&&) = default;
    Socket& operator=(Socket&&) = default;

    // Creates the UDP socket with the creation flags of SmartSocket, recording
    // the local interface address (network order). False on an open record.
    bool init(uint32_t flags, uint32_t address);
    // init with the address 0.0.0.0.
    bool initAny(uint32_t flags);

    bool isValid() const { return d_handle.isValid(); }
    SOCKET get() const { return d_handle.get(); }
    SmartSocket& handle() { return d_handle; }
    int32_t family() const { return d_family; }
    int32_t type() const { return d_type; }
    int32_t protocol() const { return d_protocol; }
    uint32_t flags() const { return d_flags; }
    uint32_t address() const { return d_address; }

protected:
    SmartSocket d_handle;
    int32_t d_family = 0;
    int32_t d_type = 0;
    int32_t d_protocol = 0;
    uint32_t d_flags = 0;
    int32_t d_reserved = -1;
    uint32_t d_address = 0;
};

} // namespace NS_CORE
