/*
 * Maps sockets to their notifiers and calls the notifiers whose sockets are found ready. The map
 * is the authority on what is registered; the descriptor set and the highest socket follow it.
 * While dispatch walks the map, removals only null the notifier, and the entries still null are
 * erased after a completed walk. A handler may therefore add or remove sockets, its own included,
 * in the middle of a walk.
 */
#include "kern_descriptorset.h"

#include <typeinfo>

#include "core_assert.h"
#include "core_varargs.h"
#include "kern_descriptorinterface.h"
#include "kern_dispatchguard_inline.h"

namespace NS_KERN {

void DescriptorSet::addDescriptor(SOCKET fd, DescriptorInterface* notifier)
{
    auto it = d_map.find(fd);
    if (it != d_map.end()) {
        if (it->second != nullptr)
            LOGF(NS_CORE::WARN, "(%d,%p) - already exists with notifier %p", fd, static_cast<const void*>(notifier),
                 static_cast<const void*>(it->second));
        // A deferred removal is thus revived.
        it->second = notifier;
        return;
    }
    d_map.emplace(fd, notifier);
    // A full set takes no more sockets; further ones are held in the map only.
    if (d_fdset.count() < NS_PLAT::FDSET_CAPACITY) d_fdset.add(fd);
    if (static_cast<int64_t>(fd) > d_highest) d_highest = static_cast<int64_t>(fd);
}

void DescriptorSet::removeDescriptor(SOCKET fd, DescriptorInterface* notifier)
{
    auto it = d_map.find(fd);
    if (it == d_map.end()) {
        // A socket that is not in the map must not be in the descriptor set either.
        if (NS_CORE::Assert::assertLevel() >= 1 && d_fdset.contains(fd))
            NS_CORE::Assert::failed("!__WSAFDIsSet((SOCKET)(fd.get()), (fd_set  *)(&d_fdset))", PW_SITE_FILE, __LINE__,
                                    1, std::string());
        CHECKF(false, "type=%d,fd=%d,n=%p", d_type, fd, static_cast<const void*>(notifier));
        return;
    }
    // Null is accepted because a handler may remove the same socket twice during one walk.
    if (!CHECKF(it->second == notifier || it->second == nullptr)) return;
    // Until the deferred erase, the socket also stays in the descriptor set and still counts for
    // the highest socket.
    if (d_dispatching) {
        it->second = nullptr;
        d_removalPending = true;
        return;
    }
    erase(it);
    recomputeHighest();
}

void DescriptorSet::erase(std::map<SOCKET, DescriptorInterface*>::iterator it)
{
    d_fdset.remove(it->first);
    d_map.erase(it);
}

void DescriptorSet::recomputeHighest()
{
    // The map is ordered by socket, so its last key is the highest: with 5, 9 and 12 registered,
    // removing 12 gives 9. An empty map gives 0.
    d_highest = d_map.empty() ? 0 : static_cast<int64_t>(d_map.rbegin()->first);
}

void DescriptorSet::removeAll(DescriptorInterface* notifier)
{
    for (auto it = d_map.begin(); it != d_map.end();) {
        if (it->second != notifier) {
            ++it;
            continue;
        }
        if (d_dispatching && notifier != nullptr) {
            it->second = nullptr;
            d_removalPending = true;
            ++it;
            continue;
        }
        // Taken first, since erasing invalidates the iterator of the erased entry.
        auto next = std::next(it);
        erase(it);
        it = next;
    }
    recomputeHighest();
}

DescriptorInterface* DescriptorSet::notifier(SOCKET fd) const
{
    auto it = d_map.find(fd);
    return it == d_map.end() ? nullptr : it->second;
}

void DescriptorSet::dispatch(const NS_PLAT::FdSet& ready)
{
    d_dispatching = true;
    // Entries are only added or nulled during the walk, never erased, so the
    // iterator stays valid whatever the handlers do.
    for (auto it = d_map.begin(); it != d_map.end(); ++it) {
        // Checked before each entry, so a handler that disables the set ends the walk at once.
        if (!d_enabled) {
            d_dispatching = false;
            return;
        }
        DescriptorInterface* n = it->second;
        if (!n || !ready.contains(it->first)) continue;
        // Taken before the call: the handler may delete its object and then throw.
        const std::type_info& type = typeid(*n);
        const SOCKET fd = it->first;
        PW_LOG_FN_CACHED(pw_fn_);
        // The guard catches what the handler throws, so one failing handler neither keeps the
        // others from their call nor leaves d_dispatching set.
        dispatchGuarded(
            CaughtException::CRIT_AND_GO_ON, pw_fn_, [&] { n->handleDescriptor(fd, d_type); },
            [&](const char* what) {
                return NS_CORE::VarArgs::format("exception from descriptor %d (type %d) of %s: %s", fd, d_type,
                                                demangledTypeName(type), what ? what : "unknown exception");
            });
    }
    d_dispatching = false;
    if (d_removalPending) {
        // Only entries that are still null go; a socket added again during the walk has a notifier
        // and stays.
        removeAll(nullptr);
        d_removalPending = false;
    }
}

void DescriptorSet::display(NS_CORE::LogType type) const
{
    LOGF(type, "%d descriptors", d_map.size());
}

} // namespace NS_KERN
