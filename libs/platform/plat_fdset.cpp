#include "plat_wait.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "plat_diagnostics.h"
#include "plat_process.h"
#include "plat_startup.h"

PLAT_LINK_STARTUP()

namespace NS_PLAT {

bool FdSet::add(SOCKET fd)
{
    if (contains(fd)) return true;
    if (d_count >= FDSET_CAPACITY) return false;
    d_fds[d_count++] = fd;
    return true;
}

bool FdSet::remove(SOCKET fd)
{
    for (uint32_t i = 0; i < d_count; ++i) {
        if (d_fds[i] != fd) continue;
        std::memmove(&d_fds[i], &d_fds[i + 1], (d_count - i - 1) * sizeof(SOCKET));
        --d_count;
        return true;
    }
    return false;
}

bool FdSet::contains(SOCKET fd) const
{
    for (uint32_t i = 0; i < d_count; ++i)
        if (d_fds[i] == fd) return true;
    return false;
}

namespace detail {
namespace {

constexpr uint64_t k_warnPeriodMs = 60000;

std::atomic<uint64_t> s_lastWarnMs{0};
std::atomic<bool> s_warned{false};
std::atomic<uint32_t> s_suppressed{0};

} // namespace

void reportInvalidDescriptor(SOCKET fd)
{
    uint64_t now = tickCountMs();
    uint64_t last = s_lastWarnMs.load();
    bool first = !s_warned.exchange(true);
    if (first) {
        s_lastWarnMs.store(now);
    } else if (now - last < k_warnPeriodMs || !s_lastWarnMs.compare_exchange_strong(last, now)) {
        s_suppressed.fetch_add(1);
        return;
    }
    uint32_t suppressed = s_suppressed.exchange(0);
    char text[160];
    if (suppressed)
        std::snprintf(text, sizeof(text),
                      "select - descriptor %lld is not open, treated as not ready (%u more since the last report)",
                      static_cast<long long>(fd), suppressed);
    else
        std::snprintf(text, sizeof(text), "select - descriptor %lld is not open, treated as not ready",
                      static_cast<long long>(fd));
    diagnostic(DIAG_WARN, text);
}

} // namespace detail

} // namespace NS_PLAT
