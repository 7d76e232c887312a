#pragma once
// Test helper: the operating system's own dispositions of the three console
// signals (SIGINT, SIGTERM, BREAK_SIGNAL), so that a test can show that the
// layer's handlers leave them alone. Linux: the sigaction handlers. Windows:
// the C runtime's signal handlers, read by setting and putting them back.

#include <csignal>

#include "plat_signal.h"

namespace plattest {

class OsDispositions {
public:
    OsDispositions()
    {
        for (int i = 0; i < 3; ++i) d_handlers[i] = read(kSignals[i]);
    }
    bool operator==(const OsDispositions& other) const
    {
        for (int i = 0; i < 3; ++i)
            if (d_handlers[i] != other.d_handlers[i]) return false;
        return true;
    }

private:
    using Handler = void (*)(int);
    static constexpr int kSignals[3] = {SIGINT, SIGTERM, NS_PLAT::BREAK_SIGNAL};

    static Handler read(int sig)
    {
#if defined(_WIN32)
        const Handler previous = ::signal(sig, SIG_DFL);
        ::signal(sig, previous);
        return previous;
#else
        struct sigaction sa {};
        ::sigaction(sig, nullptr, &sa);
        return sa.sa_handler;
#endif
    }

    Handler d_handlers[3];
};

} // namespace plattest
