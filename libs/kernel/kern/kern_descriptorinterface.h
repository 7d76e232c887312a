#pragma once
// DescriptorInterface: the base of objects that want readiness events of
// their sockets. Interest is registered with the thread's descriptor manager;
// the destructor removes every interest of the object.

#include <cstdint>

#include "kern_servermanagers.h"

namespace NS_KERN {

// A socket with the interests registered for it.
struct Descriptor {
    SOCKET d_fd = INVALID_SOCKET;
    bool d_write = false;
    bool d_read = false;
    bool d_exception = false;
};

class DescriptorInterface {
public:
    virtual void handleDescriptor(SOCKET fd, uint32_t type) = 0;

    void addReadDescriptor(SOCKET fd);
    void removeReadDescriptor(SOCKET fd);
    void addWriteDescriptor(SOCKET fd);
    void removeWriteDescriptor(SOCKET fd);
    void addExceptionDescriptor(SOCKET fd);
    void removeExceptionDescriptor(SOCKET fd);

    void addReadDescriptor(Descriptor& d);
    void removeReadDescriptor(Descriptor& d);
    void addWriteDescriptor(Descriptor& d);
    void removeWriteDescriptor(Descriptor& d);
    void addExceptionDescriptor(Descriptor& d);
    void removeExceptionDescriptor(Descriptor& d);

    DescriptorInterface(const DescriptorInterface&) = delete;
    DescriptorInterface& operator=(const DescriptorInterface&) = delete;

protected:
    DescriptorInterface() = default;
    virtual ~DescriptorInterface();
};

} // namespace NS_KERN
