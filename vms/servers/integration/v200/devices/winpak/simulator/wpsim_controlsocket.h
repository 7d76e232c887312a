#pragma once
// Internal: the simulator's control socket, a Unix stream socket on which
// every line a client sends is one command and gets one answer line.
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

    // Starts the serving thread (it lives as long as the process). The folder
    // of `path` must be the user's own with mode 0700 (created so when
    // missing); otherwise one error line on standard error and no socket.
    static void start(const std::string& path, Handler handler);
};

} // namespace NS_WPSIM
