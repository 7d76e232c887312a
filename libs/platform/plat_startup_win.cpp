// Process start-up of the platform layer on Windows: the console control
// handler is installed before any C++ static initialiser of the program runs.
#include "plat_startup.h"

#include <atomic>

#include "plat_signal.h"

namespace NS_PLAT {
namespace {

std::atomic<bool> s_started{false};

// Before the program's own static initialisers (default priority 65535).
__attribute__((constructor(101))) void platformStartup()
{
    processStartup();
}

} // namespace

void processStartup()
{
    if (s_started.exchange(true)) return;
    detail::startConsoleSignals();
}

namespace detail {
void startupAnchor() {}
} // namespace detail

} // namespace NS_PLAT
