/*
 * Forwards each interest to the calling thread's manager, naming this object as the notifier. The
 * SOCKET forms pass the request on as it is and need only a manager. The Descriptor forms also
 * keep a flag per interest in the caller's struct, so they can refuse a second add or a remove
 * without an add. Both forms end in the same manager calls, but only the Descriptor forms touch
 * the flags, so mixing them on one socket leaves the flags out of step.
 */
#include "kern_descriptorinterface.h"

#include "core_assert.h"

namespace NS_KERN {

namespace {

DescriptorManager* manager()
{
    DescriptorManager* m = DescriptorManager::descriptorManager();
    return CHECKF(m != nullptr) ? m : nullptr;
}

// The checks of the Descriptor forms: a manager, a socket, and the flag in the
// state the operation expects.
DescriptorManager* checked(const Descriptor& d, bool flag, bool wanted)
{
    // The three conditions are tested in this order and the first failure ends the call, with
    // neither flag nor manager touched. For example, addReadDescriptor with d_read already true
    // fails at flag == wanted, since it passes false as wanted.
    DescriptorManager* m = DescriptorManager::descriptorManager();
    if (!CHECKF(m != nullptr)) return nullptr;
    if (!CHECKF(d.d_fd != INVALID_SOCKET)) return nullptr;
    if (!CHECKF(flag == wanted)) return nullptr;
    return m;
}

} // namespace

DescriptorInterface::~DescriptorInterface()
{
    DescriptorManager* m = DescriptorManager::descriptorManager();
    // An object may outlive its thread's manager; its interests then have no manager to be removed
    // from, so this only warns.
    if (!m) {
        LOG(NS_CORE::WARN, "destroyed but no manager");
        return;
    }
    m->removeAll(this);
}

void DescriptorInterface::addReadDescriptor(SOCKET fd)
{
    if (DescriptorManager* m = manager()) m->addReadDescriptor(fd, this);
}

void DescriptorInterface::removeReadDescriptor(SOCKET fd)
{
    if (DescriptorManager* m = manager()) m->removeReadDescriptor(fd, this);
}

void DescriptorInterface::addWriteDescriptor(SOCKET fd)
{
    if (DescriptorManager* m = manager()) m->addWriteDescriptor(fd, this);
}

void DescriptorInterface::removeWriteDescriptor(SOCKET fd)
{
    if (DescriptorManager* m = manager()) m->removeWriteDescriptor(fd, this);
}

void DescriptorInterface::addExceptionDescriptor(SOCKET fd)
{
    if (DescriptorManager* m = manager()) m->addExceptionDescriptor(fd, this);
}

void DescriptorInterface::removeExceptionDescriptor(SOCKET fd)
{
    if (DescriptorManager* m = manager()) m->removeExceptionDescriptor(fd, this);
}

void DescriptorInterface::addReadDescriptor(Descriptor& d)
{
    if (DescriptorManager* m = checked(d, d.d_read, false)) {
        d.d_read = true;
        m->addReadDescriptor(d.d_fd, this);
    }
}

void DescriptorInterface::removeReadDescriptor(Descriptor& d)
{
    if (DescriptorManager* m = checked(d, d.d_read, true)) {
        d.d_read = false;
        m->removeReadDescriptor(d.d_fd, this);
    }
}

void DescriptorInterface::addWriteDescriptor(Descriptor& d)
{
    if (DescriptorManager* m = checked(d, d.d_write, false)) {
        d.d_write = true;
        m->addWriteDescriptor(d.d_fd, this);
    }
}

void DescriptorInterface::removeWriteDescriptor(Descriptor& d)
{
    if (DescriptorManager* m = checked(d, d.d_write, true)) {
        d.d_write = false;
        m->removeWriteDescriptor(d.d_fd, this);
    }
}

void DescriptorInterface::addExceptionDescriptor(Descriptor& d)
{
    if (DescriptorManager* m = checked(d, d.d_exception, false)) {
        d.d_exception = true;
        m->addExceptionDescriptor(d.d_fd, this);
    }
}

void DescriptorInterface::removeExceptionDescriptor(Descriptor& d)
{
    if (DescriptorManager* m = checked(d, d.d_exception, true)) {
        d.d_exception = false;
        m->removeExceptionDescriptor(d.d_fd, this);
    }
}

} // namespace NS_KERN
