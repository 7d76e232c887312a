#pragma once
// StdDescriptorManager: the thread's descriptor manager, one set per kind of
// readiness. The loop copies the three sets for the wait and asks each to
// dispatch against its ready copy: read, then write, then exception.

#include "kern_descriptorset.h"
#include "kern_servermanagers.h"

namespace NS_KERN {

class StdDescriptorManager : public DescriptorManager {
public:
    StdDescriptorManager();
    ~StdDescriptorManager() override = default;

    void display(NS_CORE::LogType type) override;
    void addWriteDescriptor(SOCKET fd, DescriptorInterface* notifier) override;
    void removeWriteDescriptor(SOCKET fd, DescriptorInterface* notifier) override;
    void addReadDescriptor(SOCKET fd, DescriptorInterface* notifier) override;
    void removeReadDescriptor(SOCKET fd, DescriptorInterface* notifier) override;
    void addExceptionDescriptor(SOCKET fd, DescriptorInterface* notifier) override;
    void removeExceptionDescriptor(SOCKET fd, DescriptorInterface* notifier) override;
    void removeAll(DescriptorInterface* notifier) override;
    void disableDispatch() override;
    void enableDispatch() override;

    DescriptorSet& readSet() { return d_read; }
    DescriptorSet& writeSet() { return d_write; }
    DescriptorSet& exceptionSet() { return d_exception; }

private:
    DescriptorSet d_read;
    DescriptorSet d_write;
    DescriptorSet d_exception;
};

} // namespace NS_KERN
