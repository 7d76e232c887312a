#pragma once
// DescriptorSet: the sockets registered for one kind of readiness, kept both
// as a descriptor set ready for the wait and as an ordered map to their
// notifiers. Removals made while the set dispatches are deferred until the
// walk ends, so handlers may unregister sockets at any time.

#include <cstdint>
#include <map>

#include "kern_servermanagers.h"
#include "plat_wait.h"

namespace NS_KERN {

class DescriptorSet {
public:
    explicit DescriptorSet(uint32_t type) : d_type(type) {}

    void addDescriptor(SOCKET fd, DescriptorInterface* notifier);
    void removeDescriptor(SOCKET fd, DescriptorInterface* notifier);
    // Every entry of notifier; null selects the entries whose removal was deferred.
    void removeAll(DescriptorInterface* notifier);
    // Reports every live entry found in ready to its notifier, in ascending
    // socket order.
    void dispatch(const NS_PLAT::FdSet& ready);
    void display(NS_CORE::LogType type) const;

    const NS_PLAT::FdSet& fdSet() const { return d_fdset; }
    size_t size() const { return d_map.size(); }
    int64_t highestSocket() const { return d_highest; }
    uint32_t type() const { return d_type; }
    bool isDispatching() const { return d_dispatching; }
    void setEnabled(bool on) { d_enabled = on; }
    // The notifier of fd, null when absent or removal-deferred.
    DescriptorInterface* notifier(SOCKET fd) const;

    DescriptorSet(const DescriptorSet&) = delete;
    DescriptorSet& operator=(const DescriptorSet&) = delete;

private:
    void erase(std::map<SOCKET, DescriptorInterface*>::iterator it);
    void recomputeHighest();

    NS_PLAT::FdSet d_fdset;
    int64_t d_highest = 0;
    uint32_t d_type;
    std::map<SOCKET, DescriptorInterface*> d_map;
    bool d_dispatching = false;
    bool d_removalPending = false;
    bool d_enabled = true;
};

} // namespace NS_KERN
