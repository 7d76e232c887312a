#pragma once
// Descriptor sets and the wait, shaped like Windows Sockets' select(): a set is
// a count followed by up to 2048 descriptors (capacity counted in entries, so
// descriptor values of 1024 and above work), and the wait rewrites each set it
// is given to its ready members.

#include <cstdint>
#if !defined(_WIN32)
#include <sys/time.h>
#endif

#include "plat_socket.h"

namespace NS_PLAT {

inline constexpr uint32_t FDSET_CAPACITY = 2048;

struct FdSet {
    uint32_t d_count = 0;
    SOCKET d_fds[FDSET_CAPACITY];

    void clear() { d_count = 0; }
    // Appends fd unless it is present or the set is full; false when full.
    bool add(SOCKET fd);
    // Removes fd; later entries move down by one. False when fd was absent.
    bool remove(SOCKET fd);
    bool contains(SOCKET fd) const;
    uint32_t count() const { return d_count; }
    bool empty() const { return d_count == 0; }
};

// Waits until a descriptor of read is readable, one of write writable or one of
// except has an exceptional condition (out-of-band data or a pending error), or
// until timeout has passed (null: no limit; exact to the microsecond). Any set
// may be null or empty, all three included (then it only waits).
//
// Result: the number of ready entries over all sets (0 when the time ran out),
// each non-null set rewritten to its ready members in their order; or
// SOCKET_ERROR with the error in WSAGetLastError (sets unchanged).
//
// A descriptor that is not open is treated as never ready and reported through
// the diagnostic hook (at most one line a minute for the process); it never
// fails the wait. Readable also means that a read will not block: a closed or
// reset connection, or a listener with a connection waiting. The call allocates
// nothing.
int select(FdSet* read, FdSet* write, FdSet* except, const timeval* timeout);

namespace detail {
// Reports a descriptor that is not open through the diagnostic hook, at most
// one line a minute for the process (later ones are counted).
void reportInvalidDescriptor(SOCKET fd);
} // namespace detail

} // namespace NS_PLAT
