#pragma once
// Internal: the simulator's control socket, a local stream socket (a Unix
// socket on Linux, a loopback TCP port on Windows: plat_localsocket.h) on
// which every line a client sends is one command and gets one answer line.
//
// One thread serves every client without blocking on any of them: a client
// that connects and sends nothing, or stops in the middle of a line, is
// closed after kIdleMs and never delays the others.

#include <functional>
#include <string>
#include <string_view>

namespace NS_WPSIM {

class ControlSocket {
public:
    // Answers one command line (without its line end) with one answer line.
    using Handler = std::function<std::string(std::string_view line)>;

    static constexpr int kIdleMs = 10000;  // a client that does nothing that long is closed
    static constexpr int kMaxClients = 64; // more wait in the listen backlog
    static constexpr size_t kMaxLine = 1 << 20;

    // Opens the socket on the local address (plat_localsocket.h: on Linux a
    // path whose folder must be the user's own with mode 0700, created so when
    // missing) and starts the serving thread, which lives as long as the
    // process and holds a lock on the module all that time (the module's
    // DllCanUnloadNow answers S_FALSE from then on). When the socket cannot be
    // opened, one error line on standard error, no socket, no thread and no
    // lock.
    static void start(const std::string& address, Handler handler);
    // The address clients reach once the socket listens ("" before, or when
    // it failed): on Windows with the port the system chose for port 0.
    static std::string address();
};

} // namespace NS_WPSIM
