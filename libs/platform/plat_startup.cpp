#include "plat_startup.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include "plat_signal.h"

namespace NS_PLAT {
namespace {

std::atomic<bool> s_started{false};

void openStandardDescriptors()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // open() takes the lowest free descriptor, which is fd here because the
        // lower ones are open by now. Not close-on-exec: children share them.
        int got = ::open("/dev/null", O_RDWR);
        if (got >= 0 && got != fd) {
            ::dup2(got, fd);
            ::close(got);
        }
    }
}

// Before the program's own static initialisers (default priority 65535).
__attribute__((constructor(101))) void platformStartup()
{
    processStartup();
}

} // namespace

void processStartup()
{
    if (s_started.exchange(true)) return;
    openStandardDescriptors();
    ::signal(SIGPIPE, SIG_IGN);
    detail::startConsoleSignals();
}

namespace detail {
void startupAnchor() {}
} // namespace detail

} // namespace NS_PLAT
