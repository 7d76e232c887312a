#include "core_socket.h"

#include "core_assert.h"

namespace NS_CORE {

bool Socket::init(uint32_t flags, uint32_t address)
{
    if (!CHECKF(!d_handle.isValid())) return false;
    // Held locally until creation succeeds, so a failed call leaves the record's fields unchanged.
    SmartSocket s;
    if (!s.create(SOCK_DGRAM, flags)) {
        LOGAT();
        s.close();
        return false;
    }
    d_reserved = -1;
    d_address = address;
    d_family = AF_INET;
    d_type = SOCK_DGRAM;
    d_protocol = 0;
    d_flags = flags;
    d_handle = std::move(s);
    return true;
}

bool Socket::initAny(uint32_t flags)
{
    return init(flags, 0);
}

} // namespace NS_CORE
