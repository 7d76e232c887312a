/*
 * Routes each registration to one of three descriptor sets, by kind of readiness. A notifier may
 * sit in several sets at once, and an interest has to be removed through the call that matches the
 * one that added it. The kernel loop reaches the sets directly to wait on them and dispatch.
 */
#include "kern_stddescriptormanager.h"

namespace NS_KERN {

StdDescriptorManager::StdDescriptorManager()
    : d_read(READ_DESCRIPTOR), d_write(WRITE_DESCRIPTOR), d_exception(EXCEPTION_DESCRIPTOR)
{}

void StdDescriptorManager::display(NS_CORE::LogType type)
{
    LOGW(type, "Read set:");
    d_read.display(type);
    LOGW(type, "Write set:");
    d_write.display(type);
    LOGW(type, "Exception set:");
    d_exception.display(type);
}

void StdDescriptorManager::addWriteDescriptor(SOCKET fd, DescriptorInterface* n)
{
    d_write.addDescriptor(fd, n);
}
void StdDescriptorManager::removeWriteDescriptor(SOCKET fd, DescriptorInterface* n)
{
    d_write.removeDescriptor(fd, n);
}
void StdDescriptorManager::addReadDescriptor(SOCKET fd, DescriptorInterface* n)
{
    d_read.addDescriptor(fd, n);
}
void StdDescriptorManager::removeReadDescriptor(SOCKET fd, DescriptorInterface* n)
{
    d_read.removeDescriptor(fd, n);
}
void StdDescriptorManager::addExceptionDescriptor(SOCKET fd, DescriptorInterface* n)
{
    d_exception.addDescriptor(fd, n);
}
void StdDescriptorManager::removeExceptionDescriptor(SOCKET fd, DescriptorInterface* n)
{
    d_exception.removeDescriptor(fd, n);
}

void StdDescriptorManager::removeAll(DescriptorInterface* notifier)
{
    // A null notifier leaves the sets untouched.
    if (!notifier) return;
    // All three sets are searched, since the caller does not say which kinds the notifier
    // registered for.
    d_write.removeAll(notifier);
    d_read.removeAll(notifier);
    d_exception.removeAll(notifier);
}

void StdDescriptorManager::disableDispatch()
{
    // No nesting count is kept in this class: disableDispatch and enableDispatch pass a plain flag
    // to the sets.
    d_read.setEnabled(false);
    d_write.setEnabled(false);
    d_exception.setEnabled(false);
}

void StdDescriptorManager::enableDispatch()
{
    d_read.setEnabled(true);
    d_write.setEnabled(true);
    d_exception.setEnabled(true);
}

} // namespace NS_KERN
