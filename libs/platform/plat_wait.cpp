#include "plat_wait.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <time.h>

#include "plat_diagnostics.h"
#include "plat_process.h"
#include "plat_startup.h"

PLAT_LINK_STARTUP()

namespace NS_PLAT {

namespace {

constexpr uint32_t k_maxEntries = 3 * FDSET_CAPACITY;
constexpr uint32_t k_hashSize = 8192; // power of two, above k_maxEntries
constexpr uint16_t k_emptySlot = 0xFFFF;
// Up to this many set entries in one call, descriptors are matched by a walk.
constexpr uint32_t k_walkLimit = 32;
// About 31 years: longer than any process lives, far from the 64-bit limit in ns.
constexpr int64_t k_maxWaitSeconds = 1000000000;

// One poll entry per distinct descriptor, found through a small open-addressing
// table, so that a descriptor in two sets is polled once and the entry count
// never exceeds the number of distinct descriptors (ppoll refuses more entries
// than the descriptor limit).
struct PollTable {
    pollfd entries[k_maxEntries];
    uint16_t hash[k_hashSize];
    uint32_t used = 0;
    // A few descriptors, the usual case, are found by walking the entries;
    // only a call with many clears and uses the hash table, whose clearing
    // alone would cost more than such a walk.
    const bool hashed;

    explicit PollTable(uint32_t total) : hashed(total > k_walkLimit)
    {
        if (hashed) std::memset(hash, 0xFF, sizeof(hash));
    }

    uint16_t add(SOCKET fd, short events)
    {
        const uint16_t index = static_cast<uint16_t>(used++);
        entries[index].fd = fd;
        entries[index].events = events;
        entries[index].revents = 0;
        return index;
    }

    uint16_t slotFor(SOCKET fd, short events)
    {
        if (!hashed) {
            for (uint32_t i = 0; i < used; ++i) {
                if (entries[i].fd != fd) continue;
                entries[i].events |= events;
                return static_cast<uint16_t>(i);
            }
            return add(fd, events);
        }
        uint32_t h = (static_cast<uint32_t>(fd) * 2654435761u) & (k_hashSize - 1);
        for (;;) {
            uint16_t index = hash[h];
            if (index == k_emptySlot) {
                index = add(fd, events);
                hash[h] = index;
                return index;
            }
            if (entries[index].fd == fd) {
                entries[index].events |= events;
                return index;
            }
            h = (h + 1) & (k_hashSize - 1);
        }
    }
};

bool isReady(short revents, int kind)
{
    switch (kind) {
    case 0: return (revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    case 1: return (revents & (POLLOUT | POLLHUP | POLLERR)) != 0;
    default: return (revents & (POLLPRI | POLLERR)) != 0;
    }
}

timespec toTimespec(uint64_t ns)
{
    timespec ts;
    ts.tv_sec = static_cast<time_t>(ns / 1000000000ull);
    ts.tv_nsec = static_cast<long>(ns % 1000000000ull);
    return ts;
}

} // namespace

int select(FdSet* read, FdSet* write, FdSet* except, const timeval* timeout)
{
    FdSet* sets[3] = {read, write, except};
    const short events[3] = {POLLIN, POLLOUT, POLLPRI};

    uint32_t total = 0;
    for (FdSet* set : sets) {
        if (!set) continue;
        if (set->d_count > FDSET_CAPACITY) set->d_count = FDSET_CAPACITY;
        total += set->d_count;
    }
    PollTable table(total);
    uint16_t index[3][FDSET_CAPACITY];
    for (int k = 0; k < 3; ++k) {
        FdSet* set = sets[k];
        if (!set) continue;
        for (uint32_t i = 0; i < set->d_count; ++i) index[k][i] = table.slotFor(set->d_fds[i], events[k]);
    }
    // Negative descriptors are ignored by ppoll; report them like closed ones.
    for (uint32_t i = 0; i < table.used; ++i) {
        if (table.entries[i].fd < 0) detail::reportInvalidDescriptor(table.entries[i].fd);
    }

    bool bounded = timeout != nullptr;
    uint64_t waitNs = 0;
    if (bounded) {
        // Clamped so that the deadline cannot wrap around: a wrapped deadline
        // would lie in the past and turn a very long wait into none at all.
        int64_t sec = timeout->tv_sec < 0 ? 0 : timeout->tv_sec;
        int64_t usec = timeout->tv_usec < 0 ? 0 : timeout->tv_usec;
        if (sec > k_maxWaitSeconds) sec = k_maxWaitSeconds;
        if (usec > k_maxWaitSeconds * 1000000) usec = k_maxWaitSeconds * 1000000;
        waitNs = static_cast<uint64_t>(sec) * 1000000000ull + static_cast<uint64_t>(usec) * 1000ull;
    }
    // A zero timeout polls once and needs no clock.
    const bool timed = bounded && waitNs > 0;
    const uint64_t deadline = timed ? tickCountNs() + waitNs : 0;

    int ready = 0;
    for (;;) {
        timespec ts{};
        if (timed) {
            uint64_t now = tickCountNs();
            ts = toTimespec(now >= deadline ? 0 : deadline - now);
        }
        int rc = ::ppoll(table.entries, table.used, bounded ? &ts : nullptr, nullptr);
        if (rc < 0) {
            if (errno == EINTR) continue;
            return SOCKET_ERROR;
        }
        if (rc == 0) break;
        // Closed descriptors leave the poll for the rest of this call; when
        // they were all that woke it, wait on for the others.
        int nval = 0;
        for (uint32_t i = 0; i < table.used; ++i) {
            pollfd& p = table.entries[i];
            if (p.fd >= 0 && (p.revents & POLLNVAL)) {
                detail::reportInvalidDescriptor(p.fd);
                p.fd = -1 - p.fd; // negative: ignored by ppoll, original value recoverable
                p.revents = 0;
                ++nval;
            }
        }
        if (rc > nval) break;
        if (bounded && (!timed || tickCountNs() >= deadline)) break;
    }

    for (int k = 0; k < 3; ++k) {
        FdSet* set = sets[k];
        if (!set) continue;
        uint32_t out = 0;
        for (uint32_t i = 0; i < set->d_count; ++i) {
            const pollfd& p = table.entries[index[k][i]];
            if (p.fd >= 0 && isReady(p.revents, k)) set->d_fds[out++] = set->d_fds[i];
        }
        set->d_count = out;
        ready += static_cast<int>(out);
    }
    return ready;
}

} // namespace NS_PLAT
