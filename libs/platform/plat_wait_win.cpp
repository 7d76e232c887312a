// The wait over Winsock's select(). The layer's descriptor set has the layout
// of Winsock's fd_set with room for 2048 sockets (a count, then the handles),
// so the sets go to select() as they are.
#include "plat_wait.h"

#include <cstddef>

#include "plat_startup.h"

PLAT_LINK_STARTUP()

namespace NS_PLAT {
namespace {

static_assert(offsetof(FdSet, d_fds) == offsetof(fd_set, fd_array), "FdSet must have fd_set's layout");
static_assert(sizeof(FdSet::d_count) == sizeof(fd_set::fd_count), "FdSet must have fd_set's layout");

// About 31 years: longer than any process lives.
constexpr int64_t k_maxWaitSeconds = 1000000000;

bool isOpenSocket(SOCKET s)
{
    int type = 0;
    int len = sizeof(type);
    return ::getsockopt(s, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &len) == 0;
}

// Drops the entries that are not open sockets from a set, reporting each.
// True when one was dropped.
bool dropInvalid(FdSet* set)
{
    if (!set) return false;
    bool dropped = false;
    uint32_t out = 0;
    for (uint32_t i = 0; i < set->d_count; ++i) {
        if (isOpenSocket(set->d_fds[i])) {
            set->d_fds[out++] = set->d_fds[i];
        } else {
            detail::reportInvalidDescriptor(set->d_fds[i]);
            dropped = true;
        }
    }
    set->d_count = out;
    return dropped;
}

fd_set* asFdSet(FdSet* set)
{
    return reinterpret_cast<fd_set*>(set);
}

// Waits for the time given, or for ever (null).
void sleepFor(const timeval* timeout)
{
    if (!timeout) {
        for (;;) ::Sleep(INFINITE);
    }
    int64_t sec = timeout->tv_sec < 0 ? 0 : timeout->tv_sec;
    int64_t usec = timeout->tv_usec < 0 ? 0 : timeout->tv_usec;
    if (sec > k_maxWaitSeconds) sec = k_maxWaitSeconds;
    uint64_t ms = static_cast<uint64_t>(sec) * 1000u + static_cast<uint64_t>(usec + 999) / 1000u;
    while (ms > 0) {
        const DWORD part = ms > 0x7fffffffu ? 0x7fffffffu : static_cast<DWORD>(ms);
        ::Sleep(part);
        ms -= part;
    }
}

} // namespace

int select(FdSet* read, FdSet* write, FdSet* except, const timeval* timeout)
{
    FdSet* sets[3] = {read, write, except};
    for (FdSet* set : sets)
        if (set && set->d_count > FDSET_CAPACITY) set->d_count = FDSET_CAPACITY;

    // Copies, so that the caller's sets stay unchanged on failure and a
    // socket that turns out closed can be taken out before the next try.
    static thread_local FdSet copies[3];
    FdSet* work[3] = {nullptr, nullptr, nullptr};
    bool any = false;
    for (int k = 0; k < 3; ++k) {
        if (!sets[k]) continue;
        copies[k].d_count = sets[k]->d_count;
        for (uint32_t i = 0; i < sets[k]->d_count; ++i) copies[k].d_fds[i] = sets[k]->d_fds[i];
        work[k] = &copies[k];
        any = any || copies[k].d_count != 0;
    }

    timeval limit{};
    timeval* wait = nullptr;
    if (timeout) {
        int64_t sec = timeout->tv_sec < 0 ? 0 : timeout->tv_sec;
        if (sec > k_maxWaitSeconds) sec = k_maxWaitSeconds;
        limit.tv_sec = static_cast<long>(sec);
        limit.tv_usec = timeout->tv_usec < 0 ? 0 : timeout->tv_usec;
        wait = &limit;
    }

    for (;;) {
        if (!any) {
            // Winsock refuses three empty sets: wait out the time instead.
            sleepFor(wait);
            for (FdSet* set : sets)
                if (set) set->d_count = 0;
            return 0;
        }
        static thread_local FdSet saved[3];
        for (int k = 0; k < 3; ++k)
            if (work[k]) saved[k] = *work[k];
        int rc = ::select(0, work[0] ? asFdSet(work[0]) : nullptr, work[1] ? asFdSet(work[1]) : nullptr,
                          work[2] ? asFdSet(work[2]) : nullptr, wait);
        if (rc != SOCKET_ERROR) break;
        const int error = ::WSAGetLastError();
        if (error != WSAENOTSOCK) return SOCKET_ERROR;
        // A socket of the sets is not open: take it out and wait again on
        // the others (the time starts over, as it does after an interruption).
        bool dropped = false;
        any = false;
        for (int k = 0; k < 3; ++k) {
            if (!work[k]) continue;
            *work[k] = saved[k];
            dropped = dropInvalid(work[k]) || dropped;
            any = any || work[k]->d_count != 0;
        }
        if (!dropped) {
            ::WSASetLastError(error);
            return SOCKET_ERROR;
        }
    }

    int ready = 0;
    for (int k = 0; k < 3; ++k) {
        if (!sets[k]) continue;
        // select() keeps the ready members in their order; keep that order
        // relative to the caller's set.
        uint32_t out = 0;
        for (uint32_t i = 0; i < sets[k]->d_count; ++i) {
            const SOCKET s = sets[k]->d_fds[i];
            for (uint32_t j = 0; j < work[k]->d_count; ++j) {
                if (work[k]->d_fds[j] == s) {
                    sets[k]->d_fds[out++] = s;
                    break;
                }
            }
        }
        sets[k]->d_count = out;
        ready += static_cast<int>(out);
    }
    return ready;
}

} // namespace NS_PLAT
